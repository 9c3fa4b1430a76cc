// Runs one AMF0 operation of bench_amf N times, outside the benchmark library,
// for an instruction counter (bench/callgrind.sh):
//   count_amf OP/CASE/SIDE N     e.g. count_amf decode/onMetaData/zorv 1000
// OP is build, encode or decode; SIDE is zorv or librtmp. It links the wire
// library alone, so it runs under valgrind.

#include <cstdlib>
#include <string>

#include "amf_cases.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: count_amf OP/CASE/SIDE N\n");
    return 2;
  }
  return amfbench::runCount(amfbench::prepareCases(), argv[1], std::strtol(argv[2], nullptr, 10));
}
