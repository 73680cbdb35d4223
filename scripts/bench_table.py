#!/usr/bin/env python3
"""Turns the benchmark results of one run into one table: each row a Vantik figure beside
its baseline measured in the same run, the ratio Vantik / baseline and the goal.

  bench_table.py RESULTS_DIR BUILD_DIR OUT.md

RESULTS_DIR holds NAME.json from each benchmark program (Google Benchmark JSON) and
client.json from bench_client.py, hostile.json from bench_hostile.py. A missing or broken result shows as a row that says
so. The table goes to standard output, and with the date and a machine line to OUT.md.
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

DISPLAY_SECTION = "## Showing a camera"


class Missing(Exception):
    pass


def load(results, name):
    path = os.path.join(results, name + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        raise Missing("%s: %s" % (path, error))


def runs(data, prefix, aggregate=None):
    """Benchmark entries whose run_name starts with prefix: single runs, or the named
    aggregate (median, mean) of repeated ones."""
    found = []
    for entry in data["benchmarks"]:
        if not entry["run_name"].startswith(prefix) or entry.get("error_occurred"):
            continue
        if aggregate is None and entry["run_type"] == "iteration":
            found.append(entry)
        elif aggregate is not None and entry.get("aggregate_name") == aggregate:
            found.append(entry)
    if not found:
        raise Missing("no result for %s" % prefix)
    return found


def ms(entry, key="cpu_time"):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry[key] * scale


class Row:
    def __init__(self, figure, value, unit, baseline_name, baseline, goal=None, ratio=None):
        self.figure = figure
        self.value = value
        self.unit = unit
        self.baseline_name = baseline_name
        self.baseline = baseline
        self.ratio = ratio if ratio is not None else (value / baseline if baseline else None)
        self.goal = goal  # (text, met) or None


def number(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    if abs(v) >= 1:
        return "%.2f" % v
    return "%.3f" % v


def goal_at_least(text, value, limit):
    return (text, value >= limit)


def goal_at_most(text, value, limit):
    return (text, value <= limit)


def transport_rows(results):
    data = load(results, "transport")
    cases = [
        ("BM_RandomSwitchOff", "random payload, compression off", True),
        ("BM_TextSwitchOff", "text payload, compression off", True),
        ("BM_RandomSwitchOn", "random payload, compression on (each attempt fails)", False),
        ("BM_TextCompressed", "text payload, compressed", False),
    ]
    rows = []
    for function, label, has_goal in cases:
        median = runs(data, function, "median")[0]
        goal = goal_at_least("ratio >= 0.9", median["ratio"], 0.9) if has_goal else None
        rows.append(Row("transport, 100 KiB messages, " + label, median["framed_MBps"], "MB/s",
                        "raw chunked send/recv", median["raw_MBps"], goal, median["ratio"]))
    return rows


def jpeg_rows(results):
    data = load(results, "jpeg_frame")
    rows = []
    for index, size in ((0, "640x480"), (1, "1920x1080")):
        median = runs(data, "BM_DecodeAgainstBare/%d" % index, "median")[0]
        rows.append(Row("decode_jpeg_frame %s, CPU per frame" % size, median["framed_ms"], "ms",
                        "bare libjpeg", median["bare_ms"],
                        goal_at_most("ratio <= 1.05", median["ratio"], 1.05), median["ratio"]))
    return rows


def adpcm_rows(results):
    data = load(results, "adpcm")
    memcpy = runs(data, "BM_MemcpyPcm")[0]["bytes_per_second"] / 1e6
    rows = []
    for op in ("Encode", "Decode"):
        for channels, label in ((1, "mono"), (2, "stereo")):
            rate = runs(data, "BM_Adpcm%s/%d" % (op, channels))[0]["bytes_per_second"] / 1e6
            goal = None
            if op == "Decode" and channels == 1:
                goal = goal_at_least(">= 400 MB/s", rate, 400)
            rows.append(Row("ADPCM %s, %s (MB of PCM per s)" % (op.lower(), label), rate, "MB/s",
                            "memcpy of the PCM", memcpy, goal))
    return rows


def engine_rows(results):
    data = load(results, "connection")
    fps = runs(data, "BM_FramesPerSecond")[0]
    latency = runs(data, "BM_SendToNotifyLatency")[0]
    return [
        Row("engine frames/s, 640x480 from a loopback server, early-waking wait",
            fps["engine_fps"], "fps", "fixed 50 ms sleep", fps["fixed_sleep_fps"]),
        Row("engine frames/s, early-waking wait", fps["engine_fps"], "fps",
            "decoding the same frame in a loop", fps["decode_only_fps"]),
        Row("engine frame latency, send to notify, mean", latency["wake_mean_ms"], "ms",
            "fixed 50 ms sleep", latency["sleep_mean_ms"]),
        Row("engine frame latency, send to notify, 99th percentile", latency["wake_p99_ms"],
            "ms", "fixed 50 ms sleep", latency["sleep_p99_ms"]),
    ]


def server_rows(results):
    data = load(results, "server")
    encode = ms(runs(data, "BM_EncodeOneFrame")[0])
    rows = []
    for clients in (1, 4, 16):
        entry = runs(data, "BM_ServeTestPattern/%d/" % clients)[0]
        total = entry["fps_per_client"] * clients
        rows.append(Row("server, %d client%s: delivered frames/s (all clients)" %
                        (clients, "" if clients == 1 else "s"), total, "fps",
                        "30 pictures/s x %d" % clients, 30.0 * clients))
        rows.append(Row("server, %d client%s: processor time per delivered frame" %
                        (clients, "" if clients == 1 else "s"), entry["server_cpu_ms_per_frame"],
                        "ms", "one JPEG encode of the picture", encode))
    return rows


def recording_rows(results):
    data = load(results, "recording")
    rows = []
    for arg, content in ((0, "test pattern"), (1, "test pattern with sensor noise")):
        entry = runs(data, "BM_RecordingCost/%d/" % arg)[0]
        recording = entry["recording_cpu_ms_per_frame"]
        showing = entry["showing_cpu_ms_per_frame"]
        rows.append(Row("recording 640x480 %s with sound: processor time per frame" % content,
                        recording, "ms", "only showing (decoding)", showing,
                        goal_at_most("ratio < 1.1", recording / showing, 1.1)))
    return rows


def about_rows(results):
    data = load(results, "about_frame")
    frame = ms(runs(data, "BM_AboutFrame")[0])
    baseline = ms(runs(data, "BM_BaselineFrameFromDefinition")[0])
    return [Row("About frame, CPU", frame, "ms", "frame smoothed from the definition", baseline,
                goal_at_most("< 1 ms", frame, 1.0))]


def client_rows(results):
    data = load(results, "client")
    one = data["one_rss_mib"]
    many = data["parallel_rss_mib"]
    n = data["parallel"]
    percent = data["idle_cpu_percent"]
    return [
        Row("vantik-cli watch, 1 connection: peak resident size", one, "MiB",
            "same, peer never answers", data["silent_peer_rss_mib"]),
        Row("vantik-cli watch, %d connections: peak resident size per process (mean)" % n,
            sum(many) / len(many), "MiB", "1 connection", one),
        Row("vantik-cli watch, %d connections: peak resident size summed" % n, sum(many),
            "MiB", "%d x 1 connection" % n, n * one),
        Row("idle open connection (logged in, no stream): processor use", percent,
            "% of a core", "goal", 1.0, goal_at_most("< 1 %", percent, 1.0)),
    ]


def hostile_rows(results):
    data = load(results, "hostile")
    honest = data["honest"]
    rows = []
    for name, case in data.items():
        if name == "honest":
            continue
        ratio = case["rss_mib"] / honest["rss_mib"]
        rows.append(Row("vantik-cli peak resident size, %s (exit %d after %.1f s)" %
                        (name, case["status"], case["seconds"]), case["rss_mib"], "MiB",
                        "honest server, snapshot", honest["rss_mib"],
                        goal_at_most("within 2x", ratio, 2.0)))
    return rows


def desktop_rows(results):
    data = load(results, "desktop")
    honest = data["honest"]
    honest_rss = honest["peak_rss_kb"] / 1024
    honest_close = honest["close_seconds"] * 1000
    rows = []
    for name, case in data.items():
        if name == "honest":
            continue
        rss = case["peak_rss_kb"] / 1024
        rows.append(Row("vantik (desktop) peak resident size, %s" % name, rss, "MiB",
                        "honest server", honest_rss,
                        goal_at_most("within 2x", rss / honest_rss, 2.0)))
        close = case["close_seconds"] * 1000
        label = "vantik (desktop) close to the link's end, %s" % name
        if close < 0:
            label += " (not closed within 30 s)"
            close = 30000.0
        rows.append(Row(label, close, "ms", "honest server", honest_close,
                        goal_at_most("< 250 ms", close, 250.0)))
    return rows


def close_rows(results):
    close = runs(load(results, "connection"), "BM_CloseWhileTheServerStalls")[0]
    rows = []
    for key, name in (("mid_frame_close_ms", "server stalled half-way through a frame"),
                      ("unread_close_ms", "server no longer reading, the loop's send stuck")):
        rows.append(Row("client window close to connection end, %s" % name, close[key], "ms",
                        "idle link", close["idle_close_ms"],
                        goal_at_most("< 100 ms", close[key], 100.0)))
    video = runs(load(results, "connection"), "BM_VideoCloseWhileTheServerStalls")[0]
    rows.append(Row("video window close to its \"Disc\" at the server, server stalled "
                    "half-way through a frame", video["mid_frame_video_close_ms"], "ms",
                    "idle link", video["idle_video_close_ms"],
                    goal_at_most("< 250 ms", video["mid_frame_video_close_ms"], 250.0)))
    return rows


def siege_rows(results):
    data = load(results, "siege")
    logins = data["logins_s"]
    slowest = max(t if t is not None else float("inf") for t in logins)
    n = data["max_clients"]
    thread_bound = 3 * n + 3  # places, twice the visitors' pool, main, accept, capture
    return [
        Row("siege: real user's login, slowest of %d during the attack" % len(logins), slowest,
            "s", "same login before the attack", data["login_alone_s"],
            goal_at_most("< 1 s", slowest, 1.0)),
        Row("siege: wrong passwords judged per second, all guessers", data["judged_per_s"],
            "/s", "goal", 2.0, goal_at_most("<= 2 /s", data["judged_per_s"], 2.0)),
        Row("siege: 640x480 viewer while %d clients ask 4096x4096 q100 (%d refused)" %
            (data["hogs"], data["hogs_refused"]), data["fps_siege"], "fps",
            "same viewer before the attack", data["fps_alone"],
            goal_at_least("ratio >= 0.9", data["fps_siege"] / data["fps_alone"], 0.9)),
        Row("siege: server peak resident size (VmHWM), --max-clients %d" % n, data["hwm_mib"],
            "MiB", "before the attack", data["hwm_before_mib"]),
        Row("siege: server peak threads, --max-clients %d" % n, data["threads"], "threads",
            "bound 3 x max-clients + 3", thread_bound,
            goal_at_most("<= bound", data["threads"], thread_bound)),
    ]


def bridge_rows(results):
    data = load(results, "bridge")
    upstream = data["upstream_receive_ms"]
    rows = []
    for entry in data["rows"]:
        n = entry["viewers"]
        label = "bridge, %d HTTP MJPEG viewer%s" % (n, "" if n == 1 else "s")
        full_rate = goal_at_least(">= 29 fps", entry["fps_min"], 29.0) if n == 32 else None
        rows.append(Row(label + ": pictures/s of the slowest viewer", entry["fps_min"], "fps",
                        "the camera's 30 pictures/s", 30.0, full_rate))
        rows.append(Row(label + ": processor time per delivered picture",
                        entry["cpu_ms_per_picture"], "ms", "one picture's upstream receive",
                        upstream))
        share = entry["core_share"] * 100
        quarter = goal_at_most("<= 25 %", share, 25.0) if n == 32 else None
        rows.append(Row(label + ": processor use", share, "% of a core", "a quarter of a core",
                        25.0, quarter))
        rows.append(Row(label + ": peak resident size", entry["peak_mib"], "MiB",
                        "before any viewer", data["idle_mib"]))
    return rows


def web_rows(results):
    data = load(results, "web")
    interval = 1000.0 / 30
    rows = []
    for key, label in (("delay_1_tab", "1 tab"), ("delay_8_tabs", "8 tabs")):
        entry = data[key]
        rows.append(Row("bridge, browser client, %s: picture delay p50, arrival to drawing" % label,
                        entry["p50_ms"], "ms", "the camera's picture interval", interval))
        rows.append(Row("bridge, browser client, %s: picture delay p95, arrival to drawing" % label,
                        entry["p95_ms"], "ms", "the camera's picture interval", interval,
                        goal_at_most("< 30 ms", entry["p95_ms"], 30.0)))
    rows.append(Row("bridge, browser client: talk-back delay p95, page to server's file",
                    data["talk"]["p95_ms"], "ms", "p50", data["talk"]["p50_ms"],
                    goal_at_most("< 250 ms", data["talk"]["p95_ms"], 250.0)))
    mjpeg = data["per_mjpeg_viewer"]
    browser = data["per_browser_viewer"]
    rows.append(Row("bridge, processor use per browser viewer (8 tabs / 8)",
                    browser["core_share"] * 100, "% of a core", "per HTTP MJPEG viewer",
                    mjpeg["core_share"] * 100,
                    goal_at_most("<= an MJPEG viewer", browser["core_share"],
                                 mjpeg["core_share"])))
    rows.append(Row("bridge, resident size per browser viewer (8 tabs / 8)",
                    browser["rss_mib"], "MiB", "per HTTP MJPEG viewer", mjpeg["rss_mib"]))
    return rows


SECTIONS = [
    ("transport", transport_rows),
    ("jpeg_frame", jpeg_rows),
    ("adpcm", adpcm_rows),
    ("connection", engine_rows),
    ("server", server_rows),
    ("recording", recording_rows),
    ("about_frame", about_rows),
    ("client", client_rows),
    ("hostile", hostile_rows),
    ("desktop", desktop_rows),
    ("close", close_rows),
    ("siege", siege_rows),
    ("bridge", bridge_rows),
    ("web", web_rows),
]


def table(results):
    lines = ["| figure | Vantik | baseline (same run) | ratio | goal |",
             "|---|---:|---|---:|---|"]
    failed = []
    for name, rows_of in SECTIONS:
        try:
            rows = rows_of(results)
        except (Missing, KeyError, IndexError, ZeroDivisionError) as error:
            failed.append(name)
            lines.append("| %s | did not run | %s | - | - |" % (name, str(error).replace("|", "/")))
            continue
        for row in rows:
            goal = "-"
            if row.goal:
                goal = "%s: %s" % (row.goal[0], "met" if row.goal[1] else "NOT met")
            lines.append("| %s | %s %s | %s: %s %s | %s | %s |" % (
                row.figure, number(row.value), row.unit, row.baseline_name,
                number(row.baseline), row.unit, number(row.ratio), goal))
    return "\n".join(lines), failed


def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def machine_line(build):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        total_kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
    compiler = "c++"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M).group(1)
    except (OSError, AttributeError):
        pass
    return "%s, %d cores, %.1f GiB memory, Linux %s, compiler %s" % (
        cpu, os.cpu_count(), total_kib / 1048576, platform.release(),
        first_line([compiler, "--version"]))


def load_at_start(results):
    """The load averages (1, 5, 15 minutes) when the first benchmark started, or None."""
    try:
        return load(results, "adpcm")["context"]["load_avg"]
    except (Missing, KeyError):
        return None


def run_date(results):
    """When the first benchmark started, else now."""
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        started = datetime.datetime.fromisoformat(load(results, "adpcm")["context"]["date"])
    except (Missing, KeyError, ValueError):
        pass
    return started.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def load_note(load_avg):
    if load_avg is None:
        return "the load during the run is unknown"
    busy = load_avg[0] > 0.5 * os.cpu_count()
    text = "load average %s" % ", ".join("%.2f" % v for v in load_avg)
    if busy:
        return (text + ": the machine was shared with other builds and tests during the run, "
                "so the figures are noisy; ratios of interleaved pairs hold up better than "
                "absolute figures")
    return text + ": the machine was quiet"


NOTES = """\
Ratio is Vantik / baseline. Both sides of every row were measured by the same run of
`./scripts/bench.sh`, most of them interleaved in the same process.

