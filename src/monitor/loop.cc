#include "monitor/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <sqlite3.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <deque>
#include <optional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "monitor/live.h"
#include "store/unicode.h"

namespace q9::monitor {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 2s;
constexpr size_t kMaxNameBytes = 200;

// Decodes one UTF-8 sequence at s[i]; its length, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n = 0;
  char32_t r = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Trims white space from both ends of valid UTF-8 text.
std::string TrimRunes(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (!store::unicode::IsWhiteSpace(r)) {
      if (!seen) begin = i, seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

// Address-bar text may hold characters a strict parser refuses (blanks, non-ASCII letters); they
// are percent-encoded, as a browser would before sending the address.
std::string EscapeLoose(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The sampling thread calls the sampler itself and arms a timer once a tick, around all of the
// tick's calls; the thread that called Run sleeps on that timer as the watchdog and wakes only when
// the tick outlives a call's limit (or at the stop). Each call still has its own limit: a timer
// that fires while a later call of the tick has not yet used its own is set again for the rest of
// it. A normal tick therefore wakes one thread and hands nothing between threads. A call
// that overruns is given up: the watchdog reports the tick's failure, the sampling thread drops the
// call's answer whenever it comes back and goes on with the next tick. At the stop a call still
// running (a frozen X server never answers) is waited for a short while only; then the sampling
// thread is left behind with it, so a stop never hangs on the desktop. What the sampling thread
// uses after a given-up call is only its own share of this state.
struct Watch {
  static constexpr auto kAbandonAfter = std::chrono::seconds(2);

  std::mutex mu;
  std::condition_variable cv;
  bool ticking = false;    // guarded by mu: between BeginTick and EndTick
  bool in_call = false;    // guarded by mu
  bool given_up = false;   // guarded by mu: the call in progress no longer counts
  bool abandoned = false;  // guarded by mu: Run has returned without the sampling thread
  bool done = false;       // guarded by mu: the sampling thread has left its loop
  Clock::time_point started{};  // guarded by mu: when the call in progress began
  int timer = -1;          // a monotonic timerfd, armed for the length of one call
  int wake = -1;           // an eventfd that wakes the watchdog at the stop

  Watch() {
    timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Watch() {
    if (timer >= 0) ::close(timer);
    if (wake >= 0) ::close(wake);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Arm(std::chrono::nanoseconds after) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
    if (timer >= 0) ::timerfd_settime(timer, 0, &spec, nullptr);
  }

  // The timer is set at the start of a tick and cleared at its end, whatever the tick's calls.
  void BeginTick() {
    {
      std::lock_guard lock(mu);
      ticking = true;
    }
    Arm(kCallLimit);
  }
  void EndTick() {
    Arm(std::chrono::nanoseconds::zero());
    std::lock_guard lock(mu);
    ticking = false;
  }

  // The watchdog's answer to the timer (called under mu): true when the call in progress has
  // outlived its limit; otherwise the timer is set again for what the tick's current (or next)
  // call has left.
  bool Overran() {
    if (!ticking) return false;  // the timer went off just as the tick ended
    if (given_up) return false;  // reported already; the call is waited out without a timer
    const auto now = Clock::now();
    if (in_call) {
      if (now - started >= kCallLimit) return true;
      Arm(started + kCallLimit - now);
      return false;
    }
    Arm(kCallLimit);
    return false;
  }

  // Runs fn under the watchdog (between BeginTick and EndTick); nothing when the watchdog gave the
  // call up meanwhile.
  template <typename F>
  auto Call(F&& fn) -> std::optional<decltype(fn())> {
    {
      std::lock_guard lock(mu);
      in_call = true;
      started = Clock::now();
    }
    auto got = fn();
    std::lock_guard lock(mu);
    in_call = false;
    const bool lost = given_up;
    given_up = false;
    cv.notify_all();
    if (lost) return std::nullopt;
    return got;
  }
};

}  // namespace

const Error& ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

std::string cleanAppName(std::string_view name) {
  std::string valid;
  valid.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(name, i, &r);
    if (n == 0) {
      ++i;  // an invalid byte is dropped, nothing in its place
      continue;
    }
    valid.append(name.substr(i, n));
    i += n;
  }
  std::string out = TrimRunes(valid);
  if (out.size() <= kMaxNameBytes) return out;
  size_t cut = kMaxNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return TrimRunes(out);
}

std::optional<HostPath> parseHTTPURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  std::string escaped;
  if (!parsed) {
    escaped = EscapeLoose(address);
    parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return std::nullopt;
  }
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = LowerASCII(std::string(url.scheme()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (url.encoded_host().empty()) return std::nullopt;
  // The host as the user reads it: an international name the address bar showed in its own script
  // was percent-encoded above only to get through the parser, and goes back to its letters.
  std::string host = LowerASCII(std::string(url.host()));
  if (url.has_port()) host += ":" + std::string(url.port());
  std::string path = url.path();
  if (path.empty()) path = "/";
  return HostPath{std::move(host), std::move(path)};
}

bool PresentIn(const Sample& sample, Duration idle_threshold, bool media_counts) {
  if (sample.IdleTime < idle_threshold) return true;
  return media_counts && sample.MediaPlaying && sample.IdleTime < kMediaActiveLimit;
}

void RepeatedError::Report(const Error& err) {
  const std::string& text = err.message();
  if (!last_.empty() && text == last_) {
    ++suppressed_;
    return;
  }
  std::vector<log::Attr> attrs = {{"component", "monitor"}, {"err", err}};
  if (suppressed_ > 0) {
    attrs.emplace_back("previous_err", last_);
    attrs.emplace_back("previous_suppressed", suppressed_);
  }
  log::Write(log::Level::kError, message_, attrs);
  last_ = text;
  suppressed_ = 0;
}

void RepeatedError::Clear() {
  last_.clear();
  suppressed_ = 0;
}

namespace {

// Whether a failed write may go in later: the database was busy or locked by another writer (a
// large restore holds the write lock for a minute and more), or the disk failed or filled up.
bool Passes(const Error& err) {
  switch (err.sqlite_code() & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
  }
  return false;
}

// What one tick observed, waiting to be written.
struct Observation {
  std::uint64_t id;
  WallTime t;
  std::string app;
  std::optional<HostPath> site;
  bool app_written = false;  // only the website sample is left
};

// Writes what the ticks observe in the order they observed it, on a thread of its own, so a
// database that takes no writes for a while never holds up the ticks (each would otherwise wait
// out the busy time-out, lose its own sample and let the ticks behind it be dropped). A write that
// fails for a reason that passes stays at the head of the line and is tried again every second
// until it goes in; any other failure drops that observation. At most kLimit observations wait;
// beyond that the oldest go, and the log says how many. At the end what waits is written as far
// as the database takes it at once.
class RecordLine {
 public:
  static constexpr size_t kLimit = 4096;
  static constexpr auto kRetry = 1s;

  explicit RecordLine(Writer& writer) : writer_(writer) {
    marker_ = dynamic_cast<BrowserMarker*>(&writer);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RecordLine() { Stop(); }

  // Writes what waits as far as the database takes it at once, and ends the thread; later pushes
  // are dropped. Returns once nothing of the line touches the writer any more.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Push(WallTime t, std::string app, std::optional<HostPath> site) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      line_.push_back({next_id_++, t, std::move(app), std::move(site)});
      if (line_.size() > kLimit) {
        line_.pop_front();
        ++dropped_;
      }
    }
    cv_.notify_all();
  }

 private:
  // Writes one observation; false when it should be tried again.
  bool Write(Observation& o) {
    const Context ctx;  // writes outlive the loop's own end, bounded by the busy time-out
    if (!o.app_written) {
      if (auto st = writer_.Record(ctx, {o.t, o.app}); !st) {
        record_failed_.Report(st.error());
        return !Passes(st.error());
      }
      record_failed_.Clear();
      o.app_written = true;
    }
    if (!o.site) return true;
    if (marker_ && !marked_.contains(o.app)) {
      if (auto newly = marker_->MarkBrowser(ctx, o.app); !newly) {
        mark_failed_.Report(newly.error());
      } else {
        mark_failed_.Clear();
        marked_.insert(o.app);
        if (*newly) {
          log::Info(
              "native tracking read a website from an app the browser scan missed; counted as a "
              "browser now",
              {{"component", "monitor"}, {"app", o.app}});
        }
      }
    }
    if (auto st = writer_.RecordWebsiteSample(ctx, {o.t, o.site->host, o.site->path, o.app});
        !st) {
      website_failed_.Report(st.error());
      return !Passes(st.error());
    }
    website_failed_.Clear();
    return true;
  }

  void Serve() {
    std::unique_lock lock(mu_);
    bool held = false;  // the head of the line has failed at least once
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !line_.empty(); });
      if (dropped_ > 0) {
        log::Warn("samples dropped: the database took no writes for too long",
                  {{"component", "monitor"}, {"count", dropped_}});
        dropped_ = 0;
      }
      if (line_.empty()) return;
      Observation o = line_.front();
      lock.unlock();
      const bool done = Write(o);
      lock.lock();
      const bool still_head = !line_.empty() && line_.front().id == o.id;
      if (done) {
        if (held) {
          log::Info("the database takes writes again; the samples held meanwhile are written",
                    {{"component", "monitor"}, {"count", line_.size()}});
          held = false;
        }
        if (still_head) line_.pop_front();
        continue;
      }
      if (stopping_) {
        // No waiting at the end: what the database does not take now is lost with the process.
        if (!line_.empty()) {
          log::Warn("samples not written before the stop",
                    {{"component", "monitor"}, {"count", line_.size()}});
        }
        return;
      }
      held = true;
      if (still_head) line_.front().app_written = o.app_written;
      cv_.wait_for(lock, kRetry, [&] { return stopping_; });
    }
  }

  Writer& writer_;
  BrowserMarker* marker_ = nullptr;
  // Owned by the line's thread.
  RepeatedError record_failed_{"record failed"};
  RepeatedError mark_failed_{"mark browser failed"};
  RepeatedError website_failed_{"record website sample failed"};
  std::set<std::string> marked_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Observation> line_;  // guarded by mu_
  std::uint64_t next_id_ = 0;     // guarded by mu_
  std::int64_t dropped_ = 0;      // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::jthread thread_;           // last: started after everything it uses
};

// The loop's state, shared by the sampling thread and the watchdog. Only the sampling thread
// touches it, except for the "sample failed" record, which the watchdog reports to while the
// sampling thread waits in the call it gave up (the handover goes through Watch::mu).
class Ticker {
 public:
  Ticker(const Context& ctx, Sampler& sampler, Writer& writer, Duration interval,
         Duration idle_threshold, const WallClock& clock, std::shared_ptr<Watch> watch,
         std::shared_ptr<RecordLine> line)
      : ctx_(ctx),
        sampler_(sampler),
        writer_(writer),
        interval_(interval),
        idle_threshold_(idle_threshold),
        clock_(clock),
        watch_(std::move(watch)),
        idle_prober_(dynamic_cast<IdleProber*>(&sampler)),
        website_sampler_(dynamic_cast<WebsiteSampler*>(&sampler)),
        source_recorder_(dynamic_cast<AppSourceRecorder*>(&writer)),
        bumper_(dynamic_cast<WebSignalBumper*>(&writer)),
        media_prober_(dynamic_cast<MediaProber*>(&sampler)),
        media_setting_(dynamic_cast<MediaActivitySetting*>(&writer)),
        observer_(dynamic_cast<TickObserver*>(&writer)),
        sampling_observer_(dynamic_cast<SamplingObserver*>(&writer)),
        line_(std::move(line)) {}

