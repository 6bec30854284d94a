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

// A value, or the reason it could not be had. A failure that carries more
// than its reason (where in a file it arose, a second form of the message)
// has a type of its own in place of Failure, with a `reason` among its fields.
template <typename T, typename Why = Failure>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
    Result(Why failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design

    [[nodiscard]] bool Ok() const { return value_.has_value(); }
    explicit operator bool() const { return Ok(); }
    // The value; only when Ok().
    [[nodiscard]] const T& Value() const& { return *value_; }
    [[nodiscard]] T& Value() & { return *value_; }
    [[nodiscard]] T&& Value() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Why it failed; empty on success.
    [[nodiscard]] const std::string& Reason() const { return failure_.reason; }
    // The whole failure; only when not Ok().
    [[nodiscard]] const Why& Error() const { return failure_; }
    // The failure alone, to pass on to a caller with another value type.
    [[nodiscard]] Status AsStatus() const { return Ok() ? Status() : Status(Failure{failure_.reason}); }

  private:
    std::optional<T> value_;
    Why failure_;
};

}  // namespace larvesta
