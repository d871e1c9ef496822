// Errors as values: every fallible operation returns Result<T> or Status.
//
// An Error carries a message fit to show a user (a driver's or the file system's
// own text where Qelva passes it on) and a coarse kind for callers that branch on it.
#pragma once

#include <string>
#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif
#if !defined(__cpp_lib_expected)
#include "base/expected.h"
#endif

namespace qelva {

enum class ErrorKind {
  kOther,
  kDecode,    // input that is not the JSON (or text form) expected
  kIo,        // file system or socket
  kNotFound,  // a record or file that does not exist
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace qelva
