// Muxes bench_ts's 10 s clip N times with our packetizer alone, for an
// instruction counter (bench/callgrind.sh):  count_ts N
// It links the wire library alone: libavformat can't run under valgrind here.

#include <cstdio>
#include <cstdlib>

#include "ts_media.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: count_ts N\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  tsbench::Bytes sink;
  sink.reserve(8 << 20);
  const auto& frames = tsbench::media();
  size_t total = 0;
  for (long i = 0; i < n; ++i) total += tsbench::muxOurs(frames, sink);
  std::printf("%ld clips: %zu bytes\n", n, total);
  return 0;
}
