// Image references: parsing by the registry's reference grammar, and the
// query of an image pull derived from one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::engine {

struct PullQuery {
  std::string fromImage;  // without the default registry and "library/" path
  std::string tag;        // the digest, else the tag, else "latest"
};

// Fails with "invalid reference format" (or a more precise text beginning
// with it) for a reference that does not parse.
Result<PullQuery> pullQuery(std::string_view ref);

}  // namespace berthstow::engine
