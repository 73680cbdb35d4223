#!/usr/bin/env bash
# Builds the benchmarks in release mode in build-bench/, runs them one after another,
# measures vantik-cli against a real vantik-server on 127.0.0.1, and prints one table of
# Vantik figures beside their baselines from this run. The table also goes, with the date
# and a machine line, to docs/benchmarks.md. About five minutes on two cores, plus the
# first build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=build-bench
results=$build/results
benchmarks=(adpcm_bench transport_bench jpeg_frame_bench about_frame_bench connection_bench
            server_bench recording_bench)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTIK_BUILD_TESTS=OFF \
      -DVANTIK_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${benchmarks[@]}" bridge_bench vantik-cli vantik-server \
    vantik-bridge

rm -rf "$results"
mkdir -p "$results"
export VANTIK_BIN_DIR=$PWD/$build/bin
status=0
for bench in "${benchmarks[@]}"; do
    name=${bench%_bench}
    echo "== $bench" >&2
    # Each program's own summary goes to its log. The JPEG benchmark's standard error
    # carries one timing line per decoded frame, which goes to /dev/null as on a desktop
    # with nobody reading it, so a log file's writes do not weigh on its figures.
    errors=$results/$name.log
    [ "$bench" = jpeg_frame_bench ] && errors=/dev/null
    if ! "$build/bin/$bench" --benchmark_out="$results/$name.json" \
            --benchmark_out_format=json >"$results/$name.log" 2>>"$errors"; then
        echo "$bench failed; see $results/$name.log" >&2
        status=1
    fi
done
echo "== vantik-cli memory and idle connection" >&2
if ! python3 scripts/bench_client.py "$build/bin" "$results/client.json" \
        2>"$results/client.log"; then
    echo "vantik-cli measurements failed; see $results/client.log" >&2
    status=1
fi

echo "== vantik-cli against hostile servers" >&2
if ! python3 scripts/bench_hostile.py "$build/bin" "$results/hostile.json" \
        2>"$results/hostile.log"; then
    echo "hostile server measurements failed; see $results/hostile.log" >&2
    status=1
fi

echo "== vantik-server under siege" >&2
if ! python3 scripts/siege.py --server "$build/bin/vantik-server" --seconds 30 \
        --json "$results/siege.json" >"$results/siege.log" 2>&1; then
    echo "the siege failed; see $results/siege.log" >&2
    status=1
fi

echo "== vantik-bridge with 1, 8 and 32 viewers" >&2
if ! "$build/bin/bridge_bench" "$results/bridge.json" >"$results/bridge.log" 2>&1; then
    echo "bridge_bench failed; see $results/bridge.log" >&2
    status=1
fi

# The desktop client needs Qt and the test helpers: a build of its own. The table's
# figures come from the file it writes; its own verdicts do not decide here.
echo "== the desktop client against hostile servers" >&2
gui_build=build-bench-gui
cmake -S . -B "$gui_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$gui_build" -j"$(nproc)" --target gui_hostile_desktop_test driven_vantik
VANTIK_BIN_DIR=$PWD/$gui_build/bin VANTIK_DESKTOP_FIGURES=$results/desktop.json \
    "$gui_build/bin/gui_hostile_desktop_test" >"$results/desktop.log" 2>&1 || true

echo "== vantik-bridge's browser client in headless Chromium" >&2
if ! /usr/bin/python3 scripts/bench_web.py "$build/bin" "$results/web.json" \
        >"$results/web.log" 2>&1; then
    echo "the browser client measurements failed; see $results/web.log" >&2
    status=1
fi

python3 scripts/bench_table.py "$results" "$build" docs/benchmarks.md || status=1
exit $status