- transport: framed messages through the Vantik transport against the same bytes by
  plain send/recv in 3000-byte chunks over another loopback TCP pair; median of 5
  repetitions. The ratio is the median of the per-repetition ratios, each from one
  interleaved pair, so it can differ from the quotient of the two medians. With
  compression on, every 100 KiB payload pays one zlib compression
  (level 6); random bytes gain nothing from it.
- decode_jpeg_frame: quality-80 camera-like frames; the wrapper and the baseline (libjpeg
  with the same settings into a buffer allocated once) alternate frame by frame, each timed
  in the thread's processor time; ratio of the sums, median of 5 repetitions.
- ADPCM: 1 MiB of PCM a call; the memcpy of the same bytes is the yardstick.
- engine: 640x480 quality-75 frames from a loopback peer through the real connection
  engine. Frames/s while the peer sends without pause; latency from the peer's send to
  the view's notification, frames sent at random moments (150 per side).
- server: a real `vantik-server --video test` (640x480, quality 75, 30 pictures/s) with
  1, 4 and 16 loopback clients for 6 s each; processor time of the server process from
  /proc per frame delivered; baseline is one JPEG encode of the same picture.
- recording: 640x480 quality-75 frames of the server's test pattern (as drawn, about
  7 KiB, and with +-12 levels of sensor noise, about 22 KiB), pre-encoded, at 100 a
  second. Showing is decoding each frame as the engine does; recording adds handing its
  JPEG and 40-ms blocks of received sound to a Recorder, which muxes them into a Matroska
  file on its own threads. Blocks of 300 frames alternate, 4 of each; processor time of
  the whole process (the recorder's threads included, from its start to its finished
  file) per frame.
