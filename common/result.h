// One fallible result for the whole program: a value, or the reason it could
// not be had.
//
// Every operation that can fail gives a Result<T> (or a Status when there is
// no value): never a bool that drops the reason, an out-parameter string, or
// an empty text that means success. The reason is a whole clause in Russian
// or the system's text, ready to go into a record or a message after a
// lead-in of the caller's own.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace larvesta {

// Why something failed; what a failing operation returns.
struct Failure {
    std::string reason;
};

// Success or the reason of a failure, for operations that give no value.
class [[nodiscard]] Status {
  public:
    Status() = default;                                                             // success
    Status(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}  // NOLINT: implicit by design

    [[nodiscard]] bool Ok() const { return !failed_; }
    explicit operator bool() const { return Ok(); }
    // Why it failed; empty on success.
    [[nodiscard]] const std::string& Reason() const { return reason_; }

  private:
    bool failed_ = false;
    std::string reason_;
};

// A value, or the reason it could not be had.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}                    // NOLINT: implicit by design
    Result(Failure failure) : reason_(std::move(failure.reason)) {}  // NOLINT: implicit by design

    [[nodiscard]] bool Ok() const { return value_.has_value(); }
    explicit operator bool() const { return Ok(); }
    // The value; only when Ok().
    [[nodiscard]] const T& Value() const& { return *value_; }
    [[nodiscard]] T& Value() & { return *value_; }
    [[nodiscard]] T&& Value() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Why it failed; empty on success.
    [[nodiscard]] const std::string& Reason() const { return reason_; }
    // The failure alone, to pass on to a caller with another value type.
    [[nodiscard]] Status AsStatus() const { return Ok() ? Status() : Status(Failure{reason_}); }

  private:
    std::optional<T> value_;
    std::string reason_;
};

}  // namespace larvesta
