/*
 * Makes HLS streams and certificates with the ffmpeg and openssl command-line tools, and serves a
 * folder over loopback HTTP or HTTPS. start() binds a listening socket and starts an accept thread
 * that polls every 50 ms and gives each connection its own worker thread. A worker reads one
 * request, answers it as the atomic knobs say, and closes. clients_ and workers_ are shared under
 * mutex_. stop() joins the accept thread first, then shuts the client sockets down and joins the
 * workers, so no new worker can appear while they are being joined.
 */
#include "support/HlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/Ports.h"

namespace zorva::testsupport {

// One ffmpeg run: a drawn picture and a tone, both cut to `seconds` by -t. -g 25 at 25 fps puts a
// keyframe every second, matching -hls_time 1, and the VOD playlist lists every segment.
bool makeHlsFolder(const std::string& folder, int seconds, const std::string& pixelFormat) {
  // The top 40 rows carry the frame number in binary: 8 blocks of 20 pixels,
  // bit 0 on the left, white for 1 and black for 0, on a grey picture.
  std::string cmd = "mkdir -p '" + folder +
                    "' && ffmpeg -hide_banner -loglevel error -y"
                    " -f lavfi -i \"color=c=gray:size=160x120:rate=25,format=yuv420p,"
                    "geq=lum='if(lt(Y\\,40)\\,if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)\\,128)':cb=128:cr=128\""
                    " -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                    std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25 -pix_fmt " + pixelFormat +
                    " -c:a aac -b:a 64k"
                    " -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod"
                    " -hls_segment_filename '" +
                    folder + "/seg%03d.ts' '" + folder + "/index.m3u8'";
  // Only the exit status is checked; ffmpeg prints its errors to the console at error level.
  return std::system(cmd.c_str()) == 0;
}

// Each part is encoded by its own ffmpeg run into partN.m3u8. -start_number carries the segment
// numbering on and -output_ts_offset carries the timestamps on, so the parts' segments form one
// timeline that index.m3u8 then lists in order.
bool makeHlsStream(const std::string& folder, const std::vector<HlsPart>& parts, bool endList) {
  constexpr double kSegmentSeconds = 0.5;
  constexpr int kRate = 24;
  if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) return false;
  std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  int first = 0;
  double start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const HlsPart& part = parts[i];
    // For example, 2 segments make 1.0 s and 3 make 1.5 s.
    const double seconds = part.segments * kSegmentSeconds;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y";
    if (part.video) {
      cmd += " -f lavfi -i \"color=c=gray:size=" + std::to_string(part.width) + "x" + std::to_string(part.height) +
             ":rate=" + std::to_string(kRate) +
             ",format=yuv420p,"
             "geq=lum='if(lt(Y\\,40)\\,if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)\\,128)':cb=128:cr=128\"";
    }
    if (part.audio) {
      cmd += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(part.sampleRate);
    }
    char times[96];
    // Parts of 2 and then 3 segments get -t 1.000 -output_ts_offset 0.000 and then -t 1.500
    // -output_ts_offset 1.000.
    std::snprintf(times, sizeof times, " -t %.3f -output_ts_offset %.3f", seconds, start);
    cmd += times;
    // 12 frames at 24 fps is 0.5 s, the segment length.
    if (part.video) cmd += " -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p";
    if (part.audio) cmd += " -c:a aac -b:a 64k -ac " + std::to_string(part.channels);
    const std::string partList = folder + "/part" + std::to_string(i) + ".m3u8";
    cmd += " -f hls -hls_time 0.5 -hls_list_size 0 -hls_playlist_type vod -start_number ";
    cmd += std::to_string(first);
    cmd += " -hls_segment_filename '" + folder + "/seg%03d.ts' '";
    cmd += partList;
    cmd += "'";
    if (std::system(cmd.c_str()) != 0) return false;
    // The part's segments, as its own playlist lists them.
    std::ifstream in(partList);
    std::string line;
    int listed = 0;
    while (std::getline(in, line)) {
      // Only #EXTINF lines and segment URIs are kept, so each part's header and end tags are
      // dropped and index.m3u8 has a single header.
      if (line.rfind("#EXTINF", 0) == 0 || (!line.empty() && line[0] != '#')) list += line + "\n";
      if (!line.empty() && line[0] != '#') ++listed;
    }
    // A part that produced no segments fails the whole stream. Adding `listed` to `first` keeps
    // the next part from writing over these segment files.
    if (listed == 0) return false;
    first += listed;
    start += seconds;
  }
  if (endList) list += "#EXT-X-ENDLIST\n";
  std::ofstream(folder + "/index.m3u8") << list;
  return true;
}

