// Errors carry a complete Russian message; an outer error may wrap an inner one ("%w").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quelmar {

struct Error {
  std::string message;
  // The wrapped error, when this one was made by Wrap; lets a caller find the reader's fault.
  std::shared_ptr<const Error> cause;

  // "prefix: " + inner.message, keeping inner attached.
  static Error Wrap(std::string prefix, Error inner) {
    Error e{std::move(prefix) + inner.message, nullptr};
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }
};

// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace quelmar
