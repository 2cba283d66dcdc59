// A reader that undoes whatever compression a stream carries: it tells zstd,
// gzip and xz from the first bytes (anything else passes through as it
// is), decodes one frame or member after another, checks every checksum the
// form carries, and reports the first fault with its offset in the stream.
// Memory stays bounded whatever the stream's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::compress {

enum class Form { plain, zstd, gzip, xz };

// The form that a stream beginning with `head` holds (six bytes tell all
// of them apart; fewer may read as plain).
Form detectForm(std::string_view head);
std::string_view formName(Form form);

class Reader {
 public:
  // Reads the stream from fd's current position; errors name `name`.
  static Result<std::unique_ptr<Reader>> open(int fd, std::string name);
  virtual ~Reader() = default;

  virtual Form form() const = 0;
  // Up to `size` decoded bytes, 0 only at the end of a whole, checked
  // stream; a damaged or cut stream is an error, and so is every later
  // call.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Bytes of the stream consumed so far.
  virtual std::uint64_t offset() const = 0;
};

}  // namespace berthstow::compress
