/*
 * Serves canned HTTPS answers on the IPv4 loopback for the resolver tests and records every
 * request it reads. Ssl::get resolves the OpenSSL entry points once per process, makeCertificates
 * writes two CAs and two leaf certificates into a fresh folder, and HttpsServer loads one leaf
 * pair, listens on a kernel-chosen port and answers on a single background thread. Routes,
 * recorded requests and the hold flag are shared between the test thread and that thread under one
 * mutex, and one condition variable wakes waitForRequests, held answers and the destructor. A test
 * constructs the server, checks ok(), adds routes, then drives its client and reads requests().
 */
#pragma once

// A small HTTPS server for the resolver's tests: canned answers per route, one
// connection at a time. It speaks TLS through the OpenSSL library (libssl.so.3)
// that libcurl already loads into the process, looked up at run time, so the
// tests link nothing extra; its CA and certificates are throwaway ones made by
// the openssl command in a temporary folder.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/Ports.h"

namespace zorva::testing_https {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// OpenSSL, found in the process at run time. Only these calls of its stable C
// interface are used, so no OpenSSL headers are needed to build the tests.

struct SSL;
// Declared and never defined: these types only travel as pointers between the loaded functions.
struct SSL_CTX;
struct SSL_METHOD;
constexpr int kSslFiletypePem = 1;  // SSL_FILETYPE_PEM

// Each field has the C signature of the OpenSSL symbol that get loads into it, so a call through
// the pointer matches that function.
struct Ssl {
  const SSL_METHOD* (*serverMethod)() = nullptr;
  SSL_CTX* (*ctxNew)(const SSL_METHOD*) = nullptr;
  void (*ctxFree)(SSL_CTX*) = nullptr;
  int (*useChain)(SSL_CTX*, const char*) = nullptr;
  int (*useKey)(SSL_CTX*, const char*, int) = nullptr;
  SSL* (*sslNew)(SSL_CTX*) = nullptr;
  void (*sslFree)(SSL*) = nullptr;
  int (*setFd)(SSL*, int) = nullptr;
  int (*accept)(SSL*) = nullptr;
  int (*read)(SSL*, void*, int) = nullptr;
  int (*write)(SSL*, const void*, int) = nullptr;
  int (*shutdown)(SSL*) = nullptr;

  // The function-local static runs the loader once, even with concurrent callers; later calls
  // return the cached pointer, including a cached nullptr, so a missing library is not retried. No
  // dlclose follows, so the function pointers stay valid for the whole process.
  static const Ssl* get() {
    static const Ssl* ssl = [] {
      static Ssl s;
      void* lib = dlopen("libssl.so.3", RTLD_NOW);
      if (lib == nullptr) return static_cast<const Ssl*>(nullptr);
      bool ok = true;
      // decltype(fn) gives the exact pointer type of the field, so one lambda casts every symbol;
      // ok stays true only while every lookup so far has found its symbol, and later lookups still
      // run after a miss.
      auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        ok = ok && fn != nullptr;
      };
      load(s.serverMethod, "TLS_server_method");
      load(s.ctxNew, "SSL_CTX_new");
      load(s.ctxFree, "SSL_CTX_free");
      load(s.useChain, "SSL_CTX_use_certificate_chain_file");
      load(s.useKey, "SSL_CTX_use_PrivateKey_file");
      load(s.sslNew, "SSL_new");
      load(s.sslFree, "SSL_free");
      load(s.setFd, "SSL_set_fd");
      load(s.accept, "SSL_accept");
      load(s.read, "SSL_read");
      load(s.write, "SSL_write");
      load(s.shutdown, "SSL_shutdown");
      // A partly filled Ssl stays in static storage but is never handed out.
      return ok ? static_cast<const Ssl*>(&s) : nullptr;
    }();
    return ssl;
  }
};

// ---------------------------------------------------------------------------
// Throwaway certificates.

