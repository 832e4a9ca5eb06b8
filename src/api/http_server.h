// The HTTP/1.1 server under the dashboard: keep-alive connections, a 5-second limit for reading a
// request's headers, a 120-second limit for an idle keep-alive connection, and no other limits on
// reading bodies or writing answers. Shutdown stops accepting, closes idle connections and those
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

#include "api/http.h"
#include "core/error.h"

namespace q9::http {

struct ServerOptions {
  Handler handler;
  // How many body bytes to read for a request (by method and raw path); more marks the request
  // body_too_large and the connection is closed after the answer.
  std::function<size_t(std::string_view method, std::string_view raw_path)> body_limit;
  // Classifies a freshly accepted connection by its socket (the per-connection hook).
  std::function<PeerKind(int fd)> conn_context;
  std::chrono::milliseconds read_header_timeout{5000};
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

  // Serves on an already listening socket (ownership passes to the server) until Shutdown.
  // Returns Ok after an orderly shutdown.
  Status Serve(int listen_fd);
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
