#!/usr/bin/env python3
"""What playback and broadcasting cost, beside ffmpeg doing the same job, in one run.

    bench/playback_cost.py BUILD [--before BUILD] [--pairs N] [--seconds S]
                           [--first-trials N] [--players N] [--out DIR]

BUILD is a release build with ZORVA_BENCH=ON (examples/zorva, the test server and
bench/figures_peer); --before names a second build (an older commit) measured in
the same rounds. Not a test: it prints figures and writes them to OUT/cost.txt.

1. Playback, whole process: `zorva play --no-window --audio-out null:` for S
   seconds of a live 1280x720/30 stream at 2000 kbit/s, key frame every second
   (`zorva broadcast`, synthetic camera, tone microphone, through the test
   server), against ffmpeg decoding the same pictures to BGRA at the same pace
   (`ffmpeg -re -i FILE -pix_fmt bgra -f null -`; FILE is the synthetic camera's
   pattern encoded once by libx264 with our encoder's settings). CPU (user +
   system) and peak RSS of each process; the sides run one after the other,
   alternating, N rounds.
2. Broadcasting, peak RSS: `zorva broadcast` (no preview) against ffmpeg encoding
   the same picture size and rate with libx264 and AAC into FLV, for S seconds.
3. First picture: the time from play to the first picture that zorva play
   prints ("first picture N ms after play"), and the time from starting the
   process to it, over --first-trials plays of the live stream. For a build
   that prints no such line (an older one), the process time to the player's
   verbose "firstKeyFrameShown = YES" line.
4. --players players of one stream for S seconds at once: frames each rendered
   and dropped, its last A/V offset, and the CPU they took together; beside
   them as many ffmpeg decoders of the peer file at once (`-re`, to BGRA): the
   pictures each decoded, its speed against the clock (1.00 keeps pace), and
   the CPU they took together. --player-rounds rounds, the two sides
   alternating.

Every figure comes with the load average when it was taken: on a shared machine
the other work moves them.
"""

import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import time

WIDTH, HEIGHT, FPS, BITRATE = 1280, 720, 30, 2000000
# libx264 as our encoder sets it up, for ffmpeg's side.
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main", "-bf", "0", "-g",
        str(FPS), "-b:v", "2000k", "-maxrate", "2000k", "-bufsize", "2000k", "-pix_fmt", "yuv420p"]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_measured(cmd, timeout):
    """Runs cmd to its end; (exit status, CPU seconds, peak RSS in MiB)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


class Build:
    def __init__(self, path):
        self.path = path
        self.zorva = os.path.join(path, "examples", "zorva")
        self.server = os.path.join(path, "tools", "zorv-testserver", "zorv-testserver")
        self.peer = os.path.join(path, "bench", "figures_peer")


class Server:
    def __init__(self, build, out):
        self.log = open(os.path.join(out, "server.log"), "w")
        self.proc = subprocess.Popen([build.server, "--host", "127.0.0.1", "--port", "0"], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(100):
            with open(self.log.name) as f:
                m = re.search(r"port (\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            sys.exit("playback_cost: the test server did not start")

    def stop(self):
        stop(self.proc)


def broadcast_cmd(build, port, stream, seconds):
    return [build.zorva, "broadcast", "--host", "127.0.0.1", "--port", str(port), "--stream", stream, "--camera",
            "test:", "--mic", "test:", "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", str(FPS),
            "--video-bitrate", str(BITRATE), "--seconds", str(seconds)]


def broadcast(build, port, stream, seconds, log):
    return subprocess.Popen(broadcast_cmd(build, port, stream, seconds), stdout=log, stderr=subprocess.STDOUT)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.wait()


def play_cmd(build, port, stream, seconds, verbose=False):
    cmd = [build.zorva, "play", "--host", "127.0.0.1", "--port", str(port), "--stream", stream, "--no-window",
           "--audio-out", "null:", "--seconds", str(seconds)]
    if verbose:
        cmd += ["--log-level", "2"]
    return cmd


def median_range(values, fmt="%.2f"):
    if not values:
        return "-"
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def make_peer_file(build, out, seconds):
    """The synthetic camera's pictures, made by ffmpeg (lavfi) and encoded as our encoder does."""
    path = os.path.join(out, "peer.mp4")
    graph = subprocess.run([build.peer, "lavfi", str(WIDTH), str(HEIGHT), str(FPS)], check=True, text=True,
                           stdout=subprocess.PIPE).stdout.strip()
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph,
                    "-frames:v", str(seconds * FPS)] + X264 + [path], check=True)
    return path


