#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vantik need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    zlib1g-dev libjpeg-dev libssl-dev libpng-dev libpixman-1-dev
    portaudio19-dev libasound2-dev libasound2-plugins alsa-utils
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-qpa-plugins
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format clang-14 libclang-rt-14-dev iproute2 iptables
    desktop-file-utils appstream python3
    xvfb xauth fonts-dejavu-core
    libsndfile1-dev libsamplerate0-dev nlohmann-json3-dev libcli11-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-tools libsoup-3.0-dev ffmpeg chromium firefox-esr pulseaudio curl time
    stress-ng
    python3-websockets
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
