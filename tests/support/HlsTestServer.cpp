#include "support/HlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorva::testsupport {

bool makeHlsFolder(const std::string& folder, int seconds) {
  std::string cmd = "mkdir -p '" + folder +
                    "' && ffmpeg -hide_banner -loglevel error -y"
                    " -f lavfi -i \"testsrc=size=160x120:rate=25,drawtext=text='%{n}':fontsize=40:x=10:y=10\""
                    " -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                    std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k"
                    " -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod"
                    " -hls_segment_filename '" +
                    folder + "/seg%03d.ts' '" + folder + "/index.m3u8'";
  if (std::system(cmd.c_str()) == 0) return true;
  // Without the drawtext filter (no fonts): the test pattern alone.
  cmd = "mkdir -p '" + folder +
        "' && ffmpeg -hide_banner -loglevel error -y"
        " -f lavfi -i testsrc=size=160x120:rate=25"
        " -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
        std::to_string(seconds) +
        " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k"
        " -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod"
        " -hls_segment_filename '" +
        folder + "/seg%03d.ts' '" + folder + "/index.m3u8'";
  return std::system(cmd.c_str()) == 0;
}

HlsTestServer::HlsTestServer(std::string folder) : folder_(std::move(folder)) {}

HlsTestServer::~HlsTestServer() { stop(); }

bool HlsTestServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HlsTestServer::stop() {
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
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void HlsTestServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(mutex_);
    clients_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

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
  std::string request;
  char buf[2048];
  while (!stopping_.load() && request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  requests.fetch_add(1);
  if (neverAnswer.load()) {
    while (!stopping_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  } else if (request.rfind("GET /", 0) == 0) {
    std::string path = request.substr(5, request.find(' ', 5) - 5);
    path = path.substr(0, path.find('?'));
    bool playlist = path.size() > 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
    std::ifstream file(folder_ + "/" + path, std::ios::binary);
    bool ok = path.find("..") == std::string::npos && path.find('/') == std::string::npos && file &&
              !(playlist && playlistNotFound.load());
    if (!ok) {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (playlist && stallAfterSegments.load() >= 0) body = limitPlaylist(body, stallAfterSegments.load());
      std::string type = playlist ? "application/vnd.apple.mpegurl" : "video/mp2t";
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    }
  }
  std::lock_guard guard(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace zorva::testsupport