- bridge: a real `vantik-bridge --camera` in front of a real `vantik-server --video test
  --audio-in none` (640x480, quality 50, 30 pictures/s, about 6 KB a picture) on
  127.0.0.1, with 1, 8 and 32 HTTP MJPEG viewers (plain sockets in the benchmark
  process) for 6 s each after 2 s of warm-up. Processor time of the bridge process (all
  threads, user and system) from /proc per picture delivered to a viewer, and as a share
  of one core; peak resident size (VmHWM) after each step, beside the size before any
  viewer. The baseline is the bridge's own camera code in the benchmark process receiving
  the same stream with no viewer: its processor time per received picture.
- About frame: the animation step against the same frame smoothed straight from the
  weights, both CPU time.
- memory: peak resident size (VmHWM, read from /proc while it runs) of
  `vantik-cli watch --seconds {watch}` streaming from a real `vantik-server --video test`
  on 127.0.0.1 with a generated password file. The baseline is the same command
  connected to a loopback listener that never answers: no login, no frames.
  vantik-cli opens one connection per process, so "{n} connections" is {n} processes
  started at once; the table gives the mean per process and the sum.
- hostile servers: `scripts/bench_hostile.py` plays each server on 127.0.0.1 (framing
  byte for byte) for one run of vantik-cli (login time limit 3 s) and takes the
  program's peak resident size from wait4 through GNU time. The baseline is a snapshot
  of a 640x480 frame from an honest server played the same way; the goal is within 2x.
