// A local release feed over HTTPS for tests: a certificate authority of its own (written to a
// file that SSL_CERT_FILE can name), a server certificate for localhost and 127.0.0.1, and a
// canned answer sent to every connection. It records what each connection asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q9::update::testing {

class TestFeed {
 public:
  // Listens on 127.0.0.1 at a free port and writes the authority's certificate to ca_path.
  // Aborts the test program when it cannot.
  explicit TestFeed(const std::string& ca_path);
  ~TestFeed();
  TestFeed(const TestFeed&) = delete;
  TestFeed& operator=(const TestFeed&) = delete;

  int port() const { return port_; }
  // https://localhost:<port><path>
  std::string url(const std::string& path = "/release.json") const;

  // The whole answer, as sent on the wire, for every connection from now on.
  void Respond(std::string raw);
  // A complete answer with a Content-Length.
  static std::string Answer(int status, const std::string& body,
                            const std::string& extra_headers = "");

  // Connections accepted so far, and the request heads read from them.
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void Serve();

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string answer_;                 // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace q9::update::testing