int readFrameIndex(const uint8_t* bgra, size_t width, size_t height, size_t bytesPerRow) {
  if (width != 160 || height != 120) return -1;
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // Each block is sampled at its centre: row 20 of the 40-row band, column 20*bit+10. Byte 1 of
    // a BGRA pixel is green, and a value over 128 splits the 235 and 16 blocks. Frame 5 lights
    // blocks 0 and 2, giving 1|4 = 5. With only 8 blocks, frame numbers read modulo 256.
    const uint8_t* pixel = bgra + 20 * bytesPerRow + size_t(20 * bit + 10) * 4;
    if (pixel[1] > 128) index |= 1 << bit;
  }
  return index;
}

bool makeTestCertificates(const std::string& folder) {
  // f opens a single quote that each file name closes, as in '/tmp/x/ca.key'.
  const std::string f = "'" + folder + "/";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string cmds[] = {
      "mkdir -p '" + folder + "'",
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorva-test-ca -keyout " + f + "ca.key' -out " + f +
          "ca.pem'",
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorva-other-ca -keyout " + f +
          "other-ca.key' -out " + f + "other-ca.pem'",
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + f + "server.key' -out " + f + "server.csr'",
      "openssl x509 -req -days 2 -in " + f + "server.csr' -CA " + f + "ca.pem' -CAkey " + f +
          "ca.key' -CAcreateserial -extfile " + f + "ext.cnf' -out " + f + "server.pem'",
  };
  for (const auto& cmd : cmds) {
    if (std::system((cmd + quiet).c_str()) != 0) return false;
    if (cmd.rfind("mkdir", 0) == 0)
      std::ofstream(folder + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  return true;
}

HlsTestServer::HlsTestServer(std::string folder) : folder_(std::move(folder)) {}

HlsTestServer::~HlsTestServer() {
  // Stopping first means no worker still uses the TLS context when it is freed.
  stop();
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

bool HlsTestServer::useTls(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return false;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return false;
  }
  // The new context is fully loaded before the old one is freed, so a failed load leaves the
  // previous setup in place.
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  tls_ = ctx;
  return true;
}

bool HlsTestServer::start() {
  // SOCK_CLOEXEC keeps the socket out of the processes that std::system starts from the tests.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = bindLoopback(listenFd_, 16);
  // A port of 0 from bindLoopback is treated as failure.
  if (port_ == 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HlsTestServer::stop() {
  // The order matters. Joining the accept thread first means no client or worker is added after
  // the lock below. shutdown makes blocked reads return 0. The workers are joined outside the lock
  // because each one takes mutex_ to remove its fd before it ends.
  stopping_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::string HlsTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void HlsTestServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms poll timeout bounds how long stop() waits for this loop to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(mutex_);
    clients_.push_back(fd);
    // Finished worker threads stay in workers_ until stop() joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HlsTestServer::pause(int ms) {
  // Sleeps in steps of at most 10 ms, so stop() is noticed within about 10 ms. An ms of 0 or less
  // returns true at once unless stopping.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_.load()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return false;
}

namespace {

// One accepted connection, plain or TLS. Reads block; stop() ends them by
// shutting the socket down.
struct Connection {
  int fd;
  SSL* ssl = nullptr;

  // Bytes read (0 at the end or on an error), -1 when nothing came within 50 ms.
  ssize_t read(char* buf, size_t size) {
    // Bytes already decrypted and buffered inside OpenSSL would not wake poll, so poll runs only
    // when none are pending.
    if (!ssl || SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return -1;
    }
    // recv errors (-1) become 0 so the caller treats them as the end, keeping -1 to mean only a
    // timeout.
    if (!ssl) return std::max<ssize_t>(::recv(fd, buf, size, 0), 0);
    return std::max(SSL_read(ssl, buf, int(size)), 0);
  }
  bool sendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data() + done, int(data.size() - done))
                      : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
};

// Keeps the header and the first `segments` entries and drops the end and playlist-type tags. With
// segments 1 on a 3-segment list it keeps the header, the first #EXTINF and seg000.ts, then stops
// at the second #EXTINF. With 0 it keeps the header only.
std::string limitPlaylist(const std::string& text, int segments) {
  std::istringstream in(text);
  std::string line, out;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("#EXT-X-ENDLIST", 0) == 0 || line.rfind("#EXT-X-PLAYLIST-TYPE", 0) == 0) continue;
    if (!line.empty() && line[0] != '#') {
      if (seen >= segments) break;
      ++seen;
    } else if (line.rfind("#EXTINF", 0) == 0 && seen >= segments) {
      break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

void HlsTestServer::serve(int fd) {
  // SSL_write writes without MSG_NOSIGNAL: a client that went away must not end
  // the test process. A SIGPIPE blocked here stays pending on this thread only.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Connection conn{fd};
  if (tls_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    // A client that refuses the certificate ends the handshake: no request.
    if (!conn.ssl || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
      // Clears the handshake failure from this thread's OpenSSL error queue.
      ERR_clear_error();
      if (conn.ssl) SSL_free(conn.ssl);
      std::lock_guard guard(mutex_);
      clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
      ::close(fd);
      return;
    }
  }
  std::string request;
  char buf[2048];
  // Reads until the blank line that ends the headers, 16 KiB, the client closing, or stop. A
  // timeout (-1) loops back to check stopping_ again, and any request body is ignored.
  while (!stopping_.load() && request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    ssize_t n = conn.read(buf, sizeof buf);
    if (n < 0) continue;
    if (n == 0) break;
    request.append(buf, size_t(n));
  }
  // Counts only connections that sent bytes, so a refused handshake or a silent connection counts
  // none.
  if (!request.empty()) requests.fetch_add(1);
  if (neverAnswer.load()) {
    // Drains until the client closes, an error, or stop()'s shutdown makes read return 0.
    while (!stopping_.load() && conn.read(buf, sizeof buf) != 0) {
    }
  } else if (request.rfind("GET /", 0) == 0) {
    // The path is the text between "GET /" and the next space, cut at '?': "GET /index.m3u8?x=1
    // HTTP/1.1" gives index.m3u8.
    std::string path = request.substr(5, request.find(' ', 5) - 5);
    path = path.substr(0, path.find('?'));
    bool playlist = path.size() > 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
    std::ifstream file(folder_ + "/" + path, std::ios::binary);
    // Only plain names of files in the folder are served. Any '/' or "..", a missing file, or a
    // playlist while playlistNotFound is set gets a 404.
    bool ok = path.find("..") == std::string::npos && path.find('/') == std::string::npos && file &&
              !(playlist && playlistNotFound.load());
    if (!ok) {
      conn.sendAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (playlist && stallAfterSegments.load() >= 0) body = limitPlaylist(body, stallAfterSegments.load());
      std::string type = playlist ? "application/vnd.apple.mpegurl" : "video/mp2t";
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const int slow = slowAnswerMs.load();
      if (slow <= 0) {
        conn.sendAll(head + body);
      } else if (pause(slow) && conn.sendAll(head)) {
        constexpr size_t kPieces = 8;
        // Ceiling division: a 1000-byte body goes in 8 pieces of 125 bytes, and a 1001-byte body
        // in 126-byte pieces with a last piece of 119. With slow 400, each piece waits 50 ms.
        const size_t piece = (body.size() + kPieces - 1) / kPieces;
        for (size_t at = 0; at < body.size(); at += piece) {
          if (!pause(slow / int(kPieces)) || !conn.sendAll(body.substr(at, piece))) break;
        }
      }
    }
  }
  if (conn.ssl) {
    // Sends the TLS close notification before freeing the session.
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  std::lock_guard guard(mutex_);
  // The fd leaves clients_ under the lock before it is closed, so stop() never shuts down a later
  // socket that reused the number.
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace zorva::testsupport