- desktop: `gui_hostile_desktop_test` (release build in `build-bench-gui/`) runs the
  desktop client as `vantik` runs it (`driven_vantik`: run_desktop_client on Qt's
  offscreen platform, its sound device a file through ALSA) against the scripted server
  of the tests on 127.0.0.1: 3000 "Err " texts, an honest 9000 x 9000 JPEG, a 1280 x 960
  picture, a stall half-way through a frame, a server that never challenges, SIGTERM, a
  sound stream of one-second blocks. Peak resident size (VmHWM, read from /proc while it
  runs); close: from the user's close (client window, video window, quitting, SIGTERM)
  to the server seeing the link closed (or, for the video window, its "Disc"). The
  baseline is the same run against an honest server: login, 20 pictures of 64x48, a
  text, then the client window's close.
- close: the connection engine in-process against a loopback server that has logged it
  in; the time from posting the client window's close to the connection's end, with the
  server stalled half-way through a frame, and with the server no longer reading after
  the window's commands filled the link (the close then also drains what was queued
  behind the stuck send); baseline: the same close on an idle link.
- idle connection: one `vantik-cli watch` logged in to that server with no stream (it
  asks for a video device the server does not have): processor time of all its threads
  (/proc/PID/task/TID/schedstat, nanoseconds) over {idle:.0f} s of wall time after the
  login; the goal is under 1 % of a core.
