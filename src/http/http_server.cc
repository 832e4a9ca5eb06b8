#include "http/http_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"

namespace q9::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Connection states, as the shutdown logic sees them.
enum class ConnState { kNew, kActive, kIdle, kClosed };

// Headers beyond this size are refused; the browser never sends anything near it.
constexpr size_t kHeaderLimit = 64 * 1024;
// After an answer that ends a connection whose request body was not read, the rest of the body is
// drained for at most this long (and this much), so the client sees the answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 8 << 20;

// Warnings that a flood could repeat thousands of times a second are written at most this often,
// with the count of those left out since.
constexpr auto kWarnEvery = 10s;
// After this many connections have closed, memory they held is given back to the system soon.
constexpr size_t kTrimAfterCloses = 16;
constexpr auto kTrimDelay = 1s;

class Conn;

// A warning written at most once per kWarnEvery, counting what it leaves out.
class QuietWarning {
 public:
  explicit QuietWarning(const char* msg) : msg_(msg) {}
  void Note(log::Attr attr) {
    long skipped = 0;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (written_ && now - last_ < kWarnEvery) {
        ++skipped_;
        return;
      }
      written_ = true;
      last_ = now;
      skipped = skipped_;
      skipped_ = 0;
    }
    log::Write(log::Level::kWarn, msg_, {std::move(attr), log::Attr("count", skipped + 1)});
  }

 private:
  const char* const msg_;
  std::mutex mu_;
  bool written_ = false;                     // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
  long skipped_ = 0;                         // guarded by mu_
};

// The worker threads of the routes that may wait long. Shared with its threads, which are never
// joined: one stuck in a call that does not come back holds nothing the server waits for.
struct Workers {
  Handler handler;
  size_t max_threads = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done;            // a job ended
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t threads = 0;                      // guarded by mu
  size_t idle = 0;                         // guarded by mu
  size_t busy = 0;                         // guarded by mu: jobs running
  bool alive = true;                       // guarded by mu; false once the server is gone

