#!/usr/bin/env python3
"""Measures vantik-cli as a process against a real vantik-server on 127.0.0.1.

  bench_client.py BIN_DIR OUT.json

- memory: the peak resident size (VmHWM) of `vantik-cli watch` streaming
  the test pattern with 1 connection, and with 8 connections at once (vantik-cli opens one
  connection per process, so 8 processes); the baseline is the same command connected to
  a listener that never answers (no login, no frames).
- idle: processor use of one logged-in connection with no stream, from the threads'
  /proc/PID/task/TID/schedstat over about 20 s of wall time after the login.
Writes the figures as one JSON object.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

WATCH_SECONDS = 8
IDLE_SECONDS = 20
PARALLEL = 8


def peak_rss_mib(pid):
    """The process's peak resident size so far in MiB (VmHWM), or None once it is gone.
    Read from /proc rather than taken from wait4: ru_maxrss also counts the memory this
    script had when it forked the child, before the exec."""
    try:
        with open("/proc/%d/status" % pid) as status:
            match = re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.MULTILINE)
    except OSError:
        return None
    return int(match.group(1)) / 1024.0 if match else None


def wait_noting_peak(processes, seconds=None):
    """Waits for every process, reading their peak resident size until each ends; with
    seconds, stops the ones still running after that long."""
    peaks = [0.0] * len(processes)
    deadline = time.monotonic() + seconds if seconds is not None else None
    while True:
        if deadline is not None and time.monotonic() > deadline:
            for process in processes:
                if process.poll() is None:
                    process.terminate()
            deadline = None
        running = False
        for i, process in enumerate(processes):
            if process.poll() is not None:
                continue
            running = True
            peak = peak_rss_mib(process.pid)
            if peak is not None:
                peaks[i] = max(peaks[i], peak)
        if not running:
            return peaks
        time.sleep(0.05)


def start_server(bin_dir, password_file):
    server = subprocess.Popen(
        [os.path.join(bin_dir, "vantik-server"), "--listen", "127.0.0.1:0",
         "--password-file", password_file, "--video", "test",
         "--audio-in", "none", "--audio-out", "null", "--max-clients", "64"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    listening = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
    for line in server.stderr:
        match = listening.search(line)
        if match:
            # Keep reading the log so the server never blocks on a full pipe.
            threading.Thread(target=server.stderr.read, daemon=True).start()
            return server, int(match.group(1))
    server.wait()
    raise RuntimeError("vantik-server did not start")


def cli(bin_dir, password_file, port, *command, events=False):
    arguments = [os.path.join(bin_dir, "vantik-cli"), "--password-file", password_file]
    if events:
        arguments += ["--events", "-"]
    arguments += ["127.0.0.1:%d" % port] + list(command)
    return subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def frames_of(output):
    match = re.search(r"^frames: (\d+)", output, re.MULTILINE)
    return int(match.group(1)) if match else 0


def watch_peaks(bin_dir, password_file, port, count):
    """Peak resident sizes (MiB) and frames received of `count` watches run at once."""
    watches = [cli(bin_dir, password_file, port, "watch", "--seconds", str(WATCH_SECONDS))
               for _ in range(count)]
    peaks = wait_noting_peak(watches)
    frames = []
    for watch in watches:
        if watch.returncode != 0:
            raise RuntimeError("vantik-cli watch failed with status %d" % watch.returncode)
        frames.append(frames_of(watch.stdout.read()))
    return peaks, frames


def silent_peer_rss_mib(bin_dir, password_file):
    """Peak resident size of `vantik-cli watch` connected to a listener that accepts and
    never answers: the program with its connection thread, before any login or frame."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        watch = cli(bin_dir, password_file, port, "watch", "--seconds", "30")
        try:
            listener.settimeout(10)
            peer, _ = listener.accept()
            with peer:
                peak = wait_noting_peak([watch], 3.0)[0]
        finally:
            if watch.poll() is None:
                watch.kill()
            watch.communicate()
    return peak


def cpu_seconds(pid):
    """Processor time of every thread of the process: the nanoseconds on a processor
    from each thread's schedstat, finer than the clock ticks of utime + stime."""
    total_ns = 0
    folder = "/proc/%d/task" % pid
    for thread in os.listdir(folder):
        try:
            with open(os.path.join(folder, thread, "schedstat")) as stat:
                total_ns += int(stat.read().split()[0])
        except OSError:
            pass  # the thread ended in between
    return total_ns / 1e9


def idle_cpu_percent(bin_dir, password_file, port):
    """Processor use of one logged-in connection with nothing streaming. The watch asks
    for a video device the server does not have (it has only device 0), so it stays
    logged in with no stream until its time is up."""
    watch = cli(bin_dir, password_file, port, "watch", "--device", "9", "--seconds",
                str(IDLE_SECONDS + 10), events=True)
    for line in watch.stdout:
        if '"logged_in"' in line:
            break
    else:
        watch.wait()
        raise RuntimeError("vantik-cli did not log in")
    time.sleep(1.0)  # device lists and the refused device are answered by then
    cpu_before = cpu_seconds(watch.pid)
    wall_before = time.monotonic()
    time.sleep(IDLE_SECONDS)
    used = cpu_seconds(watch.pid) - cpu_before
    wall = time.monotonic() - wall_before
    watch.stdout.read()
    if watch.wait() != 0:
        raise RuntimeError("idle vantik-cli watch failed with status %d" % watch.returncode)
    return 100.0 * used / wall, used, wall


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench_client.py BIN_DIR OUT.json")
    bin_dir, out_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vantik-bench-") as folder:
        password_file = os.path.join(folder, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("bench-%d\n" % os.getpid())
        silent_peer = silent_peer_rss_mib(bin_dir, password_file)
        server, port = start_server(bin_dir, password_file)
        try:
            one, one_frames = watch_peaks(bin_dir, password_file, port, 1)
            many, many_frames = watch_peaks(bin_dir, password_file, port, PARALLEL)
            idle_percent, idle_cpu_seconds, idle_wall = idle_cpu_percent(
                bin_dir, password_file, port)
        finally:
            server.terminate()
            server.wait()
    figures = {
        "silent_peer_rss_mib": silent_peer,
        "one_rss_mib": one[0],
        "one_frames": one_frames[0],
        "parallel": PARALLEL,
        "parallel_rss_mib": many,
        "parallel_frames": many_frames,
        "watch_seconds": WATCH_SECONDS,
        "idle_cpu_percent": idle_percent,
        "idle_cpu_seconds": idle_cpu_seconds,
        "idle_wall_seconds": idle_wall,
    }
    with open(out_path, "w") as out:
        json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
