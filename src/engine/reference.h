// Image references: parsing by the registry's reference grammar, and the
// query of an image pull derived from one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::engine {

// A parsed reference; absent parts are empty.
struct Reference {
  std::string domain;  // "registry:5000", "[::1]:5000"; empty when none was written
  std::string path;    // "team/app"
  std::string tag;     // without ":"
  std::string digest;  // "sha256:<hex>", without "@"
};

// Fails with "invalid reference format" (or a more precise text beginning
// with it) for a reference that does not parse.
Result<Reference> parseReference(std::string_view ref);

struct PullQuery {
  std::string fromImage;  // without the default registry and "library/" path
  std::string tag;        // the digest, else the tag, else "latest"
};

// Fails with "invalid reference format" (or a more precise text beginning
// with it) for a reference that does not parse.
Result<PullQuery> pullQuery(std::string_view ref);

}  // namespace berthstow::engine
