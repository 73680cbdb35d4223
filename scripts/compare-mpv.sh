#!/usr/bin/env bash
# Processor time of showing a camera, side by side with mpv, under one Xvfb: Vantik's
# display path (display_bench --play: the video window fed at 30 frames a second by a
# thread decoding as the connection thread does) against
#   mpv --no-config --vo=x11 --hwdec=no --demuxer-lavf-o=framerate=30
# playing the same JPEG pictures (concatenated into one MJPEG file), at the same picture
# sizes: 640x480 and 1920x1080 pictures at 1:1, 2x and 0.5x. Each figure is the process's
# processor time (all threads, from /proc) over MEASURE_SECONDS (default 6) after a 2-second
# start, as a percentage of one core; the median of 3 runs, the two programs alternating.
# Prints a Markdown table. Skips, saying so, where mpv or Xvfb is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in mpv Xvfb python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "compare-mpv: skipped: $tool is not installed (apt-get install $tool to run it)"
        exit 0
    fi
done

# DISPLAY_BENCH names an already built display_bench; otherwise a release build is made.
bench=${DISPLAY_BENCH:-}
if [ -z "$bench" ]; then
    build=build-display-bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTIK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target display_bench >/dev/null
    bench=$build/bin/display_bench
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 640x480 1920x1080; do
    "$bench" --write-frames "$work/$size" --size "$size" --count 90
    cat "$work/$size"/*.jpg >"$work/$size.mjpeg"
done

python3 - "$bench" "$work" "${MEASURE_SECONDS:-6}" <<'EOF'
import os, statistics, subprocess, sys, time

bench, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
warm_up = 2.0
tick = os.sysconf("SC_CLK_TCK")

read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "4000x2400x24",
                         "-nolisten", "tcp"], pass_fds=[write_end],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_end)
with os.fdopen(read_end) as f:
    display = ":" + f.readline().strip()
env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
note = ""
if int(display[1:]) >= 10:
    note = (f"note: Xvfb took display {display}; mpv treats displays from :10 up as remote "
            "and then draws without shared memory, which costs it more")

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime, all threads

def percent_of_core(command):
    p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(warm_up)
        if p.poll() is not None:
            sys.exit(f"{command[0]} ended early with status {p.returncode}")
        start_cpu, start = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu_seconds(p.pid) - start_cpu, time.monotonic() - start
        if p.poll() is not None:
            sys.exit(f"{command[0]} ended early with status {p.returncode}")
    finally:
        p.terminate()
        p.wait()
    return 100.0 * used / elapsed

rows = []
try:
    for size in ("640x480", "1920x1080"):
        width, height = map(int, size.split("x"))
        for scale, factor in (("1:1", 1.0), ("2x", 2.0), ("0.5x", 0.5)):
            view = f"{int(width * factor)}x{int(height * factor)}"
            vantik = [bench, "--play", f"{work}/{size}", "--view", view]
            mpv = ["mpv", "--no-config", "--vo=x11", "--hwdec=no",
                   "--demuxer-lavf-o=framerate=30", "--loop-file=inf", "--no-terminal",
                   f"--geometry={view}", f"{work}/{size}.mjpeg"]
            ours, theirs = [], []
            for run in range(3):
                pair = [(vantik, ours), (mpv, theirs)]
                for command, figures in (pair if run % 2 == 0 else pair[::-1]):
                    figures.append(percent_of_core(command))
            a, b = statistics.median(ours), statistics.median(theirs)
            rows.append((size, scale, view, a, b))
            print(f"{size} {scale}: vantik {a:.1f} %, mpv {b:.1f} %", file=sys.stderr)
finally:
    xvfb.terminate()
    xvfb.wait()

print(f"Processor time of the whole process, % of one core at 30 frames/s "
      f"(median of 3, alternating; {seconds:g} s each after {warm_up:g} s), "
      f"one Xvfb ({display}, 24 bits)\n")
print("| picture | scale | shown at | Vantik | mpv | Vantik / mpv | goal |")
print("|---|---|---|---:|---:|---:|---|")
for size, scale, view, a, b in rows:
    verdict = "met" if a <= b else "missed"
    print(f"| {size} | {scale} | {view} | {a:.1f} % | {b:.1f} % | {a / b:.2f} | <= mpv: {verdict} |")
if note:
    print("\n" + note)
EOF
