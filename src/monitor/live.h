// What the tracker is doing right now: whether tracking is paused and until when, what the last
// tick of the sampling loop saw, and a revision number that moves with every change, so that a
// status bar following the tracker (a long request to GET /api/status) and the tray hear of a
// change as it happens instead of asking again and again.
//
// The pause is kept in the settings table under `paused_until`, so it outlives a restart; it ends
// by itself at its time (Run wakes for it and clears the row). Every method is safe to call from
// any thread: the sampling loop observes, request handlers pause, resume and wait, the tray
// listens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace q9::store {
class Store;
}

namespace q9::monitor {

// The settings key of the pause: Unix seconds of its end, or -1 for "until resumed".
inline constexpr const char* kPausedUntilKey = "paused_until";
inline constexpr std::int64_t kUntilResumed = -1;

enum class State { kActive, kIdle, kLocked, kPaused, kUnknown };
// "active", "idle", "locked", "paused", "unknown".
std::string_view StateName(State state);

// What one tick of the sampling loop saw. A tick that samples nothing (paused) is not reported.
struct Seen {
  State state = State::kUnknown;  // active, idle, locked, or unknown (the sampler failed)
  std::string app;                // with kActive
  std::string website;            // host (and port) of the browser's address, when read
  std::string path;               // and its path
  bool operator==(const Seen&) const = default;
};

// The sampling loop's view of the live state: a writer that offers it is asked before every tick
// whether tracking is paused, and told what each tick saw.
class TickObserver {
 public:
  virtual ~TickObserver() = default;
  // Paused at t: the tick asks the desktop nothing and records nothing.
  virtual bool Paused(WallTime t) = 0;
  virtual void Observed(WallTime t, const Seen& seen) = 0;
};

// The next local 04:00 after t, when a day's work is surely over.
std::int64_t NextMorning(std::int64_t t);

class Live final : public TickObserver {
 public:
  struct Snapshot {
    std::uint64_t revision = 0;
    // 0 = not paused, -1 = until resumed, else the Unix second the pause ends.
    std::int64_t paused_until = 0;
    Seen seen;
    WallTime seen_at{};  // when the last tick was seen (zero before the first)
  };
  // Called after every change, on the thread that made it, without any lock of Live held.
  using Listener = std::function<void(const Snapshot&)>;
  // Answers one waiter: exactly once, with the state as it stands.
  using Waiter = std::function<void(const Snapshot&)>;

  // Reads the pause from the settings table; a pause already over is cleared. `store` may be
  // null (nothing is kept then: for tests of the loop).
  static Result<std::unique_ptr<Live>> Load(const Context& ctx, store::Store* store,
                                            const WallClock& clock = SystemClock::Get());
  ~Live() override;

  // Pauses until `until` (Unix seconds, in the future) or kUntilResumed; replaces any pause.
  Status Pause(const Context& ctx, std::int64_t until);
  Status Resume(const Context& ctx);

  Snapshot Current() const;
  bool Paused(WallTime t) override;
  void Observed(WallTime t, const Seen& seen) override;

  // Answers `waiter` as soon as the revision differs from `after`, or when `deadline` passes,
  // or at Close: at once (on this thread) when it already differs.
  void WaitForChange(std::uint64_t after, std::chrono::steady_clock::time_point deadline,
                     Waiter waiter);
  void Listen(Listener listener);

  // Wakes at the end of a pause and at waiters' deadlines, until ctx ends; then answers every
  // waiter (Close).
  void Run(const Context& ctx);
  // Answers every waiter now; later waits are answered at once. For the shutdown, so no request
  // holds the HTTP server's stop.
  void Close();

 private:
  Live(store::Store* store, const WallClock& clock, std::int64_t paused_until);
  // Moves the revision on and tells listeners and due waiters; `lock` is released on the way.
  void Changed(std::unique_lock<std::mutex>& lock);
  // The pause as it stands at `now`, with a pause past its end read as none.
  std::int64_t PausedAt(std::int64_t now) const;  // under mu_
  Snapshot SnapshotLocked() const;                // under mu_

  struct Pending {
    std::uint64_t after;
    std::chrono::steady_clock::time_point deadline;
    Waiter waiter;
  };

  store::Store* const store_;
  const WallClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;          // wakes Run: a new pause or waiter, or the close
  std::mutex write_mu_;                 // orders pause writes to the settings table
  std::uint64_t revision_ = 1;          // guarded by mu_
  std::int64_t paused_until_ = 0;       // guarded by mu_; may lie in the past until Run clears it
  Seen seen_;                           // guarded by mu_
  WallTime seen_at_{};                  // guarded by mu_
  std::vector<Pending> waiting_;        // guarded by mu_
  std::vector<Listener> listeners_;     // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
};

}  // namespace q9::monitor
