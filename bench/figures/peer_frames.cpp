// The ffmpeg peer's ends of the glass-to-glass measurement (bench/figures.sh).
//
//   figures_peer emit WIDTH HEIGHT FPS FRAMES TIMES.csv > raw BGRA frames
//   figures_peer show WIDTH HEIGHT TIMES.csv            < raw BGRA frames
//
// emit plays the synthetic camera: it draws the test pattern of frame i (the
// same picture the SDK's "test:" camera makes), waits until the frame is due on
// a 1/FPS grid, takes its capture time and writes it to stdout (into ffmpeg).
// show plays the screen: it reads decoded frames from stdin (from the second
// ffmpeg), takes the time each one is complete and reads the frame index back
// from the picture. Both write "index,t_ns" lines (CLOCK_MONOTONIC, the clock
// the SDK's frame marks use), so both sides are measured alike.

#include <zorva/platform/Clock.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/SyntheticCamera.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using zorva::platform::monotonicNanos;
using zorva::platform::PixelBuffer;
using zorva::platform::SyntheticCamera;

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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

// Frames packed tightly (bytesPerRow = width x 4), as ffmpeg's rawvideo has them.
int emit(size_t width, size_t height, int fps, long frames, FILE* times) {
  auto padded = PixelBuffer::allocate(width, height);
  if (!padded) return 1;
  std::string packed(width * height * 4, '\0');
  const int64_t start = monotonicNanos() + 100'000'000;
  for (long i = 0; i < frames; ++i) {
    SyntheticCamera::drawTestPattern(*padded, static_cast<uint64_t>(i));
    for (size_t y = 0; y < height; ++y) {
      std::memcpy(packed.data() + y * width * 4, padded->baseAddress() + y * padded->bytesPerRow(), width * 4);
    }
    const int64_t due = start + i * 1'000'000'000LL / fps;
    const int64_t wait = due - monotonicNanos();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    std::fprintf(times, "%ld,%" PRId64 "\n", i, monotonicNanos());
    if (!writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(packed.data()), packed.size())) return 1;
  }
  return 0;
}

int show(size_t width, size_t height, FILE* times) {
  std::string packed(width * height * 4, '\0');
  auto buffer = PixelBuffer::wrap(reinterpret_cast<uint8_t*>(packed.data()), width, height, width * 4, nullptr);
  if (!buffer) return 1;
  long unread = 0;
  while (readAll(STDIN_FILENO, reinterpret_cast<uint8_t*>(packed.data()), packed.size())) {
    const int64_t now = monotonicNanos();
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
  if (mode == "emit" && argc == 7) {
    FILE* times = std::fopen(argv[6], "w");
    if (!times) return 2;
    const int rc = emit(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]),
                        std::atol(argv[5]), times);
    std::fclose(times);
    return rc;
  }
  if (mode == "show" && argc == 5) {
    FILE* times = std::fopen(argv[4], "w");
    if (!times) return 2;
    const int rc = show(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), times);
    std::fclose(times);
    return rc;
  }
  std::fprintf(stderr, "usage: figures_peer emit W H FPS FRAMES TIMES.csv | figures_peer show W H TIMES.csv\n");
  return 2;
}
