// Preloaded into count_ts under valgrind (bench/callgrind.sh), nowhere else.
// libhwy, loaded by libavformat's codec libraries, measures its timer with
// rdtscp while the program starts; valgrind does not know that instruction on
// this CPU and stops the program. This definition takes the place of libhwy's
// (it calls it through its PLT): nothing in the mux reads that timer.
#include <cstdint>

namespace hwy::platform {
__attribute__((visibility("default"))) uint64_t TimerResolution() { return 1; }
}  // namespace hwy::platform
