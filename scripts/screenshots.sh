#!/usr/bin/env bash
# Renders every window and dialog of the desktop client into docs/screenshots/*.png:
# builds the client, the screenshot tool and vantik-server, then runs the tool, which
# starts its own server on loopback, on Qt's offscreen platform (or, with --xvfb, as
# real windows under Xvfb). Then the bridge's wall, as headless Chromium shows it
# in the bridge's end-to-end test, into docs/screenshots/bridge.png, and its wall and a
# camera page (also at a phone's width) from the browser client's test, bridge-*.png.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vantik vantik-server vantik-screenshots vantik-bridge bridge_test \
    -j"$(nproc)"

out=docs/screenshots
mkdir -p "$out"
if [ "${1:-}" = "--xvfb" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/vantik-screenshots" "$out"
else
    QT_QPA_PLATFORM=offscreen "$build/bin/vantik-screenshots" "$out"
fi
VANTIK_BIN_DIR=$PWD/$build/bin VANTIK_BRIDGE_SCREENSHOT=$PWD/$out/bridge.png \
    "$build/bin/bridge_test" --gtest_filter='*StatusPageRendersInChromium*' >/dev/null
VANTIK_BIN_DIR=$PWD/$build/bin VANTIK_SCREENSHOT_DIR=$PWD/$out \
    /usr/bin/python3 tests/bridge/web_client_test.py >/dev/null
