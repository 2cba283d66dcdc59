// Descriptor I/O that every layer needs the same way.
#pragma once

#include <string_view>

namespace berthstow {

// Writes all of data to fd, again after a signal and after a short write.
// Returns 0 once every byte is written, else the errno of the write that
// failed; a write that takes nothing, which would repeat for ever, fails
// with EIO.
[[nodiscard]] int writeFully(int fd, std::string_view data);

}  // namespace berthstow
