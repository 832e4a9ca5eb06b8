// The HTTP/1.1 server under the dashboard: keep-alive connections, a 5-second limit for reading a
// request's headers (from the connection's start, or from the first byte of a later request on a
// kept-alive connection), a limit for reading its body, and a 120-second limit for an idle
// keep-alive connection. Shutdown stops accepting, closes idle connections and those
// that never sent a request at once, lets requests in flight finish within a grace period, and
// then closes whatever is left.
//
// Another account's connection is answered from its headers alone (its body is never read unless
// the checks in front of the handlers let it through) and closed after the answer; connections
// are capped per account and in all, with room kept for this process's own account.
//
// Handlers run on the server's own threads and may block briefly (on the database, for
// instance); routes that may wait long run on worker threads apart. The networking library stays
// inside http_server.cc; callers see only this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.h"
#include "http/http.h"

namespace q9::http {

struct ServerOptions {
  Handler handler;
  // How many body bytes to read for a request (by method and raw path); more marks the request
  // body_too_large and the connection is closed after the answer.
  std::function<size_t(std::string_view method, std::string_view raw_path)> body_limit;
  // For routes that stream their body: sets *streams when the request's route does, and gives its
  // sink (nullptr: the body is read and dropped).
  std::function<std::shared_ptr<BodySink>(const Request& head, bool* streams)> body_sink;
  // Classifies a freshly accepted connection by its socket and the listening socket that took it
  // (the per-connection hook).
  std::function<ConnPeer(int fd, int listen_fd)> conn_context;
  // Routes whose handler may wait long (a restore, a question to the desktop): they run on worker
  // threads of their own, so that the network threads go on answering everybody else, and
  // shutdown never waits for them past its grace period.
  std::function<bool(std::string_view method, std::string_view raw_path)> blocking;
  int blocking_threads = 4;
  // How many connections are held at once: in all; by any one account other than this process's
  // own (connections whose owner is unknown count as one account); and how many of the whole are
  // kept for this process's own account alone. A connection past a limit is closed at once.
  size_t max_conns = 1024;
  size_t max_conns_per_account = 64;
  size_t owner_reserve = 128;
  // Decides, from the headers alone, whether a request that asks "Expect: 100-continue" may send
  // its body: returns true to let it, or fills the answer to give instead (the request is then
  // answered at once and its body never read). Without it every such request may continue.
  std::function<bool(Request& header_only, Response& answer)> precheck;
  std::chrono::milliseconds read_header_timeout{5000};
  // The whole body must arrive within this, counted from the end of the headers.
  std::chrono::milliseconds read_body_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};
  // Close connections that never sent a request as soon as shutdown starts, instead of letting
  // them hold the shutdown for the whole grace period.
  bool close_unused_on_shutdown = true;
  int threads = 4;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on already listening sockets (ownership passes to the server) until Shutdown.
  // Returns Ok after an orderly shutdown.
  Status Serve(std::vector<int> listen_fds);
  // Stops serving. Requests in flight get `grace` to finish; an overrun gives an error and the
  // remaining connections are closed. Safe to call from any thread, also before Serve.
  Status Shutdown(std::chrono::milliseconds grace);
  // Waits at most `limit` for the handlers still running on worker threads (a request that
  // outlived the grace period sees its context cancelled and ends soon); false when one is
  // still running, which the caller then leaves behind.
  bool WaitForWorkers(std::chrono::milliseconds limit);

  struct Impl;  // the networking state, defined in http_server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

// The connection-tracking half of shutdown, named for the run sequence: turns on closing the
// connections that never sent a request when shutdown starts.
inline void closeUnusedConnsOnShutdown(ServerOptions& options) {
  options.close_unused_on_shutdown = true;
}

}  // namespace q9::http
