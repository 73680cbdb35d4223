#!/usr/bin/env python3
"""Lays siege to a real vantik-server on loopback and prints how it holds.

  siege.py [--server BUILD/bin/vantik-server] [--seconds 30] [--max-clients 32]
           [--attack classic|fresh] [--rate 40] [--ipv6] [--json OUT.json]

Starts the server on 127.0.0.1 with a password file of its own and the test pattern, then
from other loopback addresses (each socket bound before it connects):
- 40 idle sockets (4 per address, 127.0.0.2-11) that never say hello; when the server
  drops one, it connects again;
- 12 slow hellos (4 per address, 127.0.0.12-14): one header byte every 2 s, again after
  each drop;
- 24 guessers (2 per address, 127.0.0.20-31) that say hello and send wrong passwords,
  reconnecting whenever the server hangs up or refuses them.
Meanwhile, from 127.0.0.1, the real user logs in every 4 s (fresh connection each time),
a viewer watches 640 x 480 (its rate is measured alone first, then under the siege) and
six clients with the password ask for 4096 x 4096 at quality 100.

Prints: each real login's time, the wrong passwords judged per second (the "Deny"
answers the guessers got, and the busiest second), the server's peak resident memory
(VmHWM) and thread count, the viewer's frames per second alone and under siege, and the
number of log lines the server wrote; with --json, also writes them to a file for
scripts/bench_table.py. Loopback only; stops by itself after --seconds.

--attack fresh instead lays the siege of an attacker with many addresses (with --ipv6,
from 2001:db8::/32 in a network namespace of its own, a /64 each): --rate
connections a second (default 40), each from an address never used before and in a /24
of its own (127.A.B.1), each saying hello and sending a wrong answer at once; one in two
then resets its link, the others wait for the answer. The same figures are taken first
without and then with the attack, in the same run: the known user's login time (median
and worst of 10; the user logged in once before), a first-time user's login time (from
an address never seen), wrong answers judged a second, peak threads and memory, and the
server's log lines a second.
This is a measurement, not a test: it passes or fails nothing.
"""
import argparse
import hashlib
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

MAGIC = 0x566E7432
PASSWORD = "siege password"
RECONNECT_PAUSE = 0.05  # s between a dropped link and the next, per hostile socket


def stop_server(server, stop_sampling, sampler):
    """Ends the server (killed if it takes over 20 s) and the sampling of its figures."""
    server.terminate()
    try:
        server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
    stop_sampling.set()
    sampler.join()


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


CONN, PREV, MEDV = fourcc("Conn"), fourcc("Prev"), fourcc("Medv")
AUTH, AURQ, CHAL, RESP = fourcc("Auth"), fourcc("AuRq"), fourcc("Chal"), fourcc("Resp")
GRAN, DENY = fourcc("Gran"), fourcc("Deny")
VIDS, VCONN, SETQ, STRT, FRAM, BGIN = (fourcc("VidS"), fourcc("Conn"), fourcc("SetQ"),
                                       fourcc("Strt"), fourcc("Fram"), fourcc("Bgin"))
AUX, ERR = fourcc("Aux "), fourcc("Err ")


class Link:
    """One protocol connection: framing, sequence numbers, uncompressed sends."""

    def __init__(self, port, source="127.0.0.1", timeout=5.0, keep_waiting=lambda: False):
        self.keep_waiting = keep_waiting  # asked after each time-out: wait on?
        ipv6 = ":" in source
        self.sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET,
                                  socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("::1" if ipv6 else "127.0.0.1", port))
        self.sent = 0
        self.received = 0

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, class_code, kind_code, payload=b""):
        header = struct.pack(">III", MAGIC, class_code, kind_code)
        header += struct.pack("<III", self.sent, len(payload), 0)
        self.sock.sendall(header + payload)
        self.sent += 1

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            try:
                chunk = self.sock.recv(count - len(data))
            except socket.timeout:
                if self.keep_waiting():
                    continue
                raise
            if not chunk:
                raise ConnectionError("closed by the server")
            data += chunk
        return data

    def receive(self):
        header = self._exactly(24)
        magic, class_code, kind_code = struct.unpack(">III", header[:12])
        _, length, uncompressed = struct.unpack("<III", header[12:])
        if magic != MAGIC:
            raise ConnectionError("bad magic")
        payload = self._exactly(length) if length else b""
        if uncompressed:
            import zlib
            payload = zlib.decompress(payload)
        self.received += 1
        return class_code, kind_code, payload

    def expect(self, class_code, kind_codes):
        while True:
            got_class, got_kind, payload = self.receive()
            if got_class == class_code and got_kind in kind_codes:
                return got_kind, payload

    def hello(self):
        self.send(CONN, PREV)
        self.expect(CONN, (MEDV,))

    def attempt(self, password):
        """One login attempt: GRAN, DENY, or ERR (an "Aux "/"Err " text instead)."""
        self.send(AUTH, AURQ)
        _, challenge = self.expect(AUTH, (CHAL,))
        self.send(AUTH, RESP, hashlib.md5(password.encode() + challenge).digest())
        while True:
            got_class, got_kind, _ = self.receive()
            if got_class == AUTH and got_kind in (GRAN, DENY):
                return got_kind
            if got_class == AUX and got_kind == ERR:
                return ERR


