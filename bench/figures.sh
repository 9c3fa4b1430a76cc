#!/usr/bin/env bash
# The figures a user of a live SDK asks for, measured in one run, each beside a
# peer or a reference where there is one. Not a test: nothing here passes or fails
# on a number; it prints the figures and writes them to OUT/figures.txt.
#
#   bench/figures.sh [--out DIR] [--seconds N] [--shape PRE HOLD POST] [--skip-shaped]
#
# 1. Glass-to-glass latency at 1280x720, 30 fps, 2000 kbit/s: `zorva broadcast`
#    (synthetic camera, tone microphone) -> zorv-testserver on loopback ->
#    `zorva play` (off-screen view, null: sound output), for N seconds (default
#    25, at least 600 pictures). Capture time of a frame (the synthetic camera's
#    frame index, stamped on the monotonic clock) to the time the player hands it
#    to the renderer; p50/p90/p99, and per stage from the SDK's frame marks
#    (zorva/platform/FrameTrace.h). Then the peer, in the same run and measured
#    the same way: the ffmpeg command line makes the same pictures in its own
#    process (lavfi; bench/figures/peer_frames.cpp gives the graph) with a tone
#    beside them, as the broadcast carries sound, stamps each picture as it is
#    made, encodes with libx264 at our encoder's settings (veryfast, zerolatency,
#    main, no B-frames, a key frame every second, 2000k with maxrate/bufsize
#    2000k) and AAC, and sends FLV over TCP loopback to a second ffmpeg
#    (low_delay, minimal probing), whose pictures peer_frames.cpp reads the frame
#    index back from. Latency counts from the time a picture was due (the
#    camera's frames are stamped at the start of their period); the peer's own
#    lag behind that schedule is given too, so a run where it fell behind shows
#    as such. Ratio zorva/ffmpeg.
# 2. A/V sync from the same run: the player's audio clock minus the time of the
#    picture, at every picture shown.
# 3. Bitrate adaptation under a shaped link: the broadcast and the server in a
#    network namespace of their own (unshare -n), loopback MTU 1500, a tc token
#    bucket limiting it to half of the configured bitrate (video 250 kbit/s +
#    audio 64 kbit/s, a rate the synthetic pattern fills at 720p) for HOLD
#    seconds after PRE free seconds, then POST free seconds (default 15 30 30).
#    Series as CSV and a PNG plot (gnuplot) in OUT.
#
# Needs root or unprivileged user namespaces for part 3 (it tries `unshare -n`,
# then `unshare -rn`). Installs gnuplot-nox when missing. OUT defaults to
# build/figures/out.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

OUT=$ROOT/build/figures/out
RUN_SECONDS=25
PRE=15 HOLD=30 POST=30
SHAPED=1
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    --seconds) RUN_SECONDS=$2; shift 2 ;;
    --shape) PRE=$2; HOLD=$3; POST=$4; shift 4 ;;
    --skip-shaped) SHAPED=0; shift ;;
    -h|--help) sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "figures: unknown flag $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/setup
if ! command -v gnuplot >/dev/null; then
  echo "figures: installing gnuplot-nox for the plot"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
fi

BUILD=$ROOT/build/figures
echo "figures: building (release) in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF -DZORVA_BENCH=ON >/dev/null
cmake --build "$BUILD" --target zorv-testserver zorva_host figures_peer -j "$(nproc)" | tail -n 1
SERVER=$BUILD/tools/zorv-testserver/zorv-testserver
ZORVA=$BUILD/examples/zorva
PEER=$BUILD/bench/figures_peer
STAGES=$ROOT/bench/figures/stages.py

rm -rf "$OUT"; mkdir -p "$OUT"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'echo; echo "figures: interrupted"; exit 130' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "figures: load average at the start $(load) on $(nproc) CPUs" | tee "$OUT/context.txt"

# ---- 1 and 2: zorva through the test server ----
echo "figures: zorva broadcast -> zorv-testserver -> zorva play, ${RUN_SECONDS} s at 1280x720/30"
"$SERVER" --host 127.0.0.1 --port 0 >"$OUT/server.log" 2>&1 &
SERVER_PID=$!; PIDS+=($SERVER_PID)
PORT=""
for _ in $(seq 1 50); do
  PORT=$(sed -n -E 's/^zorv-testserver listening on 127\.0\.0\.1 port ([0-9]+).*/\1/p' "$OUT/server.log" | head -n 1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "figures: the test server did not start"; cat "$OUT/server.log"; exit 1; }
"$ZORVA" broadcast --host 127.0.0.1 --port "$PORT" --stream figures --camera test: --mic test: \
  --width 1280 --height 720 --fps 30 --video-bitrate 2000000 --seconds $((RUN_SECONDS + 5)) \
  --trace "$OUT/latency_broadcast.csv" >"$OUT/latency_broadcast.log" 2>&1 &
BROADCAST_PID=$!; PIDS+=($BROADCAST_PID)
sleep 2
"$ZORVA" play --host 127.0.0.1 --port "$PORT" --stream figures --audio-out null: --seconds "$RUN_SECONDS" \
  --latency --trace "$OUT/latency_play.csv" >"$OUT/latency_play.log" 2>&1 || echo "figures: zorva play exited $?"
