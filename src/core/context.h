// Context: cancellation (a stop token) plus an optional deadline, handed to every call that a loop
// or a time limit must be able to stop. Copies are cheap and share the cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace q9 {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  // The same cancellation with a deadline at most `timeout` from now.
  Context WithTimeout(Duration timeout) const;

  bool Cancelled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // Cancelled or past the deadline.
  bool Done() const { return Cancelled() || Expired(); }
  const std::stop_token& token() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Sleeps for d or until the context ends, whichever is first. True when the full time passed.
  bool SleepFor(Duration d) const;

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

// A context that can be cancelled by its owner.
class CancelSource {
 public:
  Context context() const { return Context(source_.get_token()); }
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// A one-shot signal that stays given once given; any number of waiters see it.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Waits until set, the context ends or the timeout passes; true when set.
  bool Wait(const Context& ctx, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;  // guarded by mu_
};

// A queue with room for one value and exactly one writer.
template <typename T>
class OneSlot {
 public:
  // Puts without waiting; false when the slot is taken.
  bool TryPut(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Waits for a value or for the context to end.
  std::optional<T> Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    std::stop_token token = ctx.token();
    cv_.wait(lock, token, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;  // guarded by mu_
};

}  // namespace q9
