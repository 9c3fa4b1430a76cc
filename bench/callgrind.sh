#!/usr/bin/env bash
# Instructions per operation, counted by callgrind: a figure that does not move
# with the machine's load, for judging a change to the AMF0 codec or the
# transport-stream packetizer when the timed benchmarks are too noisy.
#
#   bench/callgrind.sh [BUILD_DIR]           every AMF0 operation and the TS mux
#   bench/callgrind.sh BUILD_DIR amf|ts      one of them
#
# BUILD_DIR is a release build with -DZORVA_BENCH=ON (default: build/bench).
# Each operation runs twice under callgrind, N1 and N2 times; the difference of
# the two totals divided by N2 - N1 leaves out start-up and set-up. AMF0 figures
# are per operation, for ours and for librtmp; the TS figures are per 10 s clip
# of bench_ts's media, for our packetizer and for libavformat's mpegts muxer
# (count_ts runs with bench/valgrind_hwy_shim.cpp preloaded, see count_ts.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
WHAT=${2:-all}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is missing (scripts/setup installs it)" >&2; exit 1; }

# Total instructions of: PROGRAM ARGS...
count() {
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$out"
  rm -f "$out"
}

# Instructions per run of the operation: PROGRAM N1 N2 ARGS... (N appended last).
per_op() {
  local program=$1 n1=$2 n2=$3
  shift 3
  local a b
  a=$(count "$program" "$@" "$n1")
  b=$(count "$program" "$@" "$n2")
  echo $(((b - a) / (n2 - n1)))
}

if [ "$WHAT" = all ] || [ "$WHAT" = amf ]; then
  amf="$BUILD/bench/count_amf"
  printf '%-22s %12s %12s %8s\n' "AMF0 (Ir per op)" zorv librtmp ratio
  for op in build encode decode; do
    for c in connect onMetaData _result; do
      ours=$(per_op "$amf" 200 1200 "$op/$c/zorv")
      theirs=$(per_op "$amf" 200 1200 "$op/$c/librtmp")
      printf '%-22s %12d %12d %8s\n' "$op/$c" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
fi

if [ "$WHAT" = all ] || [ "$WHAT" = ts ]; then
  ts="$BUILD/bench/count_ts"
  shim="$(cd "$BUILD/bench" && pwd)/libvalgrind_hwy_shim.so"
  [ -f "$shim" ] || { echo "callgrind.sh: build the valgrind_hwy_shim target first ($shim)" >&2; exit 1; }
  ours=$(LD_PRELOAD="$shim" per_op "$ts" 2 6 zorv)
  theirs=$(LD_PRELOAD="$shim" per_op "$ts" 2 6 libavformat)
  printf '%-22s %12s %12s %8s\n' "TS mux (Ir per clip)" zorv libavformat ratio
  printf '%-22s %12d %12d %8s\n' "10 s 720p30 clip" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
fi
