#!/usr/bin/env bash
# CPU per 720p30 frame: our H.264 compression session (bench_h264_encode) against
# the ffmpeg command line with the same libx264 settings on the same frames.
#
#   bench/compare_h264.sh [build-dir]     (default build/bench, a -DZORVA_BENCH=ON build)
#
# Settings on both sides: libx264, preset veryfast, tune zerolatency, profile
# main, no B-frames, key frame every 60 frames, 2000 kbit/s average with maxrate
# 2000k and bufsize 2000k, 30 fps, BGRA in, converted to 4:2:0. Goal: within 5%.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/bench}"
bin="$build/bench/bench_h264_encode"
frames_count=${ZORVA_COMPARE_FRAMES:-600}
[ -x "$bin" ] || { echo "no $bin: build with -DZORVA_BENCH=ON" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin" --write-frames="$work/frames.bgra"

# Ours: process CPU time per frame (ms), over at least frames_count frames.
"$bin" --benchmark_filter=BM_H264Encode720p30 --benchmark_min_time=$((frames_count / 30 / 2)) \
  --benchmark_format=json >"$work/ours.json"
ours=$(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
print("%.3f %d %.0f" % (b["cpu_time"] * scale, b["iterations"], b.get("kbps", 0)))' "$work/ours.json")
read -r ours_ms ours_frames ours_kbps <<<"$ours"

# ffmpeg: the same frames looped to the same count; utime+stime from -benchmark.
loops=$(( (ours_frames + 29) / 30 ))
ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt bgra -s 1280x720 -framerate 30 \
  -stream_loop "$loops" -i "$work/frames.bgra" -frames:v "$ours_frames" \
  -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -bf 0 -g 60 \
  -b:v 2000k -maxrate 2000k -bufsize 2000k -pix_fmt yuv420p -color_range tv -colorspace smpte170m \
  -f h264 -y "$work/ffmpeg.h264" 2>"$work/ffmpeg.log"
ff=$(grep -o 'utime=[0-9.]*s stime=[0-9.]*s' "$work/ffmpeg.log" | tail -1 | sed -E 's/utime=([0-9.]+)s stime=([0-9.]+)s/\1 \2/')
read -r ff_user ff_sys <<<"$ff"
ff_bytes=$(stat -c %s "$work/ffmpeg.h264")
ff_ms=$(python3 -c "print('%.3f' % (($ff_user + $ff_sys) * 1000 / $ours_frames))")
ff_kbps=$(python3 -c "print('%.0f' % ($ff_bytes * 8 * 30 / 1000 / $ours_frames))")

echo "frames:                 $ours_frames (1280x720, 30 fps)"
echo "zorva session CPU/frame: ${ours_ms} ms  (${ours_kbps} kbit/s)"
echo "ffmpeg CLI   CPU/frame: ${ff_ms} ms  (${ff_kbps} kbit/s)"
python3 -c "r = $ours_ms / $ff_ms; print('ratio (zorva/ffmpeg):   %.3f  %s' % (r, 'goal met (at most 5% above ffmpeg)' if r <= 1.05 else 'goal missed (more than 5% above ffmpeg)'))"
