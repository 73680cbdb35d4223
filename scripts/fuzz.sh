#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a while.
#   scripts/fuzz.sh            30 seconds a target (what the test command runs)
#   scripts/fuzz.sh 3600       an hour a target, for a long run
#   scripts/fuzz.sh 600 fuzz_csv   one target only
# New inputs found go to build-fuzz/corpus/<target>/; the committed seeds stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
only=${2:-}

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DVANTIK_FUZZ=ON -DVANTIK_BUILD_GUI=OFF -DVANTIK_BUILD_TESTS=OFF \
      -DVANTIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers

status=0
passed=0
failed=0
for target in build-fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    if [ -n "$only" ] && [ "$name" != "$only" ]; then
        continue
    fi
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=""
    echo "== $name: ${seconds}s"
    # Memory limits at what the programs promise: no single allocation above the largest
    # picture or frame payload a peer may cause (256 MB), and a whole process well within
    # 512 MB, so that an amplification is a finding rather than hidden under a loose
    # limit. A small quarantine keeps ASan's own hold on freed blocks out of the count.
    if ! ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}" \
            "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
            -malloc_limit_mb=256 -rss_limit_mb=512 -artifact_prefix="build-fuzz/$name-" \
            "$corpus" $seeds 2>"build-fuzz/$name.log"; then
        echo "FAILED: $name (see build-fuzz/$name.log and build-fuzz/$name-*)"
        tail -40 "build-fuzz/$name.log"
        status=1
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "build-fuzz/$name.log" | tail -3
done
echo "fuzz: $passed passed, $failed failed"
exit $status
