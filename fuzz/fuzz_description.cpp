// Decodes the input as a backup description. Whatever decodes must encode,
// and the encoding must be a fixed point: decoding it and encoding again
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "description/description.h"

using namespace berthstow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = description::decodeDescription(input);
  if (!decoded) {
    fuzz::check(!decoded.error().message.empty(), "a decoding error has a text");
    return 0;
  }
  auto first = description::encodeDescription(*decoded);
  if (!first) fuzz::broken("a decoded record encodes", first.error().message);
  auto again = description::decodeDescription(*first);
  if (!again) fuzz::broken("an encoded description decodes", again.error().message);
  auto second = description::encodeDescription(*again);
  if (!second) fuzz::broken("a decoded encoding encodes again", second.error().message);
  fuzz::check(*first == *second, "encoding is stable across a round trip",
              "first:\n" + *first + "\nsecond:\n" + *second);
  return 0;
}
