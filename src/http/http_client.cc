/*
 * Sends one HTTP/1.1 request per call with Boost.Beast. ParseTarget splits the URL. Run resolves
 * and connects, and for HTTPS it sets the certificate's name or address check and handshakes.
 * Exchange writes the request and reads at most max_body bytes. Fetch drives that coroutine on its
 * own io_context in short slices, so it can give up at the deadline or on the context's
 * cancellation between slices, and it turns any exception into an error.
 */
#include "http/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>

namespace q9::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Target {
  bool tls = false;
  std::string host;       // a name, or an address without brackets
  std::string port;       // decimal
  std::string authority;  // for the Host header, as written
  std::string path;       // path and query
  bool host_is_address = false;
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Fail(fmt::format("invalid address {}", Quote(url)));
  Target t;
  const std::string scheme = parsed->scheme();
  if (scheme == "https") {
    t.tls = true;
    t.port = "443";
  } else if (scheme == "http") {
    t.port = "80";
  } else {
    return Fail(fmt::format("unsupported scheme {} in {}", Quote(scheme), Quote(url)));
  }
  if (parsed->has_userinfo()) return Fail(fmt::format("credentials in address {}", Quote(url)));
  t.host = parsed->host_address();
  if (t.host.empty()) return Fail(fmt::format("no host in address {}", Quote(url)));
  t.host_is_address = parsed->host_type() == boost::urls::host_type::ipv4 ||
                      parsed->host_type() == boost::urls::host_type::ipv6;
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return Fail(fmt::format("invalid port in {}", Quote(url)));
    t.port = std::to_string(parsed->port_number());
  }
  t.authority = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

// Writes the request and reads the answer over any connected stream.
template <typename Stream>
asio::awaitable<void> Exchange(Stream& stream, const Target& target, const FetchRequest& request,
                               FetchResponse& out) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(target.path);
  req.version(11);
  req.set(bhttp::field::host, target.authority);
  // set replaces a field, so a caller's Host header overrides the authority, while Connection:
  // close is set afterwards and always wins.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.set(bhttp::field::connection, "close");
  // POST and PUT always carry a Content-Length, 0 when the body is empty; other methods carry one
  // only when they have a body.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = request.body;
    req.prepare_payload();
  }
  co_await bhttp::async_write(stream, req, asio::use_awaitable);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // the loop below stops reading on its own
  // A HEAD answer may declare a length with no body following, so the parser must not wait for
  // one.
  if (request.method == "HEAD") parser.skip(true);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    out.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }

  // One byte beyond the cap tells a body that goes on from one that ends exactly there.
  const size_t want = request.max_body + 1;
  std::string body(want, '\0');
  size_t got = 0;
  // Each pass points the parser at the unfilled tail of body, and need_buffer only means that tail
  // filled up. With max_body 10, want is 11: reading 11 bytes ends the loop, 10 are kept and
  // truncated is set. A body of exactly 10 bytes finishes the parser first and is not marked
  // truncated.
  while (!parser.is_done() && got < want) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = want - got;
    auto [ec, n] =
        co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    // The parser lowers body().size by what it stored, so want minus the remaining size is the
    // running total.
    got = want - parser.get().body().size;
  }
  body.resize(got);
  if (body.size() > request.max_body) {
    body.resize(request.max_body);
    out.truncated = true;
  }
  out.body = std::move(body);
}

asio::awaitable<void> Run(const Target& target, const FetchRequest& request, ssl::context& tls,
                          FetchResponse& out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  if (!target.tls) {
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_await Exchange(stream, target, request, out);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // A wildcard in the certificate matches only when it stands for a whole label of the name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (target.host_is_address) {
    // An address target gets no SNI, which carries names only, and is matched against the
    // certificate's IP entries instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
      throw std::runtime_error("cannot check the certificate against " + target.host);
    }
  } else {
    if (SSL_set_tlsext_host_name(handle, target.host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) != 1) {
      throw std::runtime_error("cannot check the certificate against " + target.host);
    }
  }
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await Exchange(stream, target, request, out);
  // The connection closes with the stream; nothing more is read, so no close alert is awaited.
}

}  // namespace

Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& request) {
  auto target = ParseTarget(request.url);
  if (!target) return Fail(target.error());

  // Declared before the I/O context: its destruction ends the request's coroutine, whose objects
  // refer to these.
  ssl::context tls(ssl::context::tls_client);
  FetchResponse out;
  std::optional<std::string> failure;
  bool finished = false;
  if (target->tls) {
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return Fail(fmt::format("load the system's certificates: {}", ec.message()));
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  }

  asio::io_context io;
  // The completion handler runs on this thread inside io.run_for and keeps a message from any
  // exception, so the loop below can return it.
  asio::co_spawn(io, Run(*target, request, tls, out), [&](std::exception_ptr e) {
    finished = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      failure = err.code().message();
    } catch (const std::exception& err) {
      failure = err.what();
    }
  });

  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // The earlier of the request's own timeout and the context's deadline applies.
  if (auto ctx_deadline = ctx.deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  while (!finished) {
    if (ctx.Cancelled()) return Fail("canceled");
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timed out");
    // Slices of 50 ms check cancellation and the deadline about twenty times a second even while
    // I/O is pending.
    io.run_for(std::chrono::milliseconds(50));
    // run_for returns at once on a stopped context, so the context is restarted while the
    // coroutine is still unfinished.
    if (io.stopped() && !finished) io.restart();
  }
  // Only a failure that reached the handler is an error; any HTTP status, 404 or 500 included,
  // comes back in out.
  if (failure) return Fail(*failure);
  return out;
}

}  // namespace q9::http
