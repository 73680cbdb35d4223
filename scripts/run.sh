#!/usr/bin/env bash
# Sets up, builds and starts Vantik.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

# A local camera server for the demo: the test pattern and a 440 Hz tone, on loopback, with
# a password generated once into a file only the owner can read.
bin=build/bin
password_file=build/demo-server.password
if [ ! -s "$password_file" ]; then
    (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$password_file")
fi
chmod 600 "$password_file"
"$bin/vantik-server" --listen 127.0.0.1:57011 --password-file "$password_file" \
    --video test --audio-in tone &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
sleep 1
if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run.sh: vantik-server did not start (is port 57011 in use?)" >&2
    exit 1
fi

# A phonebook beside the client, seeded with the demo contact (its password saved) when
# there is none yet.
phonebook="$bin/vantik.csv"
if [ ! -e "$phonebook" ]; then
    (umask 077 && printf 'Demo camera;127.0.0.1;57011;%s;yes;0;75;0;0;2;0\n' \
        "$(cat "$password_file")" >"$phonebook")
fi

"$bin/vantik"
