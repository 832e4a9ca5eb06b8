/*
 * Keeps the tracker's live state behind one mutex, mu_: the pause end, the last tick seen, a
 * revision number, and the waiters and listeners to answer when it moves. Each change goes through
 * Changed, which bumps the revision and snapshots the state. It then calls due waiters and
 * listeners after releasing the lock, so callbacks may call into Live again. Pause and Resume
 * write the settings row under write_mu_ before touching memory. Run sleeps on cv_ until a pause
 * ends or a waiter's deadline passes, then clears or answers them; Close answers the remaining
 * waiters.
 */
#include "monitor/live.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "core/log.h"
#include "store/store.h"

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;

// Run looks at the wall clock at least this often, so a clock that jumps (a resumed laptop)
// ends a pause late by at most this much.
constexpr auto kLongestSleep = 15s;

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kActive:
      return "active";
    case State::kIdle:
      return "idle";
    case State::kLocked:
      return "locked";
    case State::kPaused:
      return "paused";
    case State::kUnknown:
      break;
  }
  return "unknown";
}

// Tries today's, tomorrow's and the next day's local 04:00 and returns the first that lies after
// t. mktime normalises a tm_mday past the month's end, and with tm_isdst -1 it works out daylight
// saving itself. At 02:00 this gives today's 04:00; at 23:00 it gives tomorrow's.
std::int64_t NextMorning(std::int64_t t) {
  const time_t now = static_cast<time_t>(t);
  struct tm local {};
  localtime_r(&now, &local);
  for (int days = 0; days < 3; ++days) {
    struct tm at = local;
    at.tm_mday += days;
    at.tm_hour = 4;
    at.tm_min = 0;
    at.tm_sec = 0;
    at.tm_isdst = -1;
    const time_t candidate = mktime(&at);
    if (candidate > now) return static_cast<std::int64_t>(candidate);
  }
  return t + 24 * 3600;  // not reached: some day's 04:00 lies within two days
}

Result<std::unique_ptr<Live>> Live::Load(const Context& ctx, store::Store* store,
                                         const WallClock& clock) {
  // until stays 0, meaning not paused, when there is no store or no row.
  std::int64_t until = 0;
  if (store) {
    auto got = store->GetMetaString(ctx, kPausedUntilKey);
    if (!got) return Fail(Errorf("read {}: {}", kPausedUntilKey, got.error()));
    if (got->found) {
      const std::string& text = got->value;
      std::int64_t v = 0;
      // The whole text must be a number, so "12abc" fails the end check; negatives other than
      // kUntilResumed are rejected too.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size() || (v < 0 && v != kUntilResumed)) {
        // A row nobody could have written: tracking goes on rather than stay stopped unseen.
        log::Warn("unreadable pause setting; tracking is not paused", {{"value", text}});
        v = 0;
      }
      until = v;
      // Zero, or an end at or before now, means no pause; the row is deleted so it is not read
      // again at the next start.
      if (until == 0 || (until > 0 && until <= clock.NowUnix())) {
        if (auto st = store->DeleteMeta(ctx, kPausedUntilKey); !st) {
          return Fail(Errorf("clear {}: {}", kPausedUntilKey, st.error()));
        }
        until = 0;
      }
    }
  }
  return std::unique_ptr<Live>(new Live(store, clock, until));
}

Live::Live(store::Store* store, const WallClock& clock, std::int64_t paused_until)
    : store_(store), clock_(clock), paused_until_(paused_until) {}

Live::~Live() { Close(); }

// An end that has passed reads as 0, so readers never see a stale pause before Run clears it;
// kUntilResumed passes through unchanged.
std::int64_t Live::PausedAt(std::int64_t now) const {
  if (paused_until_ == kUntilResumed) return kUntilResumed;
  if (paused_until_ > now) return paused_until_;
  return 0;
}

Live::Snapshot Live::SnapshotLocked() const {
  return Snapshot{revision_, PausedAt(clock_.NowUnix()), seen_, seen_at_};
}

Live::Snapshot Live::Current() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

bool Live::Paused(WallTime t) {
  std::lock_guard lock(mu_);
  return PausedAt(ToUnix(t)) != 0;
}

// The row is written first, under write_mu_. A failed write therefore leaves memory untouched, and
// concurrent pauses reach the table and memory in the same order.
Status Live::Pause(const Context& ctx, std::int64_t until) {
  std::lock_guard write(write_mu_);
  if (store_) {
    if (auto st = store_->SetMetaString(ctx, kPausedUntilKey, std::to_string(until)); !st) {
      return Fail(Errorf("keep the pause: {}", st.error()));
    }
  }
  std::unique_lock lock(mu_);
  paused_until_ = until;
  // Wakes Run so it recomputes its sleep for the new end.
  cv_.notify_all();
  Changed(lock);
  return Ok();
}

