// What tracking costs: one recorded sample (the guarded insert with its app look-up) against a bare
// insert of the same row in the same process, one hourly fold of a day of samples, and one safety
// copy. Prints figures; asserts nothing.
//
//   build/bench/tracking [samples]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/sqlite.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace q9;
  const int n = argc > 1 ? std::stoi(argv[1]) : 17280;  // a day at 5 s
  char tmpl[] = "/tmp/q9-bench-tracking-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/q9.db";
  Context ctx;
  auto opened = store::Store::Open(ctx, path, {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  store::Store& db = **opened;
  const std::int64_t start = 1'700'000'000 - 1'700'000'000 % 3600 - 86400;
  const char* apps[] = {"Editor", "Terminal", "Firefox", "Files"};

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto st = db.Record(ctx, {FromUnix(start + 5 * i), apps[(i / 40) % 4]});
    if (!st) {
      std::fprintf(stderr, "record: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  const auto record = Clock::now() - t0;

  // The reference: the same rows, inserted bare through the same pool.
  {
    auto conn = db.conn(ctx);
    IgnoreError(
        (*conn)->ExecScript("CREATE TABLE ref (ts INTEGER NOT NULL, app_id INTEGER NOT NULL);"
                            "CREATE INDEX ref_ts ON ref(ts)"));
  }
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto conn = db.conn(ctx);
    IgnoreError((*conn)->Exec("INSERT INTO ref (ts, app_id) VALUES (?, ?)",
                              static_cast<std::int64_t>(start + 5 * i),
                              static_cast<std::int64_t>(1 + (i / 40) % 4)));
  }
  const auto bare = Clock::now() - t0;

  t0 = Clock::now();
  auto folded = db.RollupOnce(ctx, FromUnix(start + 5 * n + 7200));
  const auto rollup = Clock::now() - t0;

  t0 = Clock::now();
  auto copied = db.RefreshSafeCopy(ctx);
  const auto copy = Clock::now() - t0;

  std::printf("samples recorded        %d\n", n);
  std::printf("record, per sample      %.1f us (bare insert %.1f us, ratio %.2f)\n",
              Micros(record) / n, Micros(bare) / n, Micros(record) / Micros(bare));
  std::printf("rollup of all of them   %.1f ms (%lld folded%s)\n", Micros(rollup) / 1000,
              static_cast<long long>(folded.value_or(-1)), folded ? "" : ", FAILED");
  std::printf("safety copy             %.1f ms (%lld bytes%s)\n", Micros(copy) / 1000,
              static_cast<long long>(std::filesystem::file_size(path + ".bak")),
              copied ? "" : ", FAILED");
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