def first_picture(build, port, stream, out, index):
    """(ms from play, ms from the process start) of one play, or None."""
    log = os.path.join(out, "first-%s-%d.log" % (os.path.basename(build.path.rstrip("/")), index))
    started = time.monotonic()
    proc = subprocess.Popen(play_cmd(build, port, stream, 4, verbose=True), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    from_play = from_start = None
    with open(log, "w") as f:
        for line in proc.stdout:
            f.write(line)
            m = re.search(r"first picture (\d+) ms after play", line)
            if m and from_play is None:
                from_play = float(m.group(1))
                from_start = (time.monotonic() - started) * 1000
            if "firstKeyFrameShown = YES" in line and from_start is None:
                from_start = (time.monotonic() - started) * 1000
    proc.wait()
    return from_play, from_start


def alternating(builds, pairs):
    """(round, name, build) for each run: the builds and ffmpeg (build None),
    in reverse order every other round so neither side always goes first."""
    for round_ in range(pairs):
        order = builds + [("ffmpeg", None)]
        for name, build in order[::-1] if round_ % 2 else order:
            yield round_, name, build


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--before")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--first-trials", type=int, default=10)
    parser.add_argument("--players", type=int, default=20)
    parser.add_argument("--player-rounds", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "playback_cost"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    after = Build(args.build)
    builds = [("after", after)] + ([("before", Build(args.before))] if args.before else [])
    report = []

    def say(line):
        print(line, flush=True)
        report.append(line)

    say("playback_cost: %d CPUs, load average %s at the start; the machine is shared with other work" %
        (os.cpu_count(), load()))
    peer_file = make_peer_file(after, args.out, args.seconds)
    server = Server(after, args.out)
    blog = open(os.path.join(args.out, "broadcast.log"), "w")
    try:
        if args.pairs > 0 or args.first_trials > 0:
            total = args.pairs * (len(builds) + 1) * (args.seconds + 8) + args.first_trials * len(builds) * 8 + 60
            caster = broadcast(after, server.port, "cost", total, blog)
            try:
                time.sleep(4)
                if args.pairs > 0:
                    playback(args, builds, server, peer_file, say)
                if args.first_trials > 0:
                    first_pictures(args, builds, server, say)
            finally:
                stop(caster)
        if args.pairs > 0:
            broadcasting(args, builds, server, say)
        if args.players > 0:
            many_players(args, after, server, peer_file, blog, say)
    finally:
        server.stop()
        blog.close()
    with open(os.path.join(args.out, "cost.txt"), "w") as f:
        f.write("\n".join(report) + "\n")


def playback(args, builds, server, peer_file, say):
    """1. Playback: each build's player and ffmpeg's decode, alternating."""
    cpu = {name: [] for name, _ in builds + [("ffmpeg", None)]}
    rss = {name: [] for name in cpu}
    loads = []
    for round_, name, build in alternating(builds, args.pairs):
        loads.append(load())
        if build:
            cmd = play_cmd(build, server.port, "cost", args.seconds)
        else:
            cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", peer_file, "-pix_fmt",
                   "bgra", "-f", "null", "-"]
        status, c, r = run_measured(cmd, args.seconds + 60)
        if status != 0:
            say("  %s exited %d in round %d" % (name, status, round_ + 1))
        cpu[name].append(c)
        rss[name].append(r)
    say("1. playback, %d s of 1280x720/30 at 2000 kbit/s, %d rounds, load %s .. %s" %
        (args.seconds, args.pairs, loads[0], loads[-1]))
    say("   %-8s %-26s %-26s" % ("side", "CPU s, median [range]", "peak RSS MiB"))
    for name in cpu:
        say("   %-8s %-26s %-26s" % (name, median_range(cpu[name]), median_range(rss[name], "%.0f")))
    for name, _ in builds:
        ratios = [a / b for a, b in zip(cpu[name], cpu["ffmpeg"])]
        rratios = [a / b for a, b in zip(rss[name], rss["ffmpeg"])]
        say("   %s / ffmpeg: CPU %s, peak RSS %s" % (name, median_range(ratios), median_range(rratios)))


def first_pictures(args, builds, server, say):
    """3. The first picture of each build's player, alternating."""
    firsts = {name: ([], []) for name, _ in builds}
    loads = []
    for trial in range(args.first_trials):
        for name, build in (builds if trial % 2 == 0 else builds[::-1]):
            loads.append(load())
            from_play, from_start = first_picture(build, server.port, "cost", args.out, trial)
            if from_play is not None:
                firsts[name][0].append(from_play)
            if from_start is not None:
                firsts[name][1].append(from_start)
    say("3. first picture, key frame every 1 s, %d trials, load %s .. %s" % (args.first_trials, loads[0], loads[-1]))
    for name, (from_play, from_start) in firsts.items():
        say("   %-8s from play %s ms (%d trials), from the process start %s ms (%d)" %
            (name, median_range(from_play, "%.0f"), len(from_play), median_range(from_start, "%.0f"),
             len(from_start)))


