// The sampling loop: at a fixed interval it asks a sampler what the user is doing, drops the tick
// when the user is away, and hands what remains to a writer (an application sample and, when a
// browser's address could be read, a website sample). It also promotes an application to browser
// the first time a web address is read from it, and logs a failure that repeats on every tick once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "monitor/sampler.h"
#include "monitor/writer.h"

namespace q9::monitor {

// Runs until ctx ends and then returns ErrCanceled. Ticks fall every `interval`, in the middle of
// the slots of the samples' grid (whole intervals of the wall clock); a tick that falls due while
// one is still being handled waits (at most one), later ones are dropped. Calls into the
// sampler are bounded by 2 seconds each: the loop's own thread calls the sampler, and the calling
// thread watches over it, giving a call up (and reporting the tick's failure) when it overruns and
// leaving a call that never returns behind at the stop. What a tick observed is written on
// another helper thread, in order, so a database that is busy for a while (a large restore) costs
// no tick; a write that fails for a reason that passes is tried again until it goes in.
Status Run(const Context& ctx, Sampler& sampler, Writer& writer, Duration interval,
           Duration idle_threshold, const WallClock& clock = SystemClock::Get());

// How long without input playing media keeps counting as activity. Past it a stream that was
// left running, or a player that claims to play, no longer keeps the day recorded.
inline constexpr Duration kMediaActiveLimit = std::chrono::hours(4);

// Whether a sample shows someone at the computer: input within the idle threshold, or (when the
// setting allows it) media playing in the frontmost application with input within
// kMediaActiveLimit. A locked screen gives an empty sample, which callers drop before asking.
bool PresentIn(const Sample& sample, Duration idle_threshold, bool media_counts);

// Drops invalid UTF-8, trims white space, and cuts to at most 200 bytes on a character boundary.
std::string cleanAppName(std::string_view name);

struct HostPath {
  std::string host;  // lower case, with the port when the address had one
  std::string path;  // "/" when empty; no query or fragment
};
// The host and path of an http or https address; nothing for any other address.
std::optional<HostPath> parseHTTPURL(std::string_view address);

// Logs a failure of one site once while it repeats; the next different failure carries the count
// of the repeats it suppressed.
class RepeatedError {
 public:
  explicit RepeatedError(std::string message) : message_(std::move(message)) {}
  void Report(const Error& err);
  // After a success: the next failure is logged again even when it is the same.
  void Clear();

 private:
  std::string message_;
  std::string last_;
  std::int64_t suppressed_ = 0;
};

}  // namespace q9::monitor
