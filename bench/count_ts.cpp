// Muxes bench_ts's 10 s clip N times, outside the benchmark library, for an
// instruction counter (bench/callgrind.sh):
//   count_ts [SIDE] N     SIDE is zorv (the default) or libavformat
// It links the wire library and libavformat, not the SDK library. libavformat
// loads libhwy, whose start-up code uses an instruction valgrind does not know;
// callgrind.sh preloads bench/valgrind_hwy_shim.cpp, which stands in for it.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ts_libav.h"
#include "ts_media.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: count_ts [zorv|libavformat] N\n");
    return 2;
  }
  const bool libav = argc == 3 && std::strcmp(argv[1], "libavformat") == 0;
  if (argc == 3 && !libav && std::strcmp(argv[1], "zorv") != 0) {
    std::fprintf(stderr, "count_ts: unknown side %s\n", argv[1]);
    return 2;
  }
  const long n = std::strtol(argv[argc - 1], nullptr, 10);
  if (libav) av_log_set_level(AV_LOG_ERROR);
  tsbench::Bytes sink;
  sink.reserve(8 << 20);
  const auto& frames = tsbench::media();
  size_t total = 0;
  for (long i = 0; i < n; ++i) total += libav ? tsbench::muxLibav(frames, sink) : tsbench::muxOurs(frames, sink);
  std::printf("%ld clips: %zu bytes\n", n, total);
  return 0;
}
