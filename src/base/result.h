// Errors as values: every procedure that can fail returns Result<T> or
// Status, and the caller hands the first error it meets back unchanged.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "base/expected_compat.h"
#endif

namespace berthstow {

struct Error {
  std::string message;
  // The errno of the failed system call the message reports, 0 for others;
  // lets a caller tell a tree that changed from a disk that failed.
  int code = 0;
};

#if defined(__cpp_lib_expected)
template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;
#else
template <class T, class E>
using Expected = compat::expected<T, E>;
using compat::unexpected;
#endif

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline unexpected<Error> fail(std::string message) {
  return unexpected<Error>(Error{std::move(message)});
}

inline unexpected<Error> fail(Error error) { return unexpected<Error>(std::move(error)); }

}  // namespace berthstow
