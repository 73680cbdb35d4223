#!/usr/bin/env bash
# Sets up, builds and runs every test: the full build, then the core tests again under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the threaded ones under
# ThreadSanitizer, then a short run of every fuzz target.
#   scripts/test.sh                        every stage, then the fuzz targets
#   scripts/test.sh STAGE [CTEST ARGS...]  one stage (full, asan or tsan): build its tree
#                                          and run its tests, extra arguments going to ctest
#                                          (e.g. -R connection, --repeat until-fail:3)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# Configures and builds the tree of stage $1, then runs the stage's tests with the
# remaining arguments added to ctest's.
run_stage() {
    local stage=$1
    shift
    case "$stage" in
        full)
            cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
            cmake --build build -j"$jobs"
            ctest --test-dir build --output-on-failure -j"$jobs" "$@"
            ;;
        asan)
            cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTIK_SANITIZE=address \
                  -DVANTIK_BUILD_GUI=OFF -DVANTIK_BUILD_BENCHMARKS=OFF
            cmake --build build-asan -j"$jobs"
            ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core "$@"
            ;;
        tsan)
            cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTIK_SANITIZE=thread \
                  -DVANTIK_BUILD_GUI=OFF -DVANTIK_BUILD_BENCHMARKS=OFF
            cmake --build build-tsan -j"$jobs"
            ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads "$@"
            ;;
        *)
            echo "test.sh: unknown stage \"$stage\" (full, asan or tsan)" >&2
            exit 2
            ;;
    esac
}

./scripts/setup.sh

if [ $# -gt 0 ]; then
    run_stage "$@"
    exit
fi

for stage in full asan tsan; do
    run_stage "$stage"
done

# A short run of every fuzz target (clang, libFuzzer, ASan + UBSan).
./scripts/fuzz.sh 20
