/*
 * Result holds either a value or an Error in one variant, where index 0 means success. Calling
 * value() or operator* on an error, or error() on a success, throws std::bad_variant_access from
 * std::get.
 */
#pragma once
// Errors are values: an operation returns its result or an error text.
#include <string>
#include <utility>
#include <variant>

namespace velmira {

struct Error {
  std::string text;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Use failure for errors: for Result<std::string> a bare string converts to the value, not to an
  // error.
  static Result failure(std::string text) { return Result(Error{std::move(text)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // On an rvalue Result the value is moved out rather than copied.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace velmira