struct Certificates {
  // Every other path lies in this mkdtemp folder, so removing it removes all the files, keys and
  // serial files.
  fs::path dir;
  fs::path caFile;      // the CA the resolver is told to trust
  fs::path otherCA;     // a CA that signed nothing the server shows
  fs::path serverCert;  // signed by caFile, for 127.0.0.1 and localhost
  fs::path serverKey;
  fs::path wrongNameCert;  // signed by caFile, for wrong.example only
  fs::path wrongNameKey;
};

// The redirection keeps openssl's output out of the test log; only an exit status of zero counts
// as success.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The six openssl steps run in order and the && chain stops at the first failure, which gives
// nullopt: two self-signed CAs, then a key and request for each leaf, each signed by ca.pem with
// its extension file. Keys are P-256 EC and written without a passphrase (-nodes) so the server
// loads them unprompted, and every certificate is valid for two days. The first -CAcreateserial
// writes a serial file next to ca.pem and the second signing reuses it.
inline std::optional<Certificates> makeCertificates() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
  // literal.
  char pattern[] = "/tmp/zorva-tls-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::nullopt;
  Certificates c;
  c.dir = pattern;
  c.caFile = c.dir / "ca.pem";
  c.otherCA = c.dir / "other-ca.pem";
  c.serverCert = c.dir / "server.pem";
  c.serverKey = c.dir / "server.key";
  c.wrongNameCert = c.dir / "wrong.pem";
  c.wrongNameKey = c.dir / "wrong.key";
  const char* common = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // The temporary ofstream is flushed and closed at the end of this statement, before any openssl
  // command reads the file.
  std::ofstream(c.dir / "server.ext") << common << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  std::ofstream(c.dir / "wrong.ext") << common << "subjectAltName=DNS:wrong.example\n";
  const std::string d = c.dir.string() + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The critical CA:TRUE and keyCertSign usage let a verifier accept these self-signed
  // certificates as issuers.
  const std::string caExt = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  const bool ok =
      run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=zorva-test-ca" +
          caExt) &&
      run("openssl req -x509" + ec + "-keyout " + d + "other-ca.key -out " + d +
          "other-ca.pem -days 2 -subj /CN=zorva-other-ca" + caExt) &&
      run("openssl req" + ec + "-keyout " + d + "server.key -out " + d + "server.csr -subj /CN=localhost") &&
      run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
          d + "server.pem -days 2 -extfile " + d + "server.ext") &&
      run("openssl req" + ec + "-keyout " + d + "wrong.key -out " + d + "wrong.csr -subj /CN=wrong.example") &&
      run("openssl x509 -req -in " + d + "wrong.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
          d + "wrong.pem -days 2 -extfile " + d + "wrong.ext");
  if (!ok) return std::nullopt;
  return c;
}

// ---------------------------------------------------------------------------
// A one-connection-at-a-time HTTPS server with canned answers per route.

struct Recorded {
  std::string method;
  std::string path;
  // If a header name repeats, handle keeps only the last value.
  std::map<std::string, std::string> headers;  // lower-case names
  // Holds every byte read after the blank line, at least Content-Length of them.
  std::string body;
};

// The status goes verbatim into the status line with the fixed reason "Canned"; each extraHeaders
// line must end in CRLF because it is spliced in raw.
struct Answer {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // "Name: value\r\n" lines
};