- siege: `scripts/siege.py --seconds 30` against a real `vantik-server --video test`:
  from 127.0.0.2 and up (each socket bound before it connects) 40 idle sockets, 12
  hellos dripped a byte every 2 s and 24 guessers sending wrong passwords, all
  reconnecting whenever dropped, while the real user logs in from 127.0.0.1 every 4 s
  and six logged-in clients ask for 4096x4096 at quality 100 beside a 640x480 viewer.
  Login time from connect to "Gran"; wrong passwords judged from the server's own
  "login denied" lines (folded ones counted); peak memory and threads from
  /proc/PID/status every 0.2 s. The baselines are the same login and the same viewer
  measured just before the attack.
"""


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: bench_table.py RESULTS_DIR BUILD_DIR OUT.md")
    results, build, out_path = sys.argv[1:]
    rows, failed = table(results)
    try:
        client = load(results, "client")
        watch, n, idle = client["watch_seconds"], client["parallel"], client["idle_wall_seconds"]
    except (Missing, KeyError):
        watch, n, idle = 8, 8, 20
    now = run_date(results)
    summary = "\n".join([
        "- Date: " + now,
        "- Machine: " + machine_line(build),
        "- Note: when the benchmarks started, " + load_note(load_at_start(results)) + ".",
        "",
        rows,
    ])
    print(summary)
    # The display figures come from their own commands (a real window, mpv); they are
    # carried over as they stand.
    kept = ""
    if os.path.exists(out_path):
        with open(out_path) as f:
            text = f.read()
        marker = text.find("\n" + DISPLAY_SECTION)
        if marker >= 0:
            kept = text[marker:]
    with open(out_path, "w") as out:
        out.write("# Benchmarks\n\nProduced by `./scripts/bench.sh` (release build in "
                  "`build-bench/`).\n\n")
        out.write(summary)
        out.write("\n\n## How each row is measured\n\n")
        out.write(NOTES.format(watch=watch, n=n, idle=idle))
        out.write(kept)
    if failed:
        print("did not run: " + ", ".join(failed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