  static void Submit(const std::shared_ptr<Workers>& w, std::function<void()> job) {
    std::lock_guard lock(w->mu);
    w->jobs.push_back(std::move(job));
    if (w->idle == 0 && w->threads < w->max_threads) {
      ++w->threads;
      std::thread([w] { w->Work(); }).detach();
    }
    w->cv.notify_one();
  }

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      cv.wait(lock, [&] { return !jobs.empty() || !alive; });
      --idle;
      if (!alive) {
        --threads;
        return;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      ++busy;
      lock.unlock();
      job();
      job = nullptr;  // what it held goes while the server is known to be alive or not
      lock.lock();
      --busy;
      done.notify_all();
    }
  }
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {
    const int n = std::max(1, options.threads);
    for (int i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      keep.push_back(asio::make_work_guard(*iocs.back()));
    }
    workers->handler = options.handler;
    workers->max_threads = static_cast<size_t>(std::max(1, options.blocking_threads));
  }
  // Handlers still queued hold connections, whose ends report to this object: destroy them while
  // the rest of it is alive. A worker still in a handler keeps its connection from then on.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      destroying = true;
    }
    std::deque<std::function<void()>> queued;
    {
      std::lock_guard lock(workers->mu);
      workers->alive = false;
      queued.swap(workers->jobs);
      workers->cv.notify_all();
    }
    queued.clear();
    acceptors.clear();
    keep.clear();
    iocs.clear();
  }

  ServerOptions options;
  // One per serving thread, each run by its thread alone: a connection stays on the thread that
  // accepted it for its whole life, so a request never hops between threads (a personal dashboard
  // gains nothing from that, and every hop costs a wake-up). The acceptors live on the first.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<size_t> next_ioc{0};  // where the next connection goes, round robin
  // Keeps each thread running while its io_context has no connection; let go once shutdown has
  // drained the connections (then no new one can come).
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  void LetGo() {  // under mu
    for (auto& guard : keep) guard.reset();
  }
  // One per listening socket, each on its own strand; filled by Serve before anything runs.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  CancelSource cancel;                    // ends request contexts when shutdown overruns

  std::mutex mu;
  std::condition_variable cv;
  std::map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu
  std::map<Conn*, ConnState> states;           // guarded by mu
  // The account of each connection not this process's own account's, and how many each holds.
  std::map<Conn*, long long> foreign;          // guarded by mu
  std::map<long long, size_t> per_account;     // guarded by mu
  size_t closed_since_trim = 0;                // guarded by mu
  bool trim_armed = false;                     // guarded by mu
  bool destroying = false;                     // guarded by mu
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  QuietWarning accept_failed{"http accept"};
  QuietWarning conn_refused{"http connection refused"};
  bool shutting_down = false;                  // guarded by mu
  bool serving = false;                        // guarded by mu
  bool acceptors_ready = false;                // guarded by mu; acceptors fixed from then on

  void Accept(tcp::acceptor* acceptor);
  void SetState(Conn* conn, ConnState state);
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* server, tcp::socket socket, ConnPeer peer)
      : server_(server), stream_(std::move(socket)), peer_(peer) {}
  ~Conn() { server_->SetState(this, ConnState::kClosed); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->WaitForRequest(self->server_->options.read_header_timeout, true);
    });
  }

  // Closes the socket from the connection's own strand.
  void CloseSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  // Waits for the first bytes of the next request, then reads its headers. A new connection has
  // the header limit from its start in all; a kept-alive one from the first byte of the request.
  void WaitForRequest(std::chrono::milliseconds wait, bool fresh) {
    const auto limit = server_->options.read_header_timeout;
    if (buffer_.size() > 0) {
      ReadHeader(std::chrono::steady_clock::now() + limit);
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    stream_.expires_after(wait);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), fresh, started,
                                                    limit](beast::error_code ec, size_t n) {
      if (ec) return self->CloseNow();
      self->buffer_.commit(n);
      self->ReadHeader((fresh ? started : std::chrono::steady_clock::now()) + limit);
    });
  }

  void ReadHeader(std::chrono::steady_clock::time_point deadline) {
    server_->SetState(this, ConnState::kActive);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit depends on the route, known once the headers are in; a declared length is
    // held against it then.
    parser_->body_limit(boost::none);
    stream_.expires_at(deadline);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // A malformed message (as opposed to one the client stopped sending) gets a 400 answer.
  static bool IsParseError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::body_limit;
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
          ec != asio::error::operation_aborted && ec != asio::error::eof &&
          ec != asio::error::connection_reset) {
        return AnswerBadRequest();
      }
      return CloseNow();
    }
    auto& header = parser_->get();
    // Two Host headers leave it open which server the request is for.
    if (header.count(bhttp::field::host) > 1) return AnswerBadRequest();
    // Another account's request is answered from its headers: the checks in front of the
    // handlers refuse it whatever its body holds, so the body is never read.
    if (peer_.kind == PeerKind::kOtherAccount && server_->options.precheck &&
        RefusedFromHeaders(/*linger=*/false)) {
      return;
    }
    std::string method(header.method_string());
    std::string target(header.target());
    std::string_view raw_path = std::string_view(target).substr(0, target.find('?'));
    size_t limit =
        server_->options.body_limit ? server_->options.body_limit(method, raw_path) : (1u << 20);
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      stream_.expires_never();
      Request req = MakeRequest(header);
      req.body_too_large = true;
      keep_alive_ = false;
      version_ = header.version();
      return Dispatch(req, true);
    }
    stream_.expires_after(server_->options.read_body_timeout);
    auto expect = header.find(bhttp::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      // The client waits for leave to send its body: give it only to a request the Host, Origin
      // and access checks let through; any other gets its refusal now, without the body.
      // The client may send its body anyway: it is drained briefly after the refusal.
      if (server_->options.precheck && RefusedFromHeaders(/*linger=*/true)) return;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
      beast::error_code wec;
      bhttp::write(stream_, cont, wec);
      if (wec) return CloseNow();
    }
    if (StartSink()) return;
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, size_t) { self->OnBody(ec2); });
  }

  // Runs the checks in front of the handlers on the headers alone; when they refuse, answers with
  // their refusal (the body unread, the connection ending) and returns true.
  bool RefusedFromHeaders(bool linger) {
    auto& header = parser_->get();
    Request req = MakeRequest(header);
    auto refusal = std::make_shared<Response>();
    if (SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query)) {
      if (server_->options.precheck(req, *refusal)) return false;
    } else {
      PlainError(*refusal, 400, "Bad Request");
    }
    // The refusal is small; a client that does not take it is not waited for long.
    stream_.expires_after(server_->options.read_header_timeout);
    res_ = std::move(refusal);
    keep_alive_ = false;
    linger_ = linger;
    version_ = header.version();
    Write(req.method == "HEAD");
    return true;
  }

  template <typename Header>
  Request MakeRequest(const Header& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.peer = peer_.kind;
    req.ctx = server_->cancel.context();
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    return req;
  }

  // A sink that drops what it is given, for streamed bodies nobody wants.
  struct DropSink final : BodySink {
    Status Write(std::string_view) override { return Ok(); }
  };

  // Streams the body of a route that asks for it into its sink, piece by piece, once the checks
  // in front of the handler let the request through (a refused one is answered at once, so that
  // nothing of its body reaches the sink).
  bool StartSink() {
    if (!server_->options.body_sink) return false;
    auto& header = parser_->get();
    Request head = MakeRequest(header);
    if (!SplitTarget(head.target, &head.raw_path, &head.path, &head.raw_query)) return false;
    bool streams = false;
    std::shared_ptr<BodySink> sink = server_->options.body_sink(head, &streams);
    if (!streams) return false;
    if (server_->options.precheck) {
      auto refusal = std::make_shared<Response>();
      if (!server_->options.precheck(head, *refusal)) {
        stream_.expires_never();
        res_ = std::move(refusal);
        keep_alive_ = false;
        linger_ = true;
        version_ = header.version();
        Write(head.method == "HEAD");
        return true;
      }
    }
    sink_ = sink ? std::move(sink) : std::make_shared<DropSink>();
    sink_error_.reset();
    sparser_.emplace(std::move(*parser_));
    chunk_.resize(64 * 1024);
    ReadSinkBody();
    return true;
  }

  void ReadSinkBody() {
    if (sparser_->is_done()) return OnSinkDone(false);
    auto& body = sparser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    bhttp::async_read_some(
        stream_, buffer_, *sparser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnSinkChunk(ec); });
  }

  void OnSinkChunk(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    const bool too_large = ec == bhttp::error::body_limit;
    if (!too_large && IsParseError(ec)) return AnswerBadRequest();
    if (ec && !too_large) return CloseNow();
    const size_t got = chunk_.size() - sparser_->get().body().size;
    if (got > 0 && !sink_error_) {
      if (auto st = sink_->Write(std::string_view(chunk_.data(), got)); !st) {
        sink_error_ = st.error();
      }
    }
    if (too_large || sink_error_ || sparser_->is_done()) return OnSinkDone(too_large);
    ReadSinkBody();
  }

  void OnSinkDone(bool too_large) {
    stream_.expires_never();
    auto& msg = sparser_->get();
    Request req = MakeRequest(msg);
    req.body_too_large = too_large;
    req.sink = std::move(sink_);
    req.body_error = std::move(sink_error_);
    sink_error_.reset();
    const bool done = sparser_->is_done();
    keep_alive_ = msg.keep_alive() && !too_large && done;
    version_ = msg.version();
    Dispatch(req, too_large || !done);
    sparser_.reset();
    chunk_ = std::string();
  }

  // Runs the handler for a request whose body went to a sink or was refused unread, then answers.
  void Dispatch(Request& req, bool unread_body) {
    res_ = std::make_shared<Response>();
    const bool head = req.method == "HEAD";
    if (!SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query)) {
      PlainError(*res_, 400, "Bad Request");
      keep_alive_ = false;
      return Finish(head, unread_body);
    }
    if (server_->options.blocking && server_->options.blocking(req.method, req.raw_path)) {
      return Offload(std::move(req), head, unread_body);
    }
    CallHandler(server_->options.handler, req, *res_);
    Finish(head, unread_body);
  }

  static void CallHandler(const Handler& handler, Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      log::Error("http handler", {{"err", e.what()}, {"path", req.path}});
      res = Response{};
      PlainError(res, 500, "internal error");
    }
  }

  // Answers what the handler made of the request; another account's connection ends there.
  void Finish(bool head, bool unread_body) {
    if (res_->close || server_->ShuttingDown() || peer_.kind == PeerKind::kOtherAccount) {
      keep_alive_ = false;
    }
    linger_ = unread_body;
    if (linger_) keep_alive_ = false;
    Answer(head);
  }

  // Runs the handler on a worker thread, then answers from this connection's own strand. The
  // connection waits meanwhile (it is busy, as with any request in flight).
  void Offload(Request req, bool head, bool unread_body) {
    std::shared_ptr<Workers> workers = server_->workers;
    Workers::Submit(workers, [workers, self = shared_from_this(), req = std::move(req),
                              res = res_, head, unread_body]() mutable {
      CallHandler(workers->handler, req, *res);
      std::lock_guard lock(workers->mu);
      if (!workers->alive) {
        // The server is gone, and with it everything this connection reports to: it is left
        // as it is, on purpose, for the few moments until the process ends.
        new std::shared_ptr<Conn>(std::move(self));
        return;
      }
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self = std::move(self), head, unread_body] {
        self->Finish(head, unread_body);
      });
    });
  }

  // Writes the answer now, or once a handler that answers later says it is ready.
  void Answer(bool head) {
    if (!res_->later) return Write(head);
    auto later = std::move(res_->later);
    res_->later = nullptr;
    later([self = shared_from_this(), head](Response::Fill fill) {
      asio::post(self->stream_.get_executor(), [self, head, fill = std::move(fill)] {
        if (fill) {
          try {
            fill();
          } catch (const std::exception& e) {
            log::Error("http handler", {{"err", e.what()}});
            *self->res_ = Response{};
            PlainError(*self->res_, 500, "internal error");
          }
        }
        if (self->res_->close || self->server_->ShuttingDown()) self->keep_alive_ = false;
        self->Write(head);
      });
    });
  }

  void OnBody(beast::error_code ec) {
    bool too_large = false;
    if (ec == bhttp::error::body_limit) {
      too_large = true;
    } else if (IsParseError(ec)) {
      return AnswerBadRequest();  // a broken chunked body, for one
    } else if (ec) {
      return CloseNow();
    }
    stream_.expires_never();
    auto& msg = parser_->get();
    Request req = MakeRequest(msg);
    if (too_large) {
      req.body_too_large = true;
    } else {
      req.body = std::move(msg.body());
    }
    keep_alive_ = msg.keep_alive() && !too_large;
    version_ = msg.version();
    Dispatch(req, too_large || !parser_->is_done());
  }

  void Write(bool head) {
    auto out = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res_->status));
    for (const auto& [name, value] : res_->headers.fields()) {
      if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      // A line break in a header would start a header (or a body) nobody meant to send.
      if (name.find_first_of("\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        log::Warn("http header dropped", {{"name", name}});
        continue;
      }
      out->insert(name, value);
    }
    std::string_view body = res_->Body();
    const int status = res_->status;
    const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!bodiless) {
      out->set(bhttp::field::content_length, std::to_string(body.size()));
      if (!head) out->body() = boost::span<const char>(body.data(), body.size());
    }
    out->keep_alive(keep_alive_);
    bhttp::async_write(
        stream_, *out,
        [self = shared_from_this(), out](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    res_.reset();
    if (ec) return CloseNow();
    if (!keep_alive_) {
      if (linger_) return Linger();
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return CloseNow();
    }
    server_->SetState(this, ConnState::kIdle);
    if (server_->ShuttingDown()) return CloseNow();
    WaitForRequest(server_->options.idle_timeout, false);
  }

  // Sends FIN, then reads and drops what the client still sends, so that closing with unread
  // data does not reset the connection before the client has read the answer.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    DrainSome();
  }
  void DrainSome() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->CloseNow();
                              self->DrainSome();
                            });
  }

  void AnswerBadRequest() {
    res_ = std::make_shared<Response>();
    PlainError(*res_, 400, "Bad Request");
    keep_alive_ = false;
    linger_ = true;
    version_ = 11;
    stream_.expires_never();
    Write(false);
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
    server_->SetState(this, ConnState::kClosed);
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A streamed body: its parser, the piece being read, the sink and why it stopped.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> sparser_;
  std::string chunk_;
  std::shared_ptr<BodySink> sink_;
  std::optional<Error> sink_error_;
  std::shared_ptr<Response> res_;
  const ConnPeer peer_;
  bool keep_alive_ = false;
  bool linger_ = false;
  bool closed_ = false;
  unsigned version_ = 11;
  size_t drained_ = 0;
};

}  // namespace

