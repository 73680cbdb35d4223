#!/usr/bin/env python3
"""Processor time of vantik-cli per frame while it records against while the same
connection only receives the same pictures, in one run: a real vantik-server --video test
(640x480) on 127.0.0.1, and alternately `watch --no-decode --seconds S` (receiving only:
each picture's size read from its header, as record does) and `record --seconds S
--no-audio OUT.mkv`, each process's user + system time (all its threads) divided by the
frames it received. Neither decodes a picture. For comparison also `watch` (decoding
every picture) and `record --audio 1x22` (which receives and paces a sound stream too).

  bench_recording.py BIN_DIR [SECONDS] [ROUNDS]
"""
import os
import re
import resource
import subprocess
import sys
import tempfile


def cpu_of(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    frames = int(re.search(r"^frames: (\d+)$", out, re.M).group(1))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu * 1000.0, frames


def main():
    bin_dir = sys.argv[1]
    seconds = sys.argv[2] if len(sys.argv) > 2 else "8"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as folder:
        secret = os.path.join(folder, "password")
        with open(secret, "w") as f:
            f.write("bench\n")
        os.chmod(secret, 0o600)
        server = subprocess.Popen(
            [os.path.join(bin_dir, "vantik-server"), "--listen", "127.0.0.1:0",
             "--password-file", secret, "--video", "test", "--audio-in", "tone",
             "--audio-out", "null"], stderr=subprocess.PIPE, text=True)
        try:
            port = None
            while port is None:
                match = re.search(r"listening on 127\.0\.0\.1:(\d+)", server.stderr.readline())
                port = match.group(1) if match else None
            client = [os.path.join(bin_dir, "vantik-cli"), "--password-file", secret,
                      "127.0.0.1:" + port]
            out = os.path.join(folder, "bench.mkv")
            kinds = {
                "receive only": ["watch", "--no-decode", "--size", "640x480", "--seconds",
                                 seconds],
                "watch (decoding)": ["watch", "--size", "640x480", "--seconds", seconds],
                "record, no sound": ["record", "--size", "640x480", "--no-audio", "--seconds",
                                     seconds, out],
                "record with sound 1x22": ["record", "--size", "640x480", "--audio", "1x22",
                                           "--seconds", seconds, out],
            }
            totals = {name: [0.0, 0] for name in kinds}
            for _ in range(rounds):
                for name, command in kinds.items():
                    cpu, frames = cpu_of(client + command)
                    totals[name][0] += cpu
                    totals[name][1] += frames
        finally:
            server.terminate()
            server.wait()
    base = totals["receive only"][0] / totals["receive only"][1]
    for name, (cpu, frames) in totals.items():
        per_frame = cpu / frames
        print("%-24s %6d frames  %.3f ms CPU per frame  ratio to receive only %.3f" %
              (name, frames, per_frame, per_frame / base))


if __name__ == "__main__":
    main()
