// An injectable wall clock, so tests can put the tracker at any instant and move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace q9 {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime Now() const = 0;
  std::int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public WallClock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  // The process-wide real clock, for callers that are not given one.
  static const SystemClock& Get() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that stands still until a test moves it.
class FakeClock final : public WallClock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : now_(start) {}
  static FakeClock AtUnix(std::int64_t seconds) {
    return FakeClock(WallTime{std::chrono::seconds(seconds)});
  }
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  WallTime now_;  // guarded by mu_
};

inline std::int64_t ToUnix(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnix(std::int64_t s) { return WallTime{std::chrono::seconds(s)}; }

}  // namespace q9