void Server::Impl::SetState(Conn* conn, ConnState state) {
  std::lock_guard lock(mu);
  auto it = states.find(conn);
  if (it == states.end()) return;
  if (state == ConnState::kClosed) {
    states.erase(it);
    conns.erase(conn);
    if (auto f = foreign.find(conn); f != foreign.end()) {
      if (--per_account[f->second] == 0) per_account.erase(f->second);
      foreign.erase(f);
    }
    cv.notify_all();
    // What closed connections held (their buffers of headers, for one) is given back to the
    // system once a burst of them has ended, instead of staying with the process for good.
    if (++closed_since_trim >= kTrimAfterCloses && !trim_armed && !destroying) {
      trim_armed = true;
      auto timer = std::make_shared<asio::steady_timer>(*iocs.front(), kTrimDelay);
      timer->async_wait([this, timer](beast::error_code ec) {
        if (ec) return;
        ::malloc_trim(0);
        std::lock_guard again(mu);
        trim_armed = false;
        closed_since_trim = 0;
      });
    }
    return;
  }
  it->second = state;
}

void Server::Impl::Accept(tcp::acceptor* acceptor) {
  asio::io_context& home = *iocs[next_ioc.fetch_add(1) % iocs.size()];
  acceptor->async_accept(asio::make_strand(home), [this, acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      accept_failed.Note({"err", ec.message()});
      auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), 100ms);
      timer->async_wait([this, timer, acceptor](beast::error_code) {
        asio::post(acceptor->get_executor(), [this, acceptor] {
          if (acceptor->is_open()) Accept(acceptor);
        });
      });
      return;
    }
    ConnPeer peer;
    if (options.conn_context) {
      peer = options.conn_context(socket.native_handle(), acceptor->native_handle());
    }
    // Without a hook nobody is told apart, and only the limit in all applies.
    const bool owner = !options.conn_context || peer.kind == PeerKind::kSameAccount;
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu);
      if (shutting_down) return;  // the socket closes here
      const size_t shared_room =
          options.max_conns > options.owner_reserve ? options.max_conns - options.owner_reserve : 0;
      bool admitted = false;
      if (owner) {
        admitted = conns.size() < options.max_conns;
      } else {
        auto held = per_account.find(peer.account);
        admitted = conns.size() < shared_room &&
                   (held == per_account.end() || held->second < options.max_conns_per_account);
      }
      if (admitted) {
        conn = std::make_shared<Conn>(this, std::move(socket), peer);
        conns[conn.get()] = conn;
        states[conn.get()] = ConnState::kNew;
        if (!owner) {
          foreign[conn.get()] = peer.account;
          ++per_account[peer.account];
        }
      }
    }
    if (conn) {
      conn->Start();
    } else {
      conn_refused.Note({"account", peer.account});
      beast::error_code ignored;
      socket.close(ignored);
    }
    Accept(acceptor);
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { IgnoreError(Shutdown(0ms)); }