// Connections are accepted and answered one after another on one thread, so a held answer also
// delays every later connection.
class HttpsServer {
 public:
  // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back.
  // Any failed step leaves ok_ false and no thread starts; port_ and url() mean nothing then. The
  // Ssl is kept by reference, which the one from Ssl::get outlives.
  HttpsServer(const Ssl& ssl, const fs::path& cert, const fs::path& key) : ssl_(ssl) {
    // OpenSSL writes to the socket with write(): a client that hangs up in the
    // middle of a handshake must not end this test program.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = ssl_.ctxNew(ssl_.serverMethod());
    ok_ = ctx_ != nullptr && ssl_.useChain(ctx_, cert.c_str()) == 1 &&
          ssl_.useKey(ctx_, key.c_str(), kSslFiletypePem) == 1;
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 8 lets further clients wait in the kernel queue while one connection is served.
    ok_ = ok_ && listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listen_, 8) == 0 && getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }

  // Setting stopping_ under the mutex and notifying wakes a held answer in handle. Shutting down
  // the listening socket makes a blocked accept fail so serve sees stopping_ and returns. The join
  // comes before close and ctxFree so the thread never touches a closed descriptor or a freed
  // context; a connection stuck mid-read can delay the join by up to the 10 s socket time-out.
  ~HttpsServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    if (ctx_ != nullptr) ssl_.ctxFree(ctx_);
  }

  bool ok() const { return ok_; }
  // Always the loopback literal, which serverCert names as IP:127.0.0.1.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The key is method, space, request target, matched exactly, so a percent-encoded path must be
  // routed in the same encoding the client sends; a second route for the same key replaces the
  // first.
  void route(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[method + " " + path] = std::move(answer);
  }

  // Returns a copy, so the caller can inspect it while the serving thread keeps appending.
  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // While held, a request is recorded but its answer waits for release().
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  // With one connection at a time, at most one answer is waiting here.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // False when fewer than n requests arrived within the guard time.
  bool waitForRequests(size_t n, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return requests_.size() >= n; });
  }

 private:
  // An accept error other than a stop just retries. A failed TLS handshake, such as a client
  // rejecting the certificate, closes the connection without calling handle, so nothing is
  // recorded.
  void serve() {
    while (!stopping_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Ten-second receive and send time-outs keep a stalled client from blocking the single
      // thread for ever: the read then fails and handle returns without answering.
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* s = ssl_.sslNew(ctx_);
      if (s != nullptr && ssl_.setFd(s, fd) == 1 && ssl_.accept(s) == 1) handle(s);
      if (s != nullptr) ssl_.sslFree(s);
      close(fd);
    }
  }

  // For "POST /a/validate/ HTTP/1.1" the method is "POST" and the path "/a/validate/". Header
  // names are lower-cased and values lose leading spaces only, and the body is read up to
  // Content-Length. The request is recorded and a route looked up, the answer may wait while held,
  // and then one reply with Connection: close is written.
  void handle(SSL* s) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    // Reads in 4096-byte chunks until the blank line has arrived; a closed or timed-out connection
    // ends the request unrecorded.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = ssl_.read(s, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Recorded req;
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines start after the first CRLF; a head with no CRLF is only the request line and
    // has no headers.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      // Skips the CRLF; when the last line had none, pos passes head.size() and ends the loop.
      pos = end + 2;
    }
    // Without a Content-Length header no body is awaited.
    const size_t contentLength = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // Bytes that arrived with the head already count toward the body.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < contentLength) {
      int n = ssl_.read(s, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }

    // Unrouted requests get this 404 but are still recorded.
    Answer answer{404, R"({"error":"not found"})", ""};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Recorded before the hold wait, so waitForRequests already sees a request whose answer is
      // held back.
      requests_.push_back(req);
      changed_.notify_all();
      auto it = routes_.find(req.method + " " + req.path);
      if (it != routes_.end()) answer = it->second;
      // stopping_ also ends the wait, so the destructor can finish while an answer is held.
      changed_.wait(lock, [&] { return !held_ || stopping_; });
    }
    // For Answer{302, "{}", "Location: x\r\n"} this gives "HTTP/1.1 302 Canned", the fixed
    // Content-Type and Connection lines, "Location: x", "Content-Length: 2", a blank line and
    // "{}".
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                              " Canned\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                              answer.extraHeaders + "Content-Length: " + std::to_string(answer.body.size()) +
                              "\r\n\r\n" + answer.body;
    ssl_.write(s, reply.data(), static_cast<int>(reply.size()));
    // Sends the TLS close notification without waiting for the client's.
    ssl_.shutdown(s);
  }

  const Ssl& ssl_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  // Atomic because serve reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  // Signalled on each new request, on release() and on stop.
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, Answer> routes_;
  // In the order the requests finished arriving.
  std::vector<Recorded> requests_;
};

// A port on 127.0.0.1 where nothing listens (tests/support/Ports.h).
using testsupport::closedPort;

}  // namespace zorva::testing_https
