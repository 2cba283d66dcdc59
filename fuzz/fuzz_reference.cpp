// Parses the input as an image reference for a pull. A query that parses
// must name a reference that parses again to the same query: the pull of a
// restored image asks for what the description held. A name on the default
// registry, written with it or without, may need that registry in front
// again, as the daemon reads a name without one: dropping the registry and
// "library/" can leave a name that reads differently on its own
// ("docker.io/a.b_c/d" asks for "a.b_c/d", whose first component looks like
// a registry; "library/<64 hex digits>" asks for what looks like an image
// ID), while adding it can make a long name too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/reference.h"

using namespace berthstow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto parsed = engine::parseReference(input); !parsed) {
    fuzz::check(parsed.error().message.starts_with("invalid reference format"),
                "a refused reference says \"invalid reference format\"", parsed.error().message);
  }
  auto query = engine::pullQuery(input);
  if (!query) return 0;
  fuzz::check(!query->fromImage.empty() && !query->tag.empty(),
              "a pull query names an image and a tag or digest");
  const bool digest = query->tag.find(':') != std::string::npos;
  const std::string bare = query->fromImage + (digest ? "@" : ":") + query->tag;
  const std::string domain = engine::parseReference(input)->domain;
  const bool defaultRegistry = domain.empty() || domain == "docker.io";
  for (const std::string& rebuilt : {bare, "docker.io/" + bare}) {
    auto again = engine::pullQuery(rebuilt);
    if (again && again->fromImage == query->fromImage && again->tag == query->tag) return 0;
    if (!defaultRegistry) {
      fuzz::broken("the reference rebuilt from a pull query gives the same query",
                   rebuilt + (again ? " -> " + again->fromImage + " " + again->tag
                                    : ": " + again.error().message));
    }
  }
  fuzz::broken(
      "the name rebuilt from a pull query, with or without the default registry, "
      "gives the same query",
      bare);
  return 0;
}