Status Server::Serve(std::vector<int> listen_fds) {
  Impl& s = *impl_;
  auto close_all = [&] {
    for (int fd : listen_fds) ::close(fd);
  };
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down || s.serving || listen_fds.empty()) {
      close_all();
      return Ok();
    }
    s.serving = true;
  }
  for (size_t i = 0; i < listen_fds.size(); ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int err = errno;
      close_all();
      return Fail(Error::FromErrno(err, "serve"));
    }
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*s.iocs.front()));
    beast::error_code ec;
    acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fds[i], ec);
    if (ec) {
      for (size_t j = i; j < listen_fds.size(); ++j) ::close(listen_fds[j]);
      return Fail(Error("serve: " + ec.message()));
    }
    s.acceptors.push_back(std::move(acceptor));
  }
  {
    std::lock_guard lock(s.mu);
    for (auto& a : s.acceptors) {
      tcp::acceptor* acceptor = a.get();
      if (s.shutting_down) {
        asio::post(acceptor->get_executor(), [acceptor] {
          beast::error_code ignored;
          acceptor->close(ignored);
        });
      } else {
        asio::post(acceptor->get_executor(), [&s, acceptor] { s.Accept(acceptor); });
      }
    }
    s.acceptors_ready = true;
  }
  auto run = [&s](asio::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Error("http server", {{"err", e.what()}});
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.iocs.size(); ++i) threads.emplace_back(run, std::ref(*s.iocs[i]));
  run(*s.iocs.front());
  for (std::thread& t : threads) t.join();
  return Ok();
}

