// The ffmpeg peer's ends of the glass-to-glass measurement (bench/figures.sh).
//
//   figures_peer lavfi WIDTH HEIGHT FPS     prints the lavfi graph that makes
//                                           the synthetic camera's pictures
//   figures_peer stamp TIMES.csv < ffmpeg's log
//   figures_peer show WIDTH HEIGHT TIMES.csv < raw gray frames
//
// lavfi lets ffmpeg make the pictures the SDK's "test:" camera makes, in its own
// process: the moving bars and the frame index box, drawn by drawbox filters
// whose cells come from the camera's own drawing (SyntheticCamera::
// drawTestPattern). The graph ends in a metadata filter that logs each frame
// as it is made; stamp reads that log (ffmpeg's stderr) and takes the time of
// each frame's line, so a frame is stamped when it is made, as the camera
// stamps its frames. show plays the screen: it reads decoded frames (their luma
// plane, from the second ffmpeg), takes the time each one is complete and reads
// the frame index back from the picture. stamp and show write "index,t_ns"
// lines (CLOCK_MONOTONIC, the clock the SDK's frame marks use), so both sides
// are measured alike.

#include <zorva/platform/Clock.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using zorva::platform::monotonicNanos;
using zorva::platform::PixelBuffer;
using zorva::platform::SyntheticCamera;

bool readAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the camera puts its frame index box, and the cells of its digits (as
// SyntheticCamera draws them: cells of k pixels, 10 digits of 5 x 7 cells, one
// cell apart, in a black box one cell in from the top left).
constexpr int kDigits = 10, kGlyphWidth = 5, kGlyphHeight = 7;
size_t cellSize(size_t width, size_t height) { return std::max<size_t>(1, std::min(width / 128, height / 72)); }

bool bright(const PixelBuffer& b, size_t x, size_t y) {
  const uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return p[0] > 160 && p[1] > 160 && p[2] > 160;
}

// The graph of a lavfi source making what drawTestPattern draws for frame n.
// The digits' cells are read off the camera's own pictures (one with every
// digit 0, 1, ... 9); the graph is checked against the camera's pictures by
// the reader on the far end (show counts the pictures it cannot read).
int lavfi(size_t width, size_t height, int fps) {
  auto picture = PixelBuffer::allocate(width, height);
  auto next = PixelBuffer::allocate(width, height);
  if (!picture || !next) return 1;
  // How far the bars move from one frame to the next (bottom row, below the box).
  SyntheticCamera::drawTestPattern(*picture, 0);
  SyntheticCamera::drawTestPattern(*next, 1);
  const uint8_t* row0 = picture->baseAddress() + (height - 1) * picture->bytesPerRow();
  const uint8_t* row1 = next->baseAddress() + (height - 1) * next->bytesPerRow();
  size_t step = 0;
  for (; step < width; ++step) {
    bool same = true;
    for (size_t x = 0; x < width && same; ++x)
      same = std::memcmp(row1 + x * 4, row0 + ((x + step) % width) * 4, 4) == 0;
    if (same) break;
  }
  const size_t k = cellSize(width, height);
  std::string graph = "pal75bars=s=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":r=" + std::to_string(fps) +
                      // the camera's first bar is the others' grey, not white
                      ",drawbox=x=0:y=0:w=" + std::to_string(width / 8) + ":h=" + std::to_string(height) +
                      ":color=0xBFBFBF:t=fill,scroll=horizontal=" + std::to_string(step) + "/" + std::to_string(width) +
                      ",drawbox=x=" + std::to_string(k) + ":y=" + std::to_string(k) +
                      ":w=" + std::to_string((kDigits * (kGlyphWidth + 1) + 1) * k) +
                      ":h=" + std::to_string((kGlyphHeight + 2) * k) + ":color=black:t=fill";
  // Which digits light each cell of a digit's place.
  uint16_t lit[kGlyphHeight][kGlyphWidth] = {};
  for (uint64_t digit = 0; digit < 10; ++digit) {
    SyntheticCamera::drawTestPattern(*picture, digit * 1111111111ULL);
    const size_t x0 = 2 * k, y0 = 2 * k;
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphWidth; ++c) {
        if (bright(*picture, x0 + size_t(c) * k + k / 2, y0 + size_t(r) * k + k / 2))
          lit[r][c] |= uint16_t(1u << digit);
      }
    }
  }
  for (int d = 0; d < kDigits; ++d) {
    std::string place = "mod(floor(n/1";
    for (int z = d + 1; z < kDigits; ++z) place += "0";
    place += "),10)";
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphWidth; ++c) {
        if (lit[r][c] == 0) continue;
        std::string when;
        for (int digit = 0; digit < 10; ++digit) {
          if (lit[r][c] & (1u << digit))
            when += (when.empty() ? "" : "+") + ("eq(" + place + "," + std::to_string(digit) + ")");
        }
        const size_t x = k + (1 + size_t(d) * (kGlyphWidth + 1) + size_t(c)) * k, y = 2 * k + size_t(r) * k;
        graph += ",drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(k) +
                 ":h=" + std::to_string(k) + ":color=white:t=fill";
        if (lit[r][c] != 0x3ff) graph += ":enable='" + when + "'";
      }
    }
  }
  // Each frame logged as it is made, for stamp.
  graph += ",metadata=mode=add:key=made:value=1,metadata=mode=print";
  std::printf("%s\n", graph.c_str());
  return 0;
}

