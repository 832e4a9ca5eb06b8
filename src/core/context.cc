/*
 * Implements Context deadlines and sleeping and the Event signal. Both waits use
 * condition_variable_any with the context's stop_token, so a cancellation wakes them at once, and
 * both stop at the earlier of their own time limit and the context deadline.
 */
#include "core/context.h"

namespace q9 {

Context Context::WithTimeout(Duration timeout) const {
  Context out = *this;
  auto deadline = Clock::now() + timeout;
  // A deadline only ever narrows: a context expiring in 10ms keeps that deadline after
  // WithTimeout(1h).
  if (!out.deadline_ || deadline < *out.deadline_) out.deadline_ = deadline;
  return out;
}

bool Context::SleepFor(Duration d) const {
  // The local mutex and condition variable exist only so wait_until can be woken by the stop
  // token; the predicate is always false, so only a stop or the time limit ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto full = Clock::now() + d;
  const bool cut_by_deadline = deadline_ && *deadline_ < full;
  const auto until = cut_by_deadline ? *deadline_ : full;
  std::stop_token token = token_;
  cv.wait_until(lock, token, until, [] { return false; });
  // False when the sleep was cut short by cancellation or by the deadline.
  return !token.stop_requested() && !cut_by_deadline;
}

void Event::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::Wait(const Context& ctx, Duration timeout) const {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.token();
  auto until = Clock::now() + timeout;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  // The predicate is checked before waiting, so an Event that is already set returns true at once
  // even with a zero timeout.
  cv_.wait_until(lock, token, until, [&] { return set_; });
  return set_;
}

}  // namespace q9