Status Live::Resume(const Context& ctx) {
  std::lock_guard write(write_mu_);
  if (store_) {
    if (auto st = store_->DeleteMeta(ctx, kPausedUntilKey); !st) {
      return Fail(Errorf("end the pause: {}", st.error()));
    }
  }
  std::unique_lock lock(mu_);
  // Resuming with no pause set keeps the revision, so waiters are not woken for nothing.
  const bool was_set = paused_until_ != 0;
  paused_until_ = 0;
  if (was_set) {
    Changed(lock);
  }
  return Ok();
}

void Live::Observed(WallTime t, const Seen& seen) {
  std::unique_lock lock(mu_);
  seen_at_ = t;
  // seen_at_ moves on every tick, but only a different Seen counts as a change, so identical ticks
  // wake no waiter.
  if (seen == seen_) return;
  seen_ = seen;
  Changed(lock);
}

// Every pending waiter is answered, whatever its after value: WaitForChange queues only waiters
// whose after equals the revision that just moved. Listeners are copied so a Listen call during
// the callbacks does not disturb the loop.
void Live::Changed(std::unique_lock<std::mutex>& lock) {
  ++revision_;
  const Snapshot now = SnapshotLocked();
  std::vector<Waiter> due;
  for (Pending& p : waiting_) due.push_back(std::move(p.waiter));
  waiting_.clear();
  std::vector<Listener> listeners = listeners_;
  lock.unlock();
  for (Waiter& w : due) w(now);
  for (Listener& l : listeners) l(now);
}

void Live::WaitForChange(std::uint64_t after, std::chrono::steady_clock::time_point deadline,
                         Waiter waiter) {
  std::unique_lock lock(mu_);
  // Answered at once when closed, already behind, or past its deadline; otherwise it is queued and
  // Run is woken so its sleep covers the new deadline.
  if (closed_ || after != revision_ || deadline <= std::chrono::steady_clock::now()) {
    const Snapshot now = SnapshotLocked();
    lock.unlock();
    waiter(now);
    return;
  }
  waiting_.push_back({after, deadline, std::move(waiter)});
  cv_.notify_all();
}

void Live::Listen(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Live::Run(const Context& ctx) {
  // Notifying under mu_ means cancellation cannot slip in between Run's check of Cancelled and the
  // start of its wait.
  std::stop_callback wake(ctx.token(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!ctx.Cancelled() && !closed_) {
    const auto steady_now = std::chrono::steady_clock::now();
    const std::int64_t now = clock_.NowUnix();

    // A pause that reached its end: cleared from the settings table and announced.
    if (paused_until_ > 0 && paused_until_ <= now) {
      const std::int64_t ended = paused_until_;
      // mu_ is dropped and write_mu_ taken first, the same order Pause and Resume use, so the two
      // paths cannot deadlock. The store call runs without mu_, and the end is read again before
      // it is cleared.
      lock.unlock();
      {
        std::lock_guard write(write_mu_);
        std::unique_lock again(mu_);
        if (paused_until_ == ended) {  // not replaced meanwhile
          again.unlock();
          Status st = store_ ? store_->DeleteMeta(Context(), kPausedUntilKey) : Ok();
          // A failed delete is only logged: the pause still ends in memory, and Load clears the
          // expired row at the next start.
          if (!st) log::Warn("clear the ended pause", {{"err", st.error()}});
          again.lock();
          if (paused_until_ == ended) {
            paused_until_ = 0;
            Changed(again);  // the revision moves even when the row stays: it reads as over
          }
        }
      }
      lock.lock();
      continue;
    }

    // Waiters whose time is up get the state as it stands.
    std::vector<Waiter> due;
    // Sleep is capped at kLongestSleep and shortened to the nearest waiter deadline.
    auto next = steady_now + kLongestSleep;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->deadline <= steady_now) {
        due.push_back(std::move(it->waiter));
        it = waiting_.erase(it);
      } else {
        next = std::min(next, it->deadline);
        ++it;
      }
    }
    // The loop starts over after answering, since the state may have changed while the lock was
    // released.
    if (!due.empty()) {
      const Snapshot snap = SnapshotLocked();
      lock.unlock();
      for (Waiter& w : due) w(snap);
      lock.lock();
      continue;
    }
    if (paused_until_ > 0) {
      // A pause ending in 40 s with a waiter due in 10 s sleeps 10 s. The wall-clock end becomes a
      // steady offset here, which is why the cap makes Run read the clock again.
      next = std::min(next, steady_now + std::chrono::seconds(paused_until_ - now));
    }
    cv_.wait_until(lock, next);
  }
  lock.unlock();
  // Answers any waiter still queued when ctx ends.
  Close();
}

// closed_ is set first, so a WaitForChange arriving afterwards is answered at once. Run and the
// destructor both call Close, and the second call finds no waiters left.
void Live::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  std::vector<Waiter> due;
  for (Pending& p : waiting_) due.push_back(std::move(p.waiter));
  waiting_.clear();
  const Snapshot snap = SnapshotLocked();
  cv_.notify_all();
  lock.unlock();
  for (Waiter& w : due) w(snap);
}

}  // namespace q9::monitor
