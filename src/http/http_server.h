// The HTTP/1.1 server under the dashboard: keep-alive connections, a 5-second limit for reading a
// request's headers (from the connection's start, or from the first byte of a later request on a
// kept-alive connection), a limit for reading its body, and a 120-second limit for an idle
// keep-alive connection. Shutdown stops accepting, closes idle connections and those
// that never sent a request at once, lets requests in flight finish within a grace period, and
// then closes whatever is left.
//
// Handlers run on the server's own threads and may block (on the database, for instance). The
// networking library stays inside http_server.cc; callers see only this header.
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
  // Classifies a freshly accepted connection by its socket (the per-connection hook).
  std::function<PeerKind(int fd)> conn_context;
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
