#!/usr/bin/python3
"""The bridge's browser client, measured in headless Chromium against a real vantik-server
(test pattern 640x480 at 30 pictures a second, quality 50, 440 Hz tone), all on loopback.

- Picture delay: from a picture's arrival at the bridge (stamped in the message) to its
  drawing on the page's canvas, both on this machine's clock; p50 and p95 over 10 s with
  1 tab and with 8 tabs.
- Talk-back delay: the page logs (time, samples sent so far) for each microphone block; a
  thread polls the server's WAV file every 2 ms and logs (time, samples written). The delay
  of sample N is when the file first held N samples minus when the page had sent N.
- Processor time and memory of the bridge (from /proc) over 10 s with one HTTP MJPEG
  viewer, with nine, and with one plus 8 browser tabs: an MJPEG viewer's cost and a
  browser viewer's cost, each an eighth of what 8 of them add, side by side in the same
  run.

Usage: bench_web.py BIN_DIR [OUT.json]. Prints a table; never fails on a figure."""
import asyncio
import json
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "bridge"))
from browser_driver import Browser  # noqa: E402
from web_client_test import Process, heard_files, resident_mib, write_tone  # noqa: E402

WINDOW = 10.0


def cpu_seconds(pid):
    """Processor time of the process's threads, to the nanosecond (/proc/PID/stat counts in
    hundredths of a second, too coarse for a viewer's share over 10 s)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


class MjpegViewer(threading.Thread):
    """Reads a stream.mjpg as fast as it comes and counts the bytes."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
        self.bytes = 0
        self.start()

    def run(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                self.bytes += len(data)
        except OSError:
            return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


async def measure(pid):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    peak = 0.0
    while time.monotonic() - start < WINDOW:
        await asyncio.sleep(0.5)
        peak = max(peak, resident_mib(pid))
    return {"core_share": (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start),
            "rss_mib": peak}


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


async def delays(tabs):
    for tab in tabs:
        await tab.evaluate("vantikCamera.delays.length = 0")
    await asyncio.sleep(WINDOW)
    values = []
    for tab in tabs:
        values += await tab.evaluate("vantikCamera.delays")
    return {"p50_ms": percentile(values, 50), "p95_ms": percentile(values, 95),
            "pictures": len(values)}


def file_samples(path):
    """Samples in the newest file the server wrote for `--audio-out wav:PATH` (one per
    stream)."""
    files = heard_files(path)
    try:
        return max(0, (os.path.getsize(files[-1]) - 44) // 2) if files else 0
    except OSError:
        return 0


async def talk_delay(tab, heard):
    log = []
    stop = threading.Event()

    def poll():
        last = -1
        while not stop.is_set():
            n = file_samples(heard)
            if n != last:
                log.append((time.time() * 1000, n))
                last = n
            time.sleep(0.002)
    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    await tab.evaluate("vantikCamera.talk.log.length = 0; vantikControls.setTalking(true)")
    await tab.wait_for("vantikCamera.talk.state === 'open' && vantikCamera.talk.sentSamples > 0")
    await asyncio.sleep(WINDOW)
    sent = await tab.evaluate("vantikCamera.talk.log")
    await tab.evaluate("vantikControls.setTalking(false)")
    stop.set()
    poller.join()
    # Both counts start with the stream: the page sends nothing before the camera's format
    # is known, and the server starts a new file with each stream.
    values = []
    for when, total in sent:
        for seen, n in log:
            if n >= total:
                values.append(seen - when)
                break
    return {"p50_ms": percentile(values, 50), "p95_ms": percentile(values, 95),
            "blocks": len(values)}


async def run(bin_dir, work):
    write_tone(os.path.join(work, "tone.wav"), seconds=60)
    with open(os.path.join(work, "password"), "w") as f:
        f.write("bench-secret\n")
    os.chmod(os.path.join(work, "password"), 0o600)
    heard = os.path.join(work, "heard.wav")
    server = Process([os.path.join(bin_dir, "vantik-server"), "--listen", "127.0.0.1:0",
                      "--password-file", os.path.join(work, "password"), "--video", "test",
                      "--audio-in", "tone", "--audio-out", "wav:" + heard])
    port = server.port_after("listening on 127.0.0.1:")
    with open(os.path.join(work, "book.csv"), "w") as f:
        f.write("Bench;127.0.0.1;%d;bench-secret;yes;0;50;0;0;2;0\n" % port)
    bridge = Process([os.path.join(bin_dir, "vantik-bridge"), "--talk", "--phonebook",
                      os.path.join(work, "book.csv"), "--http", "127.0.0.1:0", "--rtsp",
                      "127.0.0.1:0"])
    browser = None
    viewers = []
    result = {}
    try:
        http = bridge.port_after("HTTP on 127.0.0.1:")
        pid = bridge.process.pid
        viewers.append(MjpegViewer(http, "/camera/Bench/stream.mjpg"))
        await asyncio.sleep(5)
        result["one_mjpeg"] = await measure(pid)
        more = [MjpegViewer(http, "/camera/Bench/stream.mjpg") for _ in range(8)]
        await asyncio.sleep(2)
        result["nine_mjpeg"] = await measure(pid)
        for viewer in more:
            viewer.close()

        browser = Browser(fake_audio=os.path.join(work, "tone.wav"))
        await browser.start()
        url = "http://127.0.0.1:%d/camera/Bench/" % http
        tabs = [await browser.open_tab(url, 800, 600)]
        await tabs[0].wait_for("window.vantikCamera && vantikCamera.drawn > 30")
        result["delay_1_tab"] = await delays(tabs)
        result["talk"] = await talk_delay(tabs[0], heard)
        for _ in range(7):
            tabs.append(await browser.open_tab(url, 800, 600))
        for tab in tabs:
            await tab.wait_for("window.vantikCamera && vantikCamera.drawn > 30")
        result["delay_8_tabs"] = await delays(tabs)
        result["mjpeg_and_8_tabs"] = await measure(pid)
    finally:
        for viewer in viewers:
            viewer.close()
        if browser:
            await browser.close()
        bridge.stop()
        server.stop()
    one = result["one_mjpeg"]
    result["per_mjpeg_viewer"] = {k: (result["nine_mjpeg"][k] - one[k]) / 8 for k in one}
    result["per_browser_viewer"] = {k: (result["mjpeg_and_8_tabs"][k] - one[k]) / 8 for k in one}
    return result


def main():
    bin_dir = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vantik-webbench-") as work:
        result = asyncio.run(run(bin_dir, work))
    rows = [
        ("picture delay, 1 tab, p50 / p95", "%.1f / %.1f ms" % (
            result["delay_1_tab"]["p50_ms"], result["delay_1_tab"]["p95_ms"])),
        ("picture delay, 8 tabs, p50 / p95", "%.1f / %.1f ms" % (
            result["delay_8_tabs"]["p50_ms"], result["delay_8_tabs"]["p95_ms"])),
        ("talk-back delay, p50 / p95", "%.0f / %.0f ms" % (
            result["talk"]["p50_ms"], result["talk"]["p95_ms"])),
        ("bridge with 1 MJPEG viewer", "%.2f %% of a core, %.1f MiB" % (
            result["one_mjpeg"]["core_share"] * 100, result["one_mjpeg"]["rss_mib"])),
        ("one MJPEG viewer costs (8 more / 8)", "%.2f %% of a core, %.2f MiB" % (
            result["per_mjpeg_viewer"]["core_share"] * 100,
            result["per_mjpeg_viewer"]["rss_mib"])),
        ("one browser viewer costs (8 tabs / 8)", "%.2f %% of a core, %.2f MiB" % (
            result["per_browser_viewer"]["core_share"] * 100,
            result["per_browser_viewer"]["rss_mib"])),
    ]
    for name, value in rows:
        print("%-40s %s" % (name, value))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as out:
            json.dump(result, out, indent=2)


if __name__ == "__main__":
    main()