def video_format(width, height):
    return struct.pack("<iIiii", 0, 0x47504A4D, 24, width, height)


class Siege:
    def __init__(self, port, seconds):
        self.port = port
        self.until = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.denials = []  # monotonic times of the "Deny" answers
        self.refused = 0  # guesser connections closed before an answer
        self.reconnects = {"idle": 0, "slow": 0, "guess": 0}

    def running(self):
        return time.monotonic() < self.until

    def idle(self, source):
        while self.running():
            try:
                link = Link(self.port, source, timeout=1.0)
            except OSError:
                time.sleep(0.2)
                continue
            with self.lock:
                self.reconnects["idle"] += 1
            try:
                while self.running():
                    ready, _, _ = select.select([link.sock], [], [], 0.5)
                    if ready and not link.sock.recv(1):
                        break
            except OSError:
                pass
            link.close()
            time.sleep(RECONNECT_PAUSE)

    def slow_hello(self, source):
        header = struct.pack(">III", MAGIC, CONN, PREV) + struct.pack("<III", 0, 0, 0)
        while self.running():
            try:
                link = Link(self.port, source, timeout=1.0)
            except OSError:
                time.sleep(0.2)
                continue
            with self.lock:
                self.reconnects["slow"] += 1
            try:
                for byte in header:
                    link.sock.sendall(bytes([byte]))
                    end = time.monotonic() + 2.0
                    closed = False
                    while self.running() and time.monotonic() < end and not closed:
                        ready, _, _ = select.select([link.sock], [], [], 0.2)
                        closed = bool(ready) and not link.sock.recv(1)
                    if closed or not self.running():
                        break
            except OSError:
                pass
            link.close()
            time.sleep(RECONNECT_PAUSE)

    def guesser(self, source, number):
        guess = 0
        while self.running():
            link = None
            try:
                link = Link(self.port, source, timeout=0.5, keep_waiting=self.running)
                link.hello()
                with self.lock:
                    self.reconnects["guess"] += 1
                while self.running():
                    guess += 1
                    answer = link.attempt("guess %d-%d" % (number, guess))
                    if answer == DENY:
                        with self.lock:
                            self.denials.append(time.monotonic())
                    else:
                        break
            except (OSError, ConnectionError):
                with self.lock:
                    self.refused += 1
                time.sleep(0.05)
            if link:
                link.close()


def real_login(port):
    start = time.monotonic()
    link = Link(port, "127.0.0.1", timeout=20.0)
    try:
        link.hello()
        answer = link.attempt(PASSWORD)
    except (OSError, ConnectionError):
        answer = None
    elapsed = time.monotonic() - start
    link.close()
    return elapsed, answer == GRAN


def note_frames(link, times, stop):
    """Reads the viewer's link until `stop`, noting when each frame came."""
    link.sock.settimeout(0.5)
    while not stop.is_set():
        try:
            got_class, got_kind, _ = link.receive()
        except socket.timeout:
            continue
        except (OSError, ConnectionError):
            return
        if (got_class, got_kind) == (VIDS, FRAM):
            times.append(time.monotonic())


def rate(times, start, end):
    return sum(1 for moment in times if start <= moment < end) / (end - start)