def broadcasting(args, builds, server, say):
    """2. Broadcasting: each build's broadcaster and ffmpeg's, alternating."""
    brss = {name: [] for name, _ in builds + [("ffmpeg", None)]}
    bcpu = {name: [] for name in brss}
    loads = []
    for round_, name, build in alternating(builds, args.pairs):
        loads.append(load())
        if build:
            cmd = broadcast_cmd(build, server.port, "b%d" % round_, args.seconds)
        else:
            cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "testsrc2=s=%dx%d:r=%d" % (WIDTH, HEIGHT, FPS), "-re", "-f", "lavfi", "-i", "sine=f=440:r=48000",
                   "-t", str(args.seconds)] + X264 + ["-c:a", "aac", "-b:a", "64k", "-f", "flv", "-y", os.devnull]
        status, c, r = run_measured(cmd, args.seconds + 60)
        if status != 0:
            say("  %s exited %d in round %d" % (name, status, round_ + 1))
        bcpu[name].append(c)
        brss[name].append(r)
    say("2. broadcasting without a preview, %d s, %d rounds, load %s .. %s" % (args.seconds, args.pairs, loads[0],
                                                                             loads[-1]))
    for name in brss:
        say("   %-8s CPU %s s, peak RSS %s MiB" % (name, median_range(bcpu[name]), median_range(brss[name], "%.0f")))


def run_together(cmds, logs):
    """Starts every command at once and waits for them all: CPU seconds they took together."""
    procs = []
    try:
        usage_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for cmd, log in zip(cmds, logs):
            out = open(log, "w")
            procs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT), out))
        for proc, _ in procs:
            proc.wait()
        usage_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        for proc, out in procs:
            stop(proc)
            out.close()
    return (usage_after.ru_utime + usage_after.ru_stime) - (usage_before.ru_utime + usage_before.ru_stime)


def many_players(args, build, server, peer_file, blog, say):
    """4. Many players of one stream at once, and as many ffmpeg decoders, alternating."""
    caster = broadcast(build, server.port, "many", args.player_rounds * 2 * (args.seconds + 15) + 20, blog)
    cores = len(os.sched_getaffinity(0))
    try:
        time.sleep(4)
        for round_ in range(args.player_rounds):
            for side in (("zorva", "ffmpeg") if round_ % 2 == 0 else ("ffmpeg", "zorva")):
                before_load = load()
                if side == "zorva":
                    logs = [os.path.join(args.out, "player-%d-%02d.log" % (round_, i)) for i in range(args.players)]
                    cmds = [play_cmd(build, server.port, "many", args.seconds)] * args.players
                else:
                    logs = [os.path.join(args.out, "peer-%d-%02d.log" % (round_, i)) for i in range(args.players)]
                    cmds = [["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-nostats", "-progress",
                             log + ".progress", "-re", "-i", peer_file, "-t", str(args.seconds), "-pix_fmt", "bgra",
                             "-f", "null", "-"] for log in logs]
                cpu_all = run_together(cmds, logs)
                say("4. round %d, %d %s of one stream at once, %d s, %d CPUs usable, load %s at the start, %s at "
                    "the end" % (round_ + 1, args.players, "players" if side == "zorva" else "ffmpeg decoders",
                                 args.seconds, cores, before_load, load()))
                if side == "zorva":
                    many_players_report(args, logs, cpu_all, say)
                else:
                    many_peers_report(args, logs, cpu_all, say)
    finally:
        stop(caster)


def many_players_report(args, logs, cpu_all, say):
    behind = 0
    rendered_all = []
    for i, path in enumerate(logs):
        with open(path) as f:
            lines = [line for line in f if " rendered " in line]
        m = re.search(r"rendered +(\d+) +dropped +(\d+).*A/V ([+-][\d.]+) s", lines[-1]) if lines else None
        if not m:
            say("   player %d: no status line" % i)
            behind += 1
            continue
        rendered, dropped, av = int(m.group(1)), int(m.group(2)), float(m.group(3))
        rendered_all.append(rendered)
        if abs(av) > 0.5:
            behind += 1
        say("   player %2d: rendered %d, dropped %d, last A/V %+.3f s" % (i, rendered, dropped, av))
    say("   players more than 0.5 s off the sound at the end: %d; rendered %s of %d; CPU of all players "
        "together: %.1f s (%.2f CPUs)" % (behind, median_range(rendered_all, "%.0f"), args.seconds * FPS, cpu_all,
                                         cpu_all / args.seconds))


def many_peers_report(args, logs, cpu_all, say):
    behind = 0
    frames_all = []
    for i, path in enumerate(logs):
        with open(path + ".progress") as f:
            text = f.read()
        frames = re.findall(r"^frame=(\d+)", text, re.M)
        speed = re.findall(r"^speed=\s*([\d.]+)x", text, re.M)
        if not frames or not speed:
            say("   ffmpeg %d: no progress" % i)
            behind += 1
            continue
        frames_all.append(int(frames[-1]))
        if float(speed[-1]) < 0.95:
            behind += 1
        say("   ffmpeg %2d: decoded %s, speed %sx" % (i, frames[-1], speed[-1]))
    say("   ffmpeg decoders below 0.95x speed (their start included): %d; decoded %s of %d; CPU of all decoders "
        "together: %.1f s (%.2f CPUs)" % (behind, median_range(frames_all, "%.0f"), args.seconds * FPS, cpu_all,
                                          cpu_all / args.seconds))


if __name__ == "__main__":
    main()
