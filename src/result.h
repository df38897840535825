#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// What kind of failure an Error is, for the callers whose answer differs by
// it; the text alone is for people and logs, never compared.
enum class ErrorKind : std::uint8_t {
  kGeneral,         // any other failure: the text says what
  kLimitPassed,     // the input passed one of the limits set on its shape
  kValuesTooLarge,  // the values asked for passed the room given them
};

// Errors are values: every operation that can fail returns its result beside
// an Error whose text is the failing component's own wording.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kGeneral;
};

// The value of an operation, or the error that stopped it. E is Error but
// where callers need more of a failure (the database's error number). Asking
// an error for its value is a fault of the caller and throws
// std::bad_variant_access rather than reading what is not there.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success, or the error that stopped an operation that has no value to give.
// A default-constructed status is success; asking it for its error is a fault
// of the caller and throws std::bad_optional_access. E as for Result.
template <class E = Error>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  const E& error() const { return error_.value(); }

 private:
  std::optional<E> error_;
};

using Status = BasicStatus<>;