def watcher(port, width, height, quality):
    link = Link(port, "127.0.0.1", timeout=20.0)
    link.hello()
    if link.attempt(PASSWORD) != GRAN:
        raise ConnectionError("login refused")
    link.send(VIDS, VCONN, struct.pack("<i", 0))
    link.send(VIDS, SETQ, struct.pack("<i", quality))
    link.send(VIDS, STRT, video_format(width, height))
    return link


def start_stream_answer(link):
    """"Bgin" or the text of an "Aux "/"Err " answer to a start."""
    while True:
        got_class, got_kind, payload = link.receive()
        if (got_class, got_kind) == (VIDS, BGIN):
            return "Bgin"
        if (got_class, got_kind) == (AUX, ERR):
            return payload.split(b"\0")[0].decode(errors="replace")


def sample(pid, peaks, stop):
    while not stop.is_set():
        try:
            with open("/proc/%d/status" % pid) as status:
                text = status.read()
            peaks["hwm"] = max(peaks["hwm"], int(re.search(r"VmHWM:\s+(\d+)", text).group(1)))
            peaks["threads"] = max(peaks["threads"],
                                   int(re.search(r"Threads:\s+(\d+)", text).group(1)))
        except (OSError, AttributeError):
            pass
        stop.wait(0.2)


def fresh_address(number, ipv6=False):
    """127.A.B.1, or 2001:db8:N::1: an address of its own /24 or /64 for each number."""
    if ipv6:
        return "2001:db8:%x::1" % (1 + number % 65000)
    return "127.%d.%d.1" % (1 + number // 250 % 250, number % 250)


def user_address(ipv6, first_time=0):
    """The user's address; with first_time, one that has never logged in."""
    if ipv6:
        return "2001:db8:fffe::%x" % first_time if first_time else "2001:db8:ffff::1"
    return "127.253.%d.7" % (first_time % 250) if first_time else "127.0.0.1"


def enter_ipv6_namespace():
    """Runs this script again in a network namespace of its own in which all of
    2001:db8::/32 is local, so every attacker's address is a fresh /64."""
    if os.environ.get("VANTIK_SIEGE_NAMESPACE"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-6", "route", "add", "local", "2001:db8::/32", "dev", "lo"],
                       check=True)
        with open("/proc/sys/net/ipv6/ip_nonlocal_bind", "w") as out:
            out.write("1\n")
        return None
    command = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    environment = dict(os.environ, VANTIK_SIEGE_NAMESPACE="1")
    return subprocess.call(command + [sys.executable] + sys.argv, env=environment)


class FreshAttack:
    """Connections from fresh addresses at a steady rate, each sending a wrong answer."""

    def __init__(self, port, rate, ipv6):
        self.port = port
        self.rate = rate
        self.ipv6 = ipv6
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.next = 0
        self.connections = 0
        self.denials = 0
        self.failed = 0
        self.threads = []

    def start(self, workers=96):
        self.started = time.monotonic()
        for _ in range(workers):
            thread = threading.Thread(target=self.work, daemon=True)
            thread.start()
            self.threads.append(thread)

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=15.0)

    def work(self):
        while not self.stop.is_set():
            with self.lock:
                number = self.next
                self.next += 1
            due = self.started + number / self.rate
            wait = due - time.monotonic()
            if wait > 0 and self.stop.wait(wait):
                return
            link = None
            try:
                link = Link(self.port, fresh_address(number, self.ipv6), timeout=3.0)
                link.send(CONN, PREV)
                link.send(AUTH, AURQ)
                link.send(AUTH, RESP, bytes(16))
                with self.lock:
                    self.connections += 1
                if number % 2:
                    link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                         struct.pack("ii", 1, 0))
                else:
                    answer = link.expect(AUTH, (DENY, GRAN))[0]
                    with self.lock:
                        self.denials += answer == DENY
            except (OSError, ConnectionError):
                with self.lock:
                    self.failed += 1
            if link:
                link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                link.close()


def login_from(port, source):
    start = time.monotonic()
    link = None
    try:
        link = Link(port, source, timeout=20.0)
        link.hello()
        answer = link.attempt(PASSWORD)
    except (OSError, ConnectionError):
        answer = None
    if link:
        link.close()
    return time.monotonic() - start, answer == GRAN


def count_lines(path):
    with open(path, "rb") as log:
        return log.read().count(b"\n")


