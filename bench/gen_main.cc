// gen: writes a new Q9 database with years of realistic activity.
//
//   gen [--years N] [--seed S] [--now UNIX] [--interval SECONDS] PATH
//
// With the same seed and --now the rows are the same on every run; without --now the data ends
// at the current time. The file must not exist yet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "generate.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: gen [--years N] [--seed S] [--now UNIX] [--interval SECONDS] PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  q9::bench::GenerateOptions opts;
  opts.now = static_cast<std::int64_t>(std::time(nullptr));
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--years" || arg == "--seed" || arg == "--now" || arg == "--interval") {
      const char* v = value();
      if (!v) return Usage();
      char* end = nullptr;
      errno = 0;
      if (arg == "--years") {
        opts.years = std::strtod(v, &end);
      } else if (arg == "--seed") {
        opts.seed = std::strtoull(v, &end, 10);
      } else if (arg == "--now") {
        opts.now = std::strtoll(v, &end, 10);
      } else {
        opts.interval = std::strtoll(v, &end, 10);
      }
      if (errno != 0 || end == v || *end != '\0') {
        std::fprintf(stderr, "gen: bad value for %s: %s\n", arg.c_str(), v);
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();
  auto summary = q9::bench::Generate(q9::Context(), path, opts);
  if (!summary) {
    std::fprintf(stderr, "gen: %s\n", summary.error().message().c_str());
    return 1;
  }
  std::printf(
      "%s: %lld apps, %lld websites, %lld hourly rows, %lld website_hourly rows, %lld samples, "
      "%lld website samples, from %lld to %lld\n",
      path.c_str(), static_cast<long long>(summary->apps),
      static_cast<long long>(summary->websites), static_cast<long long>(summary->hourly_rows),
      static_cast<long long>(summary->website_hourly_rows),
      static_cast<long long>(summary->samples), static_cast<long long>(summary->website_samples),
      static_cast<long long>(summary->first), static_cast<long long>(opts.now));
  return 0;
}