  // The watchdog's report of a call that outlived its limit (called under Watch::mu).
  void ReportTimeout() {
    sample_failed_.Report(ErrDeadlineExceeded());
    ObserveSampling(ErrDeadlineExceeded().message());
  }

  // The sampling thread's loop. False when the loop was left behind in a call that had not
  // returned by the stop: then nothing outside the shared state may be touched any more.
  bool Loop() {
    auto due = Clock::now() + UntilNextTick();
    while (true) {
      ctx_.SleepFor(due - Clock::now());
      if (ctx_.Done()) return true;
      // A tick in progress runs to its end; ending is noticed between ticks.
      watch_->BeginTick();
      const bool survived = Tick(clock_.Now());
      watch_->EndTick();
      if (!survived) return false;
      const auto now = Clock::now();
      const auto next = now + UntilNextTick();
      // Ticks that fell due while this one was handled collapse into one, handled at once (it
      // falls in a later slot than this one, past that slot's middle).
      due = next - due > interval_ + interval_ / 2 ? now : next;
    }
  }

 private:
  // False when a call was given up at the stop.
  bool Tick(WallTime t) {
    // While paused the desktop is not even asked: nothing of that time is looked at.
    if (observer_ && observer_->Paused(t)) return true;
    // The media setting is read at most once a tick, and only on ticks past the idle threshold.
    std::optional<bool> media_setting_value;
    const auto media_counts = [&] {
      if (!media_setting_) return false;
      if (!media_setting_value) media_setting_value = media_setting_->MediaCountsAsActive(ctx_);
      return *media_setting_value;
    };
    if (idle_prober_) {
      const Context call_ctx = ctx_.WithTimeout(kCallLimit);
      auto idle = watch_->Call([&] { return idle_prober_->IdleFor(call_ctx); });
      if (!idle) return Survived();  // reported by the watchdog
      // Away from the keyboard the tick goes on only when something plays that may belong to
      // the frontmost application; the sample then tells whether it does.
      if (idle->second && idle->first >= idle_threshold_ &&
          (idle->first >= kMediaActiveLimit || !media_prober_ ||
           !media_prober_->AnyMediaPlaying() || !media_counts())) {
        Observe(t, {State::kIdle});
        return true;
      }
    }
    if (website_sampler_) {
      website_sampler_->SetWebsiteSamplingEnabled(writer_.NativeBrowserSamplingEnabled(ctx_));
    }
    const Context call_ctx = ctx_.WithTimeout(kCallLimit);
    auto got = watch_->Call([&] { return sampler_.Sample(call_ctx); });
    if (!got) return Survived();
    if (!*got) {
      // A stop that lands during the call is not a failure of the sampler.
      if (!ctx_.Cancelled()) {
        sample_failed_.Report(got->error());
        ObserveSampling(got->error().message());
      }
      Observe(t, {State::kUnknown});
      return true;
    }
    const monitor::Sample& sample = **got;
    const std::string app = cleanAppName(sample.App);
    sample_failed_.Clear();
    ObserveSampling("");
    if (app.empty()) {
      Observe(t, {State::kLocked});
      return true;
    }
    if (sample.IdleTime >= idle_threshold_ && !PresentIn(sample, idle_threshold_, media_counts())) {
      Observe(t, {State::kIdle});
      return true;
    }

    if (source_recorder_ && !sample.Source.empty()) {
      source_recorder_->RememberAppSource(app, sample.Source);
    }
    // The application sample, then (when an address was read) the browser marking and the
    // website sample, go to the database in this order on the line's thread.
    std::optional<HostPath> site;
    if (!sample.WebsiteURL.empty()) site = parseHTTPURL(sample.WebsiteURL);
    // A pause that came while the desktop was asked keeps this tick out too.
    if (observer_ && observer_->Paused(t)) return true;
    if (site && bumper_) bumper_->BumpExtensionSeen();
    Observe(t, site ? Seen{State::kActive, app, site->host, site->path} : Seen{State::kActive, app});
    line_->Push(t, app, std::move(site));
    return true;
  }

