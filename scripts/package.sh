#!/usr/bin/env bash
# Builds Vantik in release mode and makes the Debian package build-release/vantik_*.deb.
# Install it with: sudo apt-get install ./build-release/vantik_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVANTIK_BUILD_TESTS=OFF \
      -DVANTIK_BUILD_BENCHMARKS=OFF
cmake --build build-release -j"$(nproc)"
(cd build-release && cpack -G DEB)
desktop-file-validate packaging/org.vantik.Vantik.desktop
appstreamcli validate --no-net packaging/org.vantik.Vantik.metainfo.xml
ls build-release/vantik_*.deb
