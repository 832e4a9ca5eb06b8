#include "monitor/loop.h"

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/strings.h"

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

// White space as Unicode counts it (the ASCII blanks, NEL, NBSP and the separators).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space from both ends of valid UTF-8 text.
std::string TrimRunes(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (!IsSpace(r)) {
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

// One helper thread for the loop's calls into the sampler, so each call can be given up after its
// time limit without stalling the ticks. While a given-up call has not returned, new calls fail
// at once instead of piling up behind it. At the end a call still running (a frozen X server
// never answers) is waited for a short while only; then the helper is left behind with it, so a
// stop never hangs on the desktop. Calls must capture only what outlives the loop.
class CallThread {
 public:
  CallThread() : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_](std::stop_token stop) { state->Serve(stop); });
  }
  ~CallThread() {
    thread_.request_stop();
    std::unique_lock lock(state_->mu);
    const bool idle = state_->cv.wait_for(lock, kAbandonAfter, [&] { return !state_->busy; });
    lock.unlock();
    if (idle) {
      thread_.join();
      return;
    }
    log::Warn("a call into the sampler has not returned; leaving it behind",
              {{"component", "monitor"}});
    thread_.detach();  // it holds its own share of the state
  }

  template <typename T>
  Result<T> Call(const Context& ctx, std::function<T()> fn) {
    auto slot = std::make_shared<std::optional<T>>();
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.job || s.busy) {
      return Fail(Error("sampler busy: an earlier call has not returned"));
    }
    s.job = [slot, fn = std::move(fn)] { *slot = fn(); };
    const std::uint64_t mine = ++s.submitted;
    s.cv.notify_all();
    const auto deadline = Clock::now() + kCallLimit;
    std::stop_token token = ctx.token();
    s.cv.wait_until(lock, token, deadline, [&] { return s.finished >= mine; });
    if (s.finished >= mine) return std::move(**slot);
    if (ctx.Cancelled()) return Fail(ErrCanceled());
    return Fail(ErrDeadlineExceeded());
  }

 private:
  static constexpr auto kAbandonAfter = std::chrono::seconds(2);

  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::function<void()> job;    // guarded by mu
    bool busy = false;            // guarded by mu
    std::uint64_t submitted = 0;  // guarded by mu
    std::uint64_t finished = 0;   // guarded by mu

    void Serve(std::stop_token stop) {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, stop, [&] { return job != nullptr; });
        if (!job) return;  // stop requested
        std::function<void()> current = std::move(job);
        job = nullptr;
        busy = true;
        lock.unlock();
        current();
        current = nullptr;
        lock.lock();
        busy = false;
        ++finished;
        cv.notify_all();
      }
    }
  };

  std::shared_ptr<State> state_;
  std::jthread thread_;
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

Status Run(const Context& ctx, Sampler& sampler, Writer& writer, Duration interval,
           Duration idle_threshold, const WallClock& clock) {
  auto* idle_prober = dynamic_cast<IdleProber*>(&sampler);
  auto* website_sampler = dynamic_cast<WebsiteSampler*>(&sampler);
  auto* source_recorder = dynamic_cast<AppSourceRecorder*>(&writer);
  auto* bumper = dynamic_cast<WebSignalBumper*>(&writer);
  auto* marker = dynamic_cast<BrowserMarker*>(&writer);

  RepeatedError sample_failed("sample failed");
  RepeatedError record_failed("record failed");
  RepeatedError mark_failed("mark browser failed");
  RepeatedError website_failed("record website sample failed");
  std::set<std::string> marked;
  CallThread calls;

  auto tick = [&](WallTime t) {
    if (idle_prober) {
      auto idle = calls.Call<std::pair<Duration, bool>>(
          ctx, [idle_prober, ctx] { return idle_prober->IdleFor(ctx.WithTimeout(kCallLimit)); });
      if (idle && idle->second && idle->first >= idle_threshold) return;
    }
    if (website_sampler) {
      website_sampler->SetWebsiteSamplingEnabled(writer.NativeBrowserSamplingEnabled(ctx));
    }
    auto got = calls.Call<Result<monitor::Sample>>(
        ctx, [&sampler, ctx] { return sampler.Sample(ctx.WithTimeout(kCallLimit)); });
    if (got && !*got) got = Fail(got->error());
    if (!got) {
      // A stop that lands during the call is not a failure of the sampler.
      if (!ctx.Cancelled()) sample_failed.Report(got.error());
      return;
    }
    const monitor::Sample& sample = **got;
    const std::string app = cleanAppName(sample.App);
    sample_failed.Clear();
    if (app.empty() || sample.IdleTime >= idle_threshold) return;

    if (source_recorder && !sample.Source.empty()) {
      source_recorder->RememberAppSource(app, sample.Source);
    }
    if (auto st = writer.Record(ctx, {t, app}); !st) {
      record_failed.Report(st.error());
      return;
    }
    record_failed.Clear();

    if (sample.WebsiteURL.empty()) return;
    auto url = parseHTTPURL(sample.WebsiteURL);
    if (!url) return;
    if (bumper) bumper->BumpExtensionSeen();
    if (marker && !marked.contains(app)) {
      if (auto newly = marker->MarkBrowser(ctx, app); !newly) {
        mark_failed.Report(newly.error());
      } else {
        mark_failed.Clear();
        marked.insert(app);
        if (*newly) {
          log::Info(
              "native tracking read a website from an app the browser scan missed; counted as a "
              "browser now",
              {{"component", "monitor"}, {"app", app}});
        }
      }
    }
    if (auto st = writer.RecordWebsiteSample(ctx, {t, url->host, url->path, app}); !st) {
      website_failed.Report(st.error());
    } else {
      website_failed.Clear();
    }
  };

  auto next = Clock::now() + interval;
  while (true) {
    ctx.SleepFor(next - Clock::now());
    if (ctx.Done()) return Fail(ErrCanceled());
    // A tick in progress runs to its end; ending is noticed between ticks.
    tick(clock.Now());
    next += interval;
    // Ticks that fell due meanwhile collapse into one, handled at once.
    if (const auto now = Clock::now(); next <= now) {
      while (next <= now) next += interval;
      next -= interval;
    }
  }
}

}  // namespace q9::monitor
