#pragma once

// A loopback HTTP server for HLS tests: serves the files of a folder on
// 127.0.0.1 (a port of the system's choosing), one thread per connection, each
// answer closing its connection. Knobs change how it answers:
//   - playlistNotFound: 404 for every .m3u8;
//   - stallAfterSegments(n): playlists list only their first n segments and no
//     end tag, as a live stream whose encoder stopped;
//   - neverAnswer: connections are accepted and read, never answered, until stop;
//   - slowAnswerMs(ms): every answer starts ms after its request, and its body
//     then trickles out in 8 pieces spread over another ms (a slow origin or
//     a congested link).
// useTls() before start() makes it an HTTPS server (url() then says https).
// makeHlsFolder() writes an HLS stream made by the ffmpeg CLI, makeTestCertificates()
// a throwaway CA and a server certificate for 127.0.0.1 with the openssl CLI.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorva::testsupport {

// Writes `seconds` 1 s segments of H.264 (160x120, 25 fps, the frame number
// drawn as a block code, pictures in pixelFormat as ffmpeg names it) and a
// 440 Hz AAC tone to folder/index.m3u8 with ffmpeg. False when ffmpeg fails.
bool makeHlsFolder(const std::string& folder, int seconds = 3, const std::string& pixelFormat = "yuv420p");

// One run of segments of an HLS stream made by makeHlsStream.
struct HlsPart {
  int segments = 2;
  bool video = true;  // 24 fps, the frame number drawn as in makeHlsFolder
  int width = 160;
  int height = 120;
  bool audio = true;  // a 440 Hz AAC tone
  int channels = 2;
  int sampleRate = 44100;
};

// Writes the parts one after another, in segments of 0.5 s (seg000.ts, ...), and
// folder/index.m3u8 listing them all, with an end tag when endList is set (a
// finished stream) and without one otherwise (a live stream that stopped
// growing). False when ffmpeg fails.
bool makeHlsStream(const std::string& folder, const std::vector<HlsPart>& parts, bool endList = true);

// The frame number drawn by makeHlsFolder, read from a decoded BGRA picture;
// -1 for a picture of another size.
int readFrameIndex(const uint8_t* bgra, size_t width, size_t height, size_t bytesPerRow);

// Writes to folder: ca.pem (a throwaway CA), server.pem and server.key (a
// certificate for 127.0.0.1 signed by that CA) and other-ca.pem (a second CA
// that signed nothing here). False when openssl fails.
bool makeTestCertificates(const std::string& folder);

class HlsTestServer {
 public:
  explicit HlsTestServer(std::string folder);
  ~HlsTestServer();
  HlsTestServer(const HlsTestServer&) = delete;
  HlsTestServer& operator=(const HlsTestServer&) = delete;

  // Serve HTTPS with this certificate chain and key (PEM); call before start().
  // False when they cannot be loaded.
  bool useTls(const std::string& certFile, const std::string& keyFile);

  // Listens; false when no socket could be had.
  bool start();
  // Closes the listening socket and every connection, and joins the threads.
  void stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path (https with TLS).
  std::string url(const std::string& path = "index.m3u8") const;

  std::atomic<bool> playlistNotFound{false};
  std::atomic<bool> neverAnswer{false};
  std::atomic<int> stallAfterSegments{-1};
  std::atomic<int> slowAnswerMs{0};
  // Requests received (a client that refused the certificate sends none).
  std::atomic<int> requests{0};

 private:
  void acceptLoop();
  void serve(int fd);
  // Sleeps for ms unless stop() comes first; false when it did.
  bool pause(int ms);

  std::string folder_;
  void* tls_ = nullptr;  // SSL_CTX when serving HTTPS
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> clients_;
};

}  // namespace zorva::testsupport
