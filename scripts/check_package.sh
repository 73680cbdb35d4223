#!/usr/bin/env bash
# Installs the package on a fresh, minimal Debian 12 tree (debootstrap, run as root) with
# apt-get, the way a user would, then checks that the programs start and the files landed.
#   scripts/check_package.sh [DEB] [ROOT]
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(ls build-release/vantik_*.deb | head -n 1)}
root=${2:-/var/tmp/vantik-debroot}

if [ ! -x "$root/usr/bin/apt-get" ]; then
    apt-get install -y debootstrap >/dev/null
    debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi
cp "$deb" "$root/tmp/vantik.deb"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount --bind /proc "$root/proc"
trap 'umount "$root/proc"' EXIT

chroot "$root" /bin/sh -ec '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq /tmp/vantik.deb
    vantik-server --help >/dev/null
    vantik-cli --help >/dev/null
    vantik-bridge --help >/dev/null
    test -x /usr/bin/vantik
    test -f /usr/share/applications/org.vantik.Vantik.desktop
    test -f /usr/share/metainfo/org.vantik.Vantik.metainfo.xml
    test -f /usr/share/icons/hicolor/scalable/apps/org.vantik.Vantik.svg
    test -f /usr/lib/systemd/system/vantik-server.service
    test -f /usr/lib/systemd/system/vantik-bridge.service
    test "$(stat -c %a /etc/vantik/server-password)" = 640
    # The password file as the package makes it (root:vantik 0640) is safe for the
    # server run as vantik: no warning.
    if timeout 2 runuser -u vantik -- vantik-server --listen 127.0.0.1:0 \
            --password-file /etc/vantik/server-password --video test --audio-in none \
            --audio-out null 2>&1 | grep warning; then
        exit 1
    fi
    getent passwd vantik >/dev/null
    getent passwd vantik-bridge >/dev/null
    test "$(stat -c %a /etc/vantik-bridge)" = 750
    QT_QPA_PLATFORM=offscreen timeout 3 vantik || test $? = 124
    echo "package installs and runs"
'