bool Server::WaitForWorkers(std::chrono::milliseconds limit) {
  Workers& w = *impl_->workers;
  std::unique_lock lock(w.mu);
  return w.done.wait_for(lock, limit, [&] { return w.busy == 0 && w.jobs.empty(); });
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> to_close;
  {
    std::lock_guard lock(s.mu);
    if (!s.shutting_down) {
      s.shutting_down = true;
      if (s.acceptors_ready) {
        for (auto& a : s.acceptors) {
          tcp::acceptor* acceptor = a.get();
          asio::post(acceptor->get_executor(), [acceptor] {
            beast::error_code ignored;
            acceptor->close(ignored);
          });
        }
      }
    }
    for (auto& [conn, weak] : s.conns) {
      ConnState state = s.states[conn];
      bool unused = state == ConnState::kNew && s.options.close_unused_on_shutdown;
      if (unused || state == ConnState::kIdle) {
        if (auto c = weak.lock()) to_close.push_back(std::move(c));
      }
    }
  }
  for (auto& c : to_close) c->CloseSoon();
  to_close.clear();

  std::unique_lock lock(s.mu);
  bool drained = s.cv.wait_for(lock, grace, [&] { return s.conns.empty(); });
  if (drained) {
    s.LetGo();
    return Ok();
  }
  for (auto& [conn, weak] : s.conns) {
    if (auto c = weak.lock()) to_close.push_back(std::move(c));
  }
  lock.unlock();
  s.cancel.Cancel();
  for (auto& c : to_close) c->CloseSoon();
  to_close.clear();
  {
    std::lock_guard again(s.mu);
    s.LetGo();
  }
  for (auto& ioc : s.iocs) ioc->stop();
  return Fail("context deadline exceeded");
}

}  // namespace q9::http