  void Observe(WallTime t, Seen seen) {
    if (observer_) observer_->Observed(t, seen);
  }

  // Samples sit on a grid of whole intervals of the wall clock, one per slot. A tick is due in the
  // middle of the next slot, so lateness of up to half an interval never puts two ticks into one
  // slot (the second would be refused and its slot left empty).
  Duration UntilNextTick() const {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_);
    if (interval <= Duration::zero()) return Duration::zero();
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch());
    const auto phase = ((since_epoch % interval) + interval) % interval;
    auto wait = ((interval / 2 - phase) % interval + interval) % interval;
    if (wait == Duration::zero()) wait = interval;
    return wait;
  }

  // After a given-up call came back: whether the loop may go on (Run has not left it behind).
  bool Survived() {
    std::lock_guard lock(watch_->mu);
    return !watch_->abandoned;
  }

  const Context ctx_;
  Sampler& sampler_;
  Writer& writer_;
  const Duration interval_;
  const Duration idle_threshold_;
  const WallClock& clock_;
  const std::shared_ptr<Watch> watch_;
  IdleProber* const idle_prober_;
  WebsiteSampler* const website_sampler_;
  AppSourceRecorder* const source_recorder_;
  WebSignalBumper* const bumper_;
  MediaProber* const media_prober_;
  MediaActivitySetting* const media_setting_;
  TickObserver* const observer_;
  SamplingObserver* const sampling_observer_;
  const std::shared_ptr<RecordLine> line_;

  RepeatedError sample_failed_{"sample failed"};

  // Passes a change of the sampler's state on; the sampling thread and the watchdog may both
  // report, so the last state told is kept under its own lock.
  void ObserveSampling(const std::string& error) {
    if (!sampling_observer_) return;
    std::lock_guard lock(observed_mu_);
    if (observed_ && *observed_ == error) return;
    observed_ = error;
    sampling_observer_->SamplingState(error);
  }
  std::mutex observed_mu_;
  std::optional<std::string> observed_;  // guarded by observed_mu_
};

}  // namespace

