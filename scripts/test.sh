#!/usr/bin/env bash
# Sets up, builds and runs every test: the full build, then the core tests again under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the threaded ones under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTIK_SANITIZE=address \
      -DVANTIK_BUILD_GUI=OFF -DVANTIK_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTIK_SANITIZE=thread \
      -DVANTIK_BUILD_GUI=OFF -DVANTIK_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads

# A short run of every fuzz target (clang, libFuzzer, ASan + UBSan).
./scripts/fuzz.sh 20
