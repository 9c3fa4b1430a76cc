#!/usr/bin/env python3
"""The shaped-link run, inside a network namespace of its own (bench/figures.sh
starts it under `unshare -n`): brings the loopback up, starts zorv-testserver,
broadcasts with `zorva broadcast --trace`, and shapes the loopback with tc: free
for PRE seconds, limited to LIMIT kbit/s for HOLD seconds, then free again for
POST seconds. Samples the bytes that passed the loopback every 250 ms.

  shaped_link.py SERVER ZORVA OUTDIR VIDEO_BPS AUDIO_BPS LIMIT_KBPS PRE HOLD POST

Writes OUTDIR/shaped_trace.csv (the broadcaster's trace), OUTDIR/shaped_link.csv
(t_ns, bytes, limit_kbps) and OUTDIR/shaped_broadcast.log.
"""
import json
import os
import re
import subprocess
import sys
import time

server_bin, zorva_bin, out = sys.argv[1:4]
video_bps, audio_bps, limit_kbps = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
pre, hold, post = float(sys.argv[7]), float(sys.argv[8]), float(sys.argv[9])


def tc(*args):
    subprocess.run(["tc", *args], check=True)


def lo_bytes():
    stats = json.loads(subprocess.run(["tc", "-s", "-j", "qdisc", "show", "dev", "lo"], check=True,
                                      capture_output=True, text=True).stdout)
    return sum(q.get("bytes", 0) for q in stats if q.get("root"))


# A link MTU: with the loopback's 64 KiB one no packet fits a small token bucket.
subprocess.run(["ip", "link", "set", "lo", "mtu", "1500", "up"], check=True)
# A token bucket from the start, so that its byte count is there to read; the
# free link is 10 Gbit/s with a deep bucket, the limited one queues at most 500 ms.
FREE = ["rate", "10gbit", "burst", "4mb", "latency", "50ms"]
tc("qdisc", "add", "dev", "lo", "root", "tbf", *FREE)

procs = []
try:
    server_log = open(os.path.join(out, "shaped_server.log"), "w")
    server = subprocess.Popen([server_bin, "--host", "127.0.0.1", "--port", "0", "--no-relay"], stdout=server_log,
                              stderr=subprocess.STDOUT)
    procs.append(server)
    port = None
    for _ in range(100):
        time.sleep(0.05)
        m = re.search(r"port (\d+)", open(os.path.join(out, "shaped_server.log")).read())
        if m:
            port = m.group(1)
            break
    if not port:
        sys.exit("shaped_link: the test server did not start")
    total = pre + hold + post
    broadcast = subprocess.Popen(
        [zorva_bin, "broadcast", "--host", "127.0.0.1", "--port", port, "--stream", "shaped", "--camera", "test:",
         "--mic", "test:", "--width", "1280", "--height", "720", "--fps", "30", "--video-bitrate", str(video_bps),
         "--audio-bitrate", str(audio_bps), "--seconds", str(int(total + 2)), "--trace",
         os.path.join(out, "shaped_trace.csv")],
        stdout=open(os.path.join(out, "shaped_broadcast.log"), "w"), stderr=subprocess.STDOUT)
    procs.append(broadcast)

    # The schedule starts when the broadcast does.
    start = time.monotonic()
    with open(os.path.join(out, "shaped_link.csv"), "w") as f:
        f.write("t_ns,bytes,limit_kbps\n")
        limit = 0
        while broadcast.poll() is None:
            now = time.monotonic() - start
            want = limit_kbps if pre <= now < pre + hold else 0
            if want != limit:
                if want:
                    tc("qdisc", "change", "dev", "lo", "root", "tbf", "rate", "%dkbit" % want, "burst", "16kb",
                       "latency", "500ms")
                else:
                    tc("qdisc", "change", "dev", "lo", "root", "tbf", *FREE)
                limit = want
                f.write("%d,%d,%d\n" % (time.monotonic_ns(), lo_bytes(), limit))
            f.write("%d,%d,%d\n" % (time.monotonic_ns(), lo_bytes(), limit))
            f.flush()
            time.sleep(0.25)
    sys.exit(broadcast.returncode)
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