def visitor_counts(path, start_line):
    """The server's own counts after `start_line`, from its summary lines ("visitors in the
    last 10 s: ..."), which its log bound never leaves out."""
    with open(path, errors="replace") as log:
        lines = log.read().splitlines()[start_line:]
    counts = {"judged": 0, "wrong": 0, "gone": 0, "accepted": 0}
    for line in lines:
        found = re.search(r"visitors in the last .*: (\d+) accepted, .* (\d+) answers judged "
                          r"\((\d+) wrong\), (\d+) answers of peers gone", line)
        if found:
            counts["accepted"] += int(found.group(1))
            counts["judged"] += int(found.group(2))
            counts["wrong"] += int(found.group(3))
            counts["gone"] += int(found.group(4))
    return counts


def fresh_phase(port, log_path, peaks, attack_rate, seconds, ipv6):
    """One phase: with attack_rate 0, none. Returns the figures of the phase."""
    peaks["hwm"] = peaks["threads"] = 0
    first_line = count_lines(log_path)
    start = time.monotonic()
    attack = FreshAttack(port, attack_rate, ipv6) if attack_rate else None
    if attack:
        attack.start()
        time.sleep(2.0)  # the pool fills
    known = []
    for _ in range(10):
        known.append(login_from(port, user_address(ipv6)))
        time.sleep(0.2)
    # A first-time user tries again at once after each failure, for up to 20 s.
    first_start = time.monotonic()
    first_tries = 0
    first_time = (0.0, False)
    while not first_time[1] and time.monotonic() - first_start < 20.0:
        first_tries += 1
        first_time = login_from(port, user_address(ipv6, 1 + int(attack_rate)))
    first_total = time.monotonic() - first_start
    remaining = start + seconds - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)
    if attack:
        attack.finish()
    time.sleep(10.5)  # the server's next summary line covers the whole phase
    elapsed = time.monotonic() - start - 10.5
    counts = visitor_counts(log_path, first_line)
    times = sorted(elapsed_s for elapsed_s, granted in known if granted)
    return {
        "known_median_s": times[len(times) // 2] if times else None,
        "known_worst_s": times[-1] if len(times) == len(known) else None,
        "known_granted": len(times),
        "first_time_s": first_total if first_time[1] else None,
        "first_time_tries": first_tries,
        "judged_per_s": counts["judged"] / elapsed,
        "gone_per_s": counts["gone"] / elapsed,
        "wrong_per_s": counts["wrong"] / elapsed,
        "denied_per_s": (attack.denials / elapsed) if attack else 0.0,
        "connections_per_s": (attack.connections / elapsed) if attack else 0.0,
        "threads": peaks["threads"],
        "hwm_mib": peaks["hwm"] / 1024.0,
        "log_lines_per_s": (count_lines(log_path) - first_line) / (elapsed + 10.5),
        "seconds": elapsed,
    }


def start_server(args, workdir, ipv6=False):
    password_path = os.path.join(workdir, "password")
    with open(os.open(password_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write(PASSWORD + "\n")
    log_path = os.path.join(workdir, "server.log")
    state = os.path.join(workdir, "state")
    os.makedirs(state, exist_ok=True)
    with open(log_path, "wb") as log:
        server = subprocess.Popen(
            [args.server, "--listen", "[::]:0" if ipv6 else "127.0.0.1:0",
             "--password-file", password_path,
             "--video", "test", "--audio-in", "none", "--audio-out", "null",
             "--cpu-interval", "0", "--max-clients", str(args.max_clients),
             "--state-dir", state],
            stderr=log)
    for _ in range(500):
        with open(log_path) as log:
            found = re.search(r"listening on (?:127\.0\.0\.1|\[::\]):(\d+)\n", log.read())
        if found:
            return server, int(found.group(1)), log_path
        time.sleep(0.01)
    server.kill()
    raise SystemExit("siege: the server did not start; see " + log_path)


def fresh_main(args):
    if args.ipv6:
        status = enter_ipv6_namespace()
        if status is not None:
            return status
    workdir = tempfile.mkdtemp(prefix="vantik-siege-")
    server, port, log_path = start_server(args, workdir, args.ipv6)
    peaks = {"hwm": 0, "threads": 0}
    stop_sampling = threading.Event()
    sampler = threading.Thread(target=sample, args=(server.pid, peaks, stop_sampling))
    sampler.start()
    try:
        learned = login_from(port, user_address(args.ipv6))  # the user becomes known
        phase_seconds = max(10.0, args.seconds / 2)
        calm = fresh_phase(port, log_path, peaks, 0, phase_seconds, args.ipv6)
        attacked = fresh_phase(port, log_path, peaks, args.rate, phase_seconds, args.ipv6)
    finally:
        stop_server(server, stop_sampling, sampler)

    def seconds(value):
        return "%.3f s" % value if value is not None else "FAILED"

    print("fresh-address attack%s, --max-clients %d, %.0f connections/s asked, %.1f made "
          "(one address and one %s each)" % (" over IPv6" if args.ipv6 else "", args.max_clients,
                                             args.rate, attacked["connections_per_s"],
                                             "/64" if args.ipv6 else "/24"))
    print("user's first login (before both phases): %s" % seconds(learned[0] if learned[1]
                                                                      else None))
    rows = [("known user's login, median of 10", "known_median_s", seconds),
            ("known user's login, worst of 10", "known_worst_s", seconds),
            ("first-time user's login (all tries)", "first_time_s", seconds),
            ("first-time user's tries", "first_time_tries", lambda v: "%d" % v),
            ("answers judged a second (server)", "judged_per_s", lambda v: "%.2f" % v),
            ("  of which wrong", "wrong_per_s", lambda v: "%.2f" % v),
            ("answers of gone peers not judged /s", "gone_per_s", lambda v: "%.2f" % v),
            ("Deny answers a second (attacker)", "denied_per_s", lambda v: "%.2f" % v),
            ("peak threads", "threads", lambda v: "%d" % v),
            ("peak memory (VmHWM)", "hwm_mib", lambda v: "%.1f MiB" % v),
            ("server log lines a second", "log_lines_per_s", lambda v: "%.1f" % v)]
    print("%-38s %14s %14s" % ("", "unattacked", "attacked"))
    for title, key, show in rows:
        print("%-38s %14s %14s" % (title, show(calm[key]), show(attacked[key])))
    print("server log: %s" % log_path)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"attack": "fresh", "ipv6": args.ipv6, "max_clients": args.max_clients,
                       "rate": args.rate,
                       "unattacked": calm, "attacked": attacked}, out, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="build/bin/vantik-server")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--max-clients", type=int, default=32)
    parser.add_argument("--attack", choices=("classic", "fresh"), default="classic")
    parser.add_argument("--rate", type=float, default=40.0)
    parser.add_argument("--ipv6", action="store_true",
                        help="with --attack fresh: from 2001:db8::/32 in a network namespace")
    parser.add_argument("--json")
    args = parser.parse_args()
    args.seconds = max(10.0, min(args.seconds, 300.0))
    if args.attack == "fresh":
        return fresh_main(args)

    workdir = tempfile.mkdtemp(prefix="vantik-siege-")
    password_path = os.path.join(workdir, "password")
    with open(os.open(password_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write(PASSWORD + "\n")
    log_path = os.path.join(workdir, "server.log")
    with open(log_path, "wb") as log:
        server = subprocess.Popen(
            [args.server, "--listen", "127.0.0.1:0", "--password-file", password_path,
             "--video", "test", "--audio-in", "none", "--audio-out", "null",
             "--cpu-interval", "0", "--max-clients", str(args.max_clients)],
            stderr=log)
    port = 0
    for _ in range(500):
        with open(log_path) as log:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)\n", log.read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.01)
    if not port:
        server.kill()
        raise SystemExit("siege: the server did not start; see " + log_path)

    peaks = {"hwm": 0, "threads": 0}
    stop_sampling = threading.Event()
    sampler = threading.Thread(target=sample, args=(server.pid, peaks, stop_sampling))
    sampler.start()
    try:
        alone_login = real_login(port)
        viewer = watcher(port, 640, 480, 75)
        viewer_start = start_stream_answer(viewer)
        frame_times = []
        stop_viewing = threading.Event()
        viewing = threading.Thread(target=note_frames, args=(viewer, frame_times, stop_viewing))
        viewing.start()
        time.sleep(1.0)
        alone_start = time.monotonic()
        time.sleep(4.0)
        alone_fps = rate(frame_times, alone_start, time.monotonic())
        idle_before = peaks["hwm"]

        siege_start = time.monotonic()
        siege = Siege(port, args.seconds)
        threads = []
        for i in range(40):
            threads.append(threading.Thread(target=siege.idle, args=("127.0.0.%d" % (2 + i // 4),)))
        for i in range(12):
            threads.append(
                threading.Thread(target=siege.slow_hello, args=("127.0.0.%d" % (12 + i // 4),)))
        for i in range(24):
            threads.append(
                threading.Thread(target=siege.guesser, args=("127.0.0.%d" % (20 + i // 2), i)))
        for thread in threads:
            thread.daemon = True
            thread.start()

        hogs = []
        hog_answers = []
        time.sleep(2.0)
        for i in range(6):
            try:
                hog = watcher(port, 4096 - 16 * i, 4096, 100)
                hog_answers.append(start_stream_answer(hog))
                hogs.append(hog)
            except (OSError, ConnectionError) as error:
                hog_answers.append("no login: %s" % error)
        hogs_start = time.monotonic()

        logins = []
        while siege.running():
            logins.append(real_login(port))
            time.sleep(min(4.0, max(0.0, siege.until - time.monotonic())))
        siege_fps = rate(frame_times, hogs_start, time.monotonic())
        stop_viewing.set()
        viewing.join()
        for thread in threads:
            thread.join(timeout=15.0)
        siege_seconds = time.monotonic() - siege_start
        for link in hogs + [viewer]:
            link.close()
    finally:
        stop_server(server, stop_sampling, sampler)

    with open(log_path, errors="replace") as log:
        log_text = log.read()
    log_lines = log_text.count("\n")
    # Wrong passwords as the server counts them: its "login denied" lines, folded ones
    # included ("ADDRESS: N more lines in the last S s like: ... login denied ...").
    judged = 0
    for line in log_text.splitlines():
        if "login denied" not in line:
            continue
        folded = re.search(r" (\d+) more lines in the last", line)
        judged += int(folded.group(1)) if folded else 1
    per_second = {}
    for moment in siege.denials:
        per_second[int(moment)] = per_second.get(int(moment), 0) + 1
    print("real user's login alone: %.3f s (%s)" % (alone_login[0],
                                                     "granted" if alone_login[1] else "FAILED"))
    print("real user's logins under siege: " + ", ".join(
        "%.3f s%s" % (elapsed, "" if granted else " FAILED") for elapsed, granted in logins))
    print("siege: %.1f s from the first hostile socket to the last one's end" % siege_seconds)
    print("wrong passwords answered with Deny: %d = %.2f a second (busiest second: %d)" %
          (len(siege.denials), len(siege.denials) / siege_seconds,
           max(per_second.values()) if per_second else 0))
    print("wrong passwords judged (server's log): %d = %.2f a second" %
          (judged, judged / siege_seconds))
    print("connections: idle %d, slow hello %d, guessers %d; guesser links refused or cut %d" %
          (siege.reconnects["idle"], siege.reconnects["slow"], siege.reconnects["guess"],
           siege.refused))
    refused = [answer for answer in hog_answers
               if answer != "Bgin" and not answer.startswith("no login")]
    no_login = [answer for answer in hog_answers if answer.startswith("no login")]
    print("4096 x 4096 q100 requests: %d of %d refused%s%s" %
          (len(refused), len(hog_answers), (", e.g. \"%s\"" % refused[0]) if refused else "",
           "; %d could not log in" % len(no_login) if no_login else ""))
    print("640 x 480 viewer (%s): %.1f frames/s alone, %.1f under siege" %
          (viewer_start, alone_fps, siege_fps))
    print("server peak memory (VmHWM): %.1f MiB (%.1f MiB before the siege); peak threads: %d"
          % (peaks["hwm"] / 1024.0, idle_before / 1024.0, peaks["threads"]))
    print("server log lines: %d (%s)" % (log_lines, log_path))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({
                "seconds": siege_seconds, "max_clients": args.max_clients,
                "login_alone_s": alone_login[0],
                "logins_s": [elapsed if granted else None for elapsed, granted in logins],
                "denied_per_s": len(siege.denials) / siege_seconds,
                "judged_per_s": judged / siege_seconds,
                "hogs": len(hog_answers), "hogs_refused": len(refused),
                "fps_alone": alone_fps, "fps_siege": siege_fps,
                "hwm_mib": peaks["hwm"] / 1024.0, "hwm_before_mib": idle_before / 1024.0,
                "threads": peaks["threads"], "log_lines": log_lines,
            }, out, indent=1)


if __name__ == "__main__":
    sys.exit(main())
