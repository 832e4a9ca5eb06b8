// The pause and status routes' request rules, apart from the handlers so they can be tested on
// their own.
#pragma once

#include <cstdint>
#include <string>

#include "api/json.h"
#include "core/error.h"

namespace q9::api {

// A pause for a number of seconds lasts from a minute to a week.
inline constexpr std::int64_t kMinPauseSeconds = 60;
inline constexpr std::int64_t kMaxPauseSeconds = 7 * 24 * 3600;
// The longest a status request may wait for a change.
inline constexpr std::int64_t kMaxStatusWait = 300;

struct PauseRequest {
  std::int64_t until = 0;  // Unix seconds, or -1 for "until resumed"
};

// The body of POST /api/pause at `now`: exactly one of `seconds` (60 to 7 days) and `until`
// ("tomorrow": the next local 04:00, or "resumed").
Result<PauseRequest> parsePause(std::int64_t now, const Optional<std::int64_t>& seconds,
                                const Optional<std::string>& until);

// Forgetting: at most 31 days at once, never a range in the future (a minute's difference of
// clocks aside).
inline constexpr std::int64_t kMaxForgetSeconds = 31 * 24 * 3600;
inline constexpr std::int64_t kForgetClockSlack = 60;

struct ForgetRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The body of POST /api/forget at `now`: both ends required, from before to.
Result<ForgetRange> parseForget(std::int64_t now, const Optional<std::int64_t>& from,
                                const Optional<std::int64_t>& to);

}  // namespace q9::api