// ffmpeg's log in, every line out again on stdout; each frame's line from the
// metadata filter gives "index,t_ns" in times.
int stamp(FILE* times) {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin)) {
    const int64_t now = monotonicNanos();
    const char* frame = std::strstr(line, "] frame:");
    if (frame && std::strstr(line, "metadata")) {
      std::fprintf(times, "%lld,%" PRId64 "\n", std::atoll(frame + 8), now);
      std::fflush(times);
    } else {
      std::fputs(line, stdout);
    }
  }
  return 0;
}

// Frames of one byte a pixel (the luma plane, gray), as ffmpeg's rawvideo has
// them; read as BGRA pictures with that grey in every channel.
int show(size_t width, size_t height, FILE* times) {
  std::string gray(width * height, '\0');
  auto buffer = PixelBuffer::allocate(width, height);
  if (!buffer) return 1;
  long unread = 0;
  while (readAll(STDIN_FILENO, reinterpret_cast<uint8_t*>(gray.data()), gray.size())) {
    const int64_t now = monotonicNanos();
    for (size_t y = 0; y < height; ++y) {
      uint8_t* to = buffer->baseAddress() + y * buffer->bytesPerRow();
      const auto* from = reinterpret_cast<const uint8_t*>(gray.data()) + y * width;
      for (size_t x = 0; x < width; ++x) std::memset(to + x * 4, from[x], 4);
    }
    if (auto index = SyntheticCamera::readFrameIndex(*buffer)) {
      std::fprintf(times, "%" PRIu64 ",%" PRId64 "\n", *index, now);
    } else {
      ++unread;
    }
  }
  if (unread > 0) std::fprintf(stderr, "figures_peer: %ld pictures without a readable frame index\n", unread);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lavfi" && argc == 5) {
    return lavfi(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if ((mode == "stamp" && argc == 3) || (mode == "show" && argc == 5)) {
    FILE* times = std::fopen(argv[argc - 1], "w");
    if (!times) return 2;
    const int rc = mode == "stamp"
                       ? stamp(times)
                       : show(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), times);
    std::fclose(times);
    return rc;
  }
  std::fprintf(stderr,
               "usage: figures_peer lavfi W H FPS | figures_peer stamp TIMES.csv | figures_peer show W H TIMES.csv\n");
  return 2;
}
