// Errors as values.
//
// An Error carries a message, an optional machine-readable code, an optional typed payload and an
// optional cause. Its text follows the wrapping convention "outer: inner". Is() asks whether any
// error in the chain has a code (codes double as sentinels); As<T>() finds a typed payload in the
// chain. Functions return Result<T> (a std::expected<T, Error>) or Status (Result<void>); both are
// [[nodiscard]]: a call that drops one must say so with (void).
//
// Error is immutable and cheap to copy; copies may be used from several threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // Creates an error with a message and an optional code.
  explicit Error(std::string message, std::string code = {});

  // Returns an error whose text is "context: <cause text>" and whose chain continues with cause.
  static Error Wrap(Error cause, std::string context);

  // Returns an error with the same text as this one, wrapping cause (for errors that keep a cause
  // for Is/As but whose text is their own).
  Error WithCause(Error cause) const;

  // Returns a copy that carries a typed payload, found again with As<T>().
  template <typename T>
  Error WithPayload(T payload) const {
    Error e = *this;
    e.rep_ = std::make_shared<Rep>(*rep_);
    e.rep_->payload = std::move(payload);
    return e;
  }

  // Returns the whole text, including the causes folded into it.
  const std::string& message() const { return rep_->text; }

  // Returns this error's own code (may be empty).
  const std::string& code() const { return rep_->code; }

  // Returns the wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // Returns true iff this error or one of its causes has the given code.
  bool Is(std::string_view code) const;

  // Returns the first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->rep_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    std::string code;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Rep> rep_;
};

// A value or an error: std::expected<T, Error> that the compiler refuses to see dropped.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // Takes a plain std::expected, such as the result of and_then or transform.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Result of an operation with no value.
using Status = Result<void>;

// Returns a failed Result/Status from an error: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Returns a failed Result/Status with a new error.
inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}

// Returns a success Status.
inline Status Ok() { return {}; }

// Codes used as sentinels across the code base.
inline constexpr std::string_view kCanceled = "context_canceled";
inline constexpr std::string_view kDeadlineExceeded = "context_deadline_exceeded";
inline constexpr std::string_view kEOF = "eof";
inline constexpr std::string_view kUnexpectedEOF = "unexpected_eof";
inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kExist = "exist";

}  // namespace base