wait "$BROADCAST_PID" || echo "figures: zorva broadcast exited $?"
kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true

# ---- 1: the ffmpeg peer, the same pictures and sound, measured the same way ----
# ffmpeg makes the camera's pictures in its own process (lavfi, the graph from
# figures_peer) and a tone beside them, as the broadcast has; each picture is
# stamped as it is made. The receiver decodes both and hands the pictures' luma
# to figures_peer, which reads their frame indexes back.
echo "figures: the peer, ffmpeg (lavfi) -> FLV over TCP loopback -> ffmpeg, ${RUN_SECONDS} s at 1280x720/30"
PEER_PORT=$(free_port)
ffmpeg -hide_banner -nostdin -nostats -loglevel error -flags low_delay -probesize 32 -analyzeduration 0 \
  -f flv -listen 1 -i "tcp://127.0.0.1:$PEER_PORT" -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt gray pipe:1 \
  -map 0:a -f null - 2>"$OUT/peer_decoder.log" | "$PEER" show 1280 720 "$OUT/peer_shown.csv" &
RECEIVER_PID=$!; PIDS+=($RECEIVER_PID)
sleep 0.5
PEER_GRAPH=$("$PEER" lavfi 1280 720 30)
# The metadata filter's lines (info) go to figures_peer stamp, the rest of the log to peer_encoder.log.
{ ffmpeg -hide_banner -nostdin -nostats -loglevel info -re -f lavfi -i "$PEER_GRAPH" \
    -re -f lavfi -i "sine=f=440:r=48000" -map 0:v -map 1:a -t "$RUN_SECONDS" \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -bf 0 -g 30 \
    -b:v 2000k -maxrate 2000k -bufsize 2000k -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k \
    -flush_packets 1 -flvflags no_duration_filesize -f flv "tcp://127.0.0.1:$PEER_PORT" 2>&1 >/dev/null ||
    echo "figures: the ffmpeg encoder exited with an error"; } |
  "$PEER" stamp "$OUT/peer_sent.csv" >"$OUT/peer_encoder.log"
grep -q "exited with an error" "$OUT/peer_encoder.log" && echo "figures: the ffmpeg encoder failed (see $OUT/peer_encoder.log)"
wait "$RECEIVER_PID" || true

python3 - "$STAGES" "$OUT" <<'PY' | tee "$OUT/latency.txt"
import sys, os
sys.path.insert(0, os.path.dirname(sys.argv[1]))
from stages import latency_report
out = sys.argv[2]
print("\n".join(latency_report(os.path.join(out, "latency_broadcast.csv"), os.path.join(out, "latency_play.csv"),
                               os.path.join(out, "peer_sent.csv"), os.path.join(out, "peer_shown.csv"))))
PY

# ---- 3: the shaped link ----
if [ "$SHAPED" -eq 1 ]; then
  VIDEO_BPS=250000 AUDIO_BPS=64000
  LIMIT_KBPS=$(( (VIDEO_BPS + AUDIO_BPS) / 2000 ))
  echo "figures: shaped link, free ${PRE} s, ${LIMIT_KBPS} kbit/s for ${HOLD} s, free ${POST} s"
  NS=""
  if unshare -n true 2>/dev/null; then NS="unshare -n"; elif unshare -rn true 2>/dev/null; then NS="unshare -rn"; fi
  if [ -z "$NS" ] || ! command -v tc >/dev/null; then
    echo "figures: no network namespace here (unshare -n and -rn failed) or no tc: shaped link skipped" |
      tee "$OUT/shaped_link.txt"
  else
    shaped_status=0
    $NS python3 "$ROOT/bench/figures/shaped_link.py" "$SERVER" "$ZORVA" "$OUT" "$VIDEO_BPS" "$AUDIO_BPS" \
      "$LIMIT_KBPS" "$PRE" "$HOLD" "$POST" || shaped_status=$?
    python3 - "$STAGES" "$OUT" "$VIDEO_BPS" "$AUDIO_BPS" "$LIMIT_KBPS" "$shaped_status" <<'PY' | tee "$OUT/shaped_link.txt"
import sys, os
sys.path.insert(0, os.path.dirname(sys.argv[1]))
from stages import shaped_report
out = sys.argv[2]
print("\n".join(shaped_report(os.path.join(out, "shaped_trace.csv"), os.path.join(out, "shaped_link.csv"),
                              os.path.join(out, "shaped_link_series.csv"), int(sys.argv[3]), int(sys.argv[4]),
                              int(sys.argv[5]), int(sys.argv[6]))))
PY
    gnuplot -e "series='$OUT/shaped_link_series.csv'; out='$OUT/shaped_link.png'; ymax=$(( (VIDEO_BPS + AUDIO_BPS) * 3 / 1000 ))" "$ROOT/bench/figures/shaped_link.gp"
    echo "  series: $OUT/shaped_link_series.csv, plot: $OUT/shaped_link.png"
  fi
fi

echo "figures: load average at the end $(load)" | tee -a "$OUT/context.txt"
cat "$OUT/context.txt" "$OUT/latency.txt" "$OUT/shaped_link.txt" 2>/dev/null >"$OUT/figures.txt" || true
echo "figures: written to $OUT/figures.txt"
