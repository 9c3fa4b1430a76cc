#!/usr/bin/env python3
"""Reads the frame traces of `zorva broadcast --trace` and `zorva play --trace`
(and the ffmpeg peer's capture and display times) and prints the figures.

  stages.py latency BROADCAST.csv PLAY.csv [PEER_SENT.csv PEER_SHOWN.csv]
"""
import csv
import sys
from collections import defaultdict

POINTS = ["captured", "encoder_input", "encoded", "send_start", "sent", "received", "prerolled", "decoding",
          "decoded", "shown"]
STAGES = [  # name, from, to
    ("capture to encoder", "captured", "encoder_input"),
    ("encode", "encoder_input", "encoded"),
    ("send queue", "encoded", "send_start"),
    ("send (write)", "send_start", "sent"),
    ("server relay", "sent", "received"),
    ("receive", "received", "prerolled"),
    ("preroll", "prerolled", "decoding"),
    ("decode", "decoding", "decoded"),
    ("wait for display tick (audio clock)", "decoded", "shown"),
]


def pct(values, p):
    """Nearest-rank percentile; None when empty."""
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(-(-p * len(v) // 1)) - 1))
    return v[k]


def read_trace(path):
    """point -> key -> first time (ns), and point -> key -> value; events as (name, t_ns, value)."""
    times = defaultdict(dict)
    values = defaultdict(dict)
    events = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["kind"] == "event":
                events.append((row["name"], int(row["t_ns"]), int(row["value"])))
                continue
            key = int(row["key_ms"])
            point = row["name"]
            if key not in times[point]:  # the first mark of a frame at a point
                times[point][key] = int(row["t_ns"])
                values[point][key] = int(row["value"])
    return times, values, events


def fmt(v, unit="ms"):
    return "n/a" if v is None else "%.1f %s" % (v, unit)


def latency_report(broadcast_csv, play_csv, peer_sent=None, peer_shown=None, fps=30):
    bt, bv, _ = read_trace(broadcast_csv)
    pt, pv, _ = read_trace(play_csv)
    t = dict(bt)
    t.update(pt)
    out = []
    captured = bt["captured"]
    shown = pt["shown"]
    # Glass to glass: the shown picture's capture time is the camera's own stamp
    # for that frame index (the key ties the two together).
    ours = [(shown[k] - captured[k]) / 1e6 for k in shown if k in captured]
    index_of = bv["captured"]
    indexes = sorted(index_of[k] for k in shown if k in captured)
    out.append("glass-to-glass latency, 1280x720 at 30 fps, through zorv-testserver on loopback")
    out.append("  zorva  (broadcast -> server -> player): %d pictures (frame indexes %s..%s)"
               % (len(ours), indexes[0] if indexes else "-", indexes[-1] if indexes else "-"))
    row = "  %-40s p50 %8s  p90 %8s  p99 %8s"
    out.append(row % ("zorva", fmt(pct(ours, .5)), fmt(pct(ours, .9)), fmt(pct(ours, .99))))
    peer = []
    if peer_sent and peer_shown:
        made = {}
        for line in open(peer_sent):
            i, ns = line.strip().split(",")
            made[int(i)] = int(ns)
        # The peer's schedule: a picture every 1/fps from its first. A picture is
        # due at the start of its period, as the camera stamps its frames; one
        # made later than due counts the delay in its latency, and that delay
        # (the peer's own lag) is reported beside it.
        start = min((ns - i * 1e9 / fps for i, ns in made.items()), default=0)
        due = {i: start + i * 1e9 / fps for i in made}
        lag = [(made[i] - due[i]) / 1e6 for i in made]
        seen = set()
        for line in open(peer_shown):
            i, ns = line.strip().split(",")
            i = int(i)
            if i in due and i not in seen:
                seen.add(i)
                peer.append((int(ns) - due[i]) / 1e6)
        out.append(row % ("ffmpeg -> FLV/TCP -> ffmpeg (%d pictures)" % len(peer), fmt(pct(peer, .5)),
                          fmt(pct(peer, .9)), fmt(pct(peer, .99))))
        out.append("  ffmpeg's own lag behind its schedule (%d pictures made): p50 %s  p90 %s  max %s%s"
                   % (len(lag), fmt(pct(lag, .5)), fmt(pct(lag, .9)), fmt(max(lag) if lag else None),
                      "  -- it fell behind: an overloaded run" if lag and pct(lag, .9) > 1000.0 / fps else ""))
        if ours and peer:
            out.append("  ratio zorva/ffmpeg:                      p50 %8.2f  p90 %8.2f  p99 %8.2f"
                       % (pct(ours, .5) / pct(peer, .5), pct(ours, .9) / pct(peer, .9), pct(ours, .99) / pct(peer, .99)))
    out.append("where the time goes (zorva, per stage, p50 / p90):")
    for name, a, b in STAGES:
        d = [(t[b][k] - t[a][k]) / 1e6 for k in t.get(a, {}) if k in t.get(b, {})]
        out.append("  %-36s %9s / %9s  (%d frames)" % (name, fmt(pct(d, .5)), fmt(pct(d, .9)), len(d)))
    n_captured = len(captured)
    n_encoded = len(bt.get("encoder_input", {}))
    out.append("  frames captured %d, encoded %d, sent %d, received %d, shown %d"
               % (n_captured, n_encoded, len(bt.get("sent", {})), len(pt.get("received", {})), len(shown)))
    # A/V: audio clock minus the time of the picture, at the moment each is shown.
    av = [pv["shown"][k] / 1000.0 for k in shown if pv["shown"][k] != -(2 ** 63)]
    mag = [abs(v) for v in av]
    out.append("A/V sync (audio clock minus shown video time, at each picture shown, %d pictures):" % len(av))
    out.append("  p50 %s  p90 %s  max |offset| %s  (p50 of |offset| %s)"
               % (fmt(pct(av, .5)), fmt(pct(av, .9)), fmt(max(mag) if mag else None), fmt(pct(mag, .5))))
    return out


def shaped_report(trace_csv, link_csv, series_csv, configured_bps, audio_bps, limit_kbps, exit_code):
    bt, bv, events = read_trace(trace_csv)
    link = []
    for line in open(link_csv).read().split()[1:]:
        t_ns, nbytes, limit = map(int, line.split(","))
        link.append((t_ns, nbytes, limit))
    t0 = link[0][0]
    t_limit = next((t for t, _, lim in link if lim), None)
    t_lift = next((t for t, _, lim in link if t_limit and t > t_limit and not lim), None)

    def window_sum(times_values, t, width=1e9):
        return sum(v for tt, v in times_values if t - width < tt <= t)

    encoded = sorted((bt["encoded"][k], bv["encoded"][k]) for k in bt.get("encoded", {}))
    sent = sorted((bt["sent"][k], bv["sent"][k]) for k in bt.get("sent", {}))
    enc_times = [t for t, _ in encoded]
    sent_times = [t for t, _ in sent]
    cap_times = sorted(bt.get("captured", {}).values())
    in_times = sorted(bt.get("encoder_input", {}).values())
    bitrate_events = [(t, v) for name, t, v in events if name == "bitrate"]
    throughput = [(t, v) for name, t, v in events if name == "throughput_kbps"]
    errors = [(t, v) for name, t, v in events if name == "error"]
    pings = [(t, v) for name, t, v in events if name == "ping_ms"]

    import bisect
    rows = []
    t = t0
    end = link[-1][0]
    while t <= end:
        # Link rate over the last second, from the byte counter samples.
        i = bisect.bisect_right([x[0] for x in link], t) - 1
        j = bisect.bisect_left([x[0] for x in link], t - 1e9)
        link_kbps = 0.0
        if i > j:
            link_kbps = (link[i][1] - link[j][1]) * 8 / ((link[i][0] - link[j][0]) / 1e9) / 1000
        limit = link[i][2] if i >= 0 else 0
        enc_bps = next((v for tt, v in reversed(bitrate_events) if tt <= t), configured_bps)
        tp = next((v for tt, v in reversed(throughput) if tt <= t), 0)
        ping = next((v for tt, v in reversed(pings) if tt <= t), -1)
        queue = bisect.bisect_right(enc_times, t) - bisect.bisect_right(sent_times, t)
        skipped = bisect.bisect_right(cap_times, t) - bisect.bisect_right(in_times, t)
        rows.append(((t - t0) / 1e9, limit, link_kbps, enc_bps / 1000, window_sum(encoded, t) * 8 / 1000,
                     window_sum(sent, t) * 8 / 1000, tp, queue, skipped, ping))
        t += 250_000_000
    with open(series_csv, "w") as f:
        f.write("t_s,limit_kbps,link_kbps,encoder_target_kbps,encoded_video_kbps,sent_video_kbps,"
                "sdk_throughput_kbps,send_queue_frames,frames_not_encoded,ping_ms\n")
        for r in rows:
            f.write("%.2f,%d,%.1f,%.1f,%.1f,%.1f,%d,%d,%d,%d\n" % r)

    out = ["bitrate adaptation under a shaped link (1280x720 at 30 fps, video %d kbit/s + audio %d kbit/s configured; "
           "link limited to %d kbit/s)" % (configured_bps // 1000, audio_bps // 1000, limit_kbps)]
    if t_limit is None:
        return out + ["  the limit was never applied"]
    rel = lambda t: (t - t0) / 1e9  # noqa: E731
    out.append("  limit from %.1f s to %.1f s" % (rel(t_limit), rel(t_lift) if t_lift else float("nan")))
    pre = [r[2] for r in rows if rel(t_limit) - 6 < r[0] < rel(t_limit) - 1]
    during = [r[2] for r in rows if rel(t_limit) + 2 < r[0] < (rel(t_lift) if t_lift else 1e9)]
    out.append("  link rate before the limit %.0f kbit/s, during it %.0f kbit/s (mean)"
               % (sum(pre) / max(1, len(pre)), sum(during) / max(1, len(during))))
    first_cut = next(((t, v) for t, v in bitrate_events if t >= t_limit and v < configured_bps), None)
    out.append("  time to the first reduction: %s" % ("%.1f s (to %d kbit/s)" % ((first_cut[0] - t_limit) / 1e9,
                                                                                  first_cut[1] // 1000)
                                                  if first_cut else "none (the encoder kept its bitrate)"))
    # Fits: the video the encoder makes plus the audio, over the last second, within the link.
    fits = next((r[0] for r in rows if r[0] >= rel(t_limit) + 1 and r[0] < (rel(t_lift) if t_lift else 1e9)
                 and r[4] + audio_bps / 1000 <= limit_kbps), None)
    out.append("  time until the rate fits the link: %s" % ("%.1f s" % (fits - rel(t_limit)) if fits is not None
                                                          else "never during the limit"))
    if t_lift:
        restore = next((t for t, v in bitrate_events if t >= t_lift and v >= configured_bps), None)
        if first_cut:
            out.append("  time to recover after the lift (bitrate back to %d kbit/s): %s"
                       % (configured_bps // 1000, "%.1f s" % ((restore - t_lift) / 1e9) if restore else "not within the run"))
        # What the link held back drains after the lift; a ping through the same
        # connection is answered late until it has.
        drained = next((r[0] for r in rows if r[0] >= rel(t_lift) and 0 <= r[9] < 200), None)
        out.append("  time after the lift until a ping round trip is under 200 ms again: %s"
                   % ("%.1f s" % (drained - rel(t_lift)) if drained is not None else "not within the run"))
    max_queue = max((r[7] for r in rows), default=0)
    max_ping = max((r[9] for r in rows), default=-1)
    out.append("  largest ping round trip (server call through the same connection): %d ms" % max_ping)
    out.append("  send queue (frames encoded, not yet written): max %d" % max_queue)
    skipped_before = sum(1 for t in cap_times if t < t_limit) - sum(1 for t in in_times if t < t_limit)
    skipped_total = len(cap_times) - len(in_times)
    pauses = sum(1 for name, _, _ in events if name == "encoder_paused")
    out.append("  frames captured but not encoded: %d (%d of them before the limit); encoder pauses: %d"
               % (skipped_total, skipped_before, pauses))
    out.append("  survived without error: %s (exit %d, %d error events)"
               % ("yes" if exit_code == 0 and not errors else "no", exit_code, len(errors)))
    return out
