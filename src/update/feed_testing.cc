/*
 * Serves HTTPS on a loopback port for tests: the constructor creates a short-lived authority and a
 * localhost certificate signed by it, writes the authority's certificate to ca_path so the client
 * under test can trust it, binds a port chosen by the kernel and starts Serve on its own thread.
 * Serve handles one connection at a time: handshake, read the request head, record it, send the
 * current canned answer, close. Respond swaps the answer under mu_ and requests returns a copy of
 * what was recorded. The destructor shuts the socket down to wake accept and joins. Setup failures
 * abort the process through Die.
 */
#include "update/feed_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace q9::update::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test feed: %s\n", what);
  // OpenSSL's error queue is printed too, so the reason for the abort is visible.
  ERR_print_errors_fp(stderr);
  std::abort();
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Giving both issuer and subject lets the "hash" and "keyid" values be computed from their keys;
  // no configuration database is used.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Die("certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer_key (itself when issuer is null).
X509* MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which the extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Valid from an hour ago until 2 × 86400 seconds, or two days, ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key, which
  // makes it self-signed.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid copies the signer's subject key identifier, which the authority received when it was
    // made.
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
    AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    // Both names are listed, so the certificate verifies whether the client dials localhost or
    // 127.0.0.1.
    AddExt(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) Die("sign");
  return cert;
}

}  // namespace

struct TestFeed::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TestFeed::TestFeed(const std::string& ca_path) : tls_(std::make_unique<Tls>()) {
  // A client that stops reading a long answer closes on us; that must not end the test.
  ::signal(SIGPIPE, SIG_IGN);

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  if (!ca_key || !leaf_key) Die("key generation");
  // The authority must exist before the leaf, since the leaf's issuer name, key identifier and
  // signature come from it.
  X509* ca = MakeCert(ca_key, "Q9 test authority", 1, nullptr, nullptr, true);
  X509* leaf = MakeCert(leaf_key, "localhost", 2, ca, ca_key, false);
  FILE* f = std::fopen(ca_path.c_str(), "w");
  if (!f || PEM_write_X509(f, ca) != 1) Die("write the authority's certificate");
  std::fclose(f);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, leaf) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key) != 1) {
    Die("server context");
  }
  // The context keeps its own references, so the local ones are released here.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  port_ = ntohs(addr.sin_port);
  // Until Respond is called, every request gets a 404 with an empty body.
  answer_ = Answer(404, "");
  thread_ = std::thread([this] { Serve(); });
}

TestFeed::~TestFeed() {
  // Wakes the accept call; the loop then ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string TestFeed::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

void TestFeed::Respond(std::string raw) {
  std::lock_guard lock(mu_);
  answer_ = std::move(raw);
}

std::string TestFeed::Answer(int status, const std::string& body,
                             const std::string& extra_headers) {
  // Content-Length counts the body's bytes, so a body of "{}" gives 2; each line in extra_headers
  // must end in CRLF, and Connection: close matches the one-request-per-connection loop.
  return "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "Connection: close\r\n\r\n" + body;
}

std::vector<std::string> TestFeed::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestFeed::Serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept is retried; any other error, such as the one caused by the
      // destructor's shutdown, ends the loop.
      if (errno == EINTR) continue;
      return;  // shut down
    }
    connections_.fetch_add(1);
    // A five-second limit on reads and writes keeps a silent client from holding the only serving
    // thread forever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends the head or 64 KiB; anything sent after the head is
      // not read separately.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
        // Copied under the lock, so Respond may change the answer while this one is being sent.
        answer = answer_;
      }
      size_t done = 0;
      while (done < answer.size()) {
        // Sent in pieces of at most 16384 bytes; since SIGPIPE is ignored, a client that closes
        // early makes the write fail and the loop stop.
        int n = SSL_write(ssl, answer.data() + done,
                          static_cast<int>(std::min<size_t>(answer.size() - done, 16384)));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    // Errors from a failed handshake or write are cleared, so they do not stay on the queue for
    // later OpenSSL calls on this thread.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace q9::update::testing
