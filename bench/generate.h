// A generator of realistic activity: years of folded hours and the last two hours raw, written
// through the store's own schema. The benchmarks, the page tests and people trying Q9 use it.
//
// The same options (seed, now, span) give the same rows on every run.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q9::bench {

struct GenerateOptions {
  double years = 3;
  std::uint64_t seed = 1;
  // The end of the data in Unix seconds: hours before the previous one are folded, the previous
  // and the current hour (up to now) stay raw.
  std::int64_t now = 0;
  // Seconds one raw sample stands for.
  std::int64_t interval = 5;
};

struct GenerateSummary {
  std::int64_t apps = 0;
  std::int64_t websites = 0;
  std::int64_t hourly_rows = 0;
  std::int64_t website_hourly_rows = 0;
  std::int64_t samples = 0;
  std::int64_t website_samples = 0;
  std::int64_t first = 0;  // Unix seconds of the first generated hour
};

// Writes a new database at `path`, which must not exist yet.
Result<GenerateSummary> Generate(const Context& ctx, const std::string& path,
                                 const GenerateOptions& opts);

}  // namespace q9::bench