Status Run(const Context& ctx, Sampler& sampler, Writer& writer, Duration interval,
           Duration idle_threshold, const WallClock& clock) {
  auto watch = std::make_shared<Watch>();
  auto line = std::make_shared<RecordLine>(writer);
  auto ticker = std::make_shared<Ticker>(ctx, sampler, writer, interval, idle_threshold, clock,
                                         watch, line);
  std::thread sampling([watch, ticker] {
    ticker->Loop();
    std::lock_guard lock(watch->mu);
    watch->done = true;
    watch->cv.notify_all();
  });

  // The watchdog: asleep until a call outlives its limit or the stop comes.
  {
    std::stop_callback on_stop(ctx.token(), [&watch] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(watch->wake, &one, sizeof one);
    });
    pollfd fds[2] = {{watch->timer, POLLIN, 0}, {watch->wake, POLLIN, 0}};
    while (!ctx.Cancelled()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;  // cannot watch: fall back to waiting for the stop below
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto n = ::read(watch->timer, &expirations, sizeof expirations);
      std::lock_guard lock(watch->mu);
      // The timer may have fired just as the call returned, or before a later call's own limit.
      if (watch->Overran()) {
        watch->given_up = true;
        if (!ctx.Cancelled()) ticker->ReportTimeout();
      }
    }
  }

  // The stop: the tick in progress runs to its end, but a call into the sampler that does not
  // come back soon is left behind with its thread.
  std::unique_lock lock(watch->mu);
  bool left_behind = false;
  while (!watch->done) {
    if (watch->in_call) {
      if (!watch->cv.wait_for(lock, Watch::kAbandonAfter,
                              [&] { return watch->done || !watch->in_call; })) {
        watch->given_up = true;
        watch->abandoned = true;
        left_behind = true;
        break;
      }
    } else {
      watch->cv.wait(lock, [&] { return watch->done || watch->in_call; });
    }
  }
  lock.unlock();
  if (left_behind) {
    log::Warn("a call into the sampler has not returned; leaving it behind",
              {{"component", "monitor"}});
    sampling.detach();  // it holds its own share of the state
  } else {
    sampling.join();
  }
  // Nothing is written after the loop has returned: the database closes then.
  line->Stop();
  return Fail(ErrCanceled());
}

}  // namespace q9::monitor
