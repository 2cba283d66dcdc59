// Parses the input as an image reference for a pull. A query that parses
// must name a reference that parses again to the same query: the pull of a
// restored image asks for what the description held. A name on the default
// registry, written with it or without, is rebuilt with that registry in
// front, as the daemon reads a name without one: dropping the registry and
// "library/" can leave a name that reads differently on its own
// ("docker.io/a.b_c/d" asks for "a.b_c/d", whose first component looks like
// a registry; "library/<64 hex digits>" asks for what looks like an image ID).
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
  const std::string domain = engine::parseReference(input)->domain;
  const std::string registry = domain.empty() || domain == "docker.io" ? "docker.io/" : "";
  const std::string rebuilt = registry + query->fromImage + (digest ? "@" : ":") + query->tag;
  if (auto parsed = engine::parseReference(rebuilt); !parsed) {
    fuzz::broken("the reference rebuilt from a pull query parses",
                 rebuilt + ": " + parsed.error().message);
  }
  auto again = engine::pullQuery(rebuilt);
  if (!again) fuzz::broken("the rebuilt reference gives a pull query", rebuilt);
  fuzz::check(again->fromImage == query->fromImage && again->tag == query->tag,
              "the rebuilt reference gives the same pull query",
              rebuilt + " -> " + again->fromImage + " " + again->tag);
  return 0;
}
