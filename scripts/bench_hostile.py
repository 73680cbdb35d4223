#!/usr/bin/env python3
"""Peak resident size of vantik-cli against hostile and stalled servers on 127.0.0.1.

  bench_hostile.py BIN_DIR OUT.json

A server played here, speaking the framing byte for byte, runs one case per program run:
an honest snapshot (the baseline), lying JPEG headers before an honest frame, device-list
bombs (compressed messages inflating to 64 MiB), silence after "Medv", half a "Chal", a
stall in the middle of a frame, a server that stops reading during `say`, an unsolicited
"End " during `say`, escape sequences in texts, a sound stream at 1000 Hz in 128 KiB blocks
and a storm of 3000 server errors. For each: the peak resident size
(from wait4, through GNU time), the exit status and the wall time.
Writes the figures as one JSON object.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave
import zlib

MAGIC = b"Vnt2"
BOMB = 64 * 1024 * 1024


class Peer:
    """The server's end of one link: whole messages in and out, with sequence numbers."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = 0

    def send(self, cls, kind, payload=b"", raw_length=None, inflated=0):
        length = len(payload) if raw_length is None else raw_length
        header = MAGIC + cls + kind + struct.pack("<III", self.sent, length, inflated)
        self.sent += 1
        self.sock.sendall(header + payload)

    def send_compressed(self, cls, kind, packed, inflated):
        self.send(cls, kind, packed, inflated=inflated)

    def receive(self, timeout=10):
        self.sock.settimeout(timeout)
        header = self._exactly(24)
        length, inflated = struct.unpack("<II", header[16:24])
        payload = self._exactly(length)
        if inflated:
            payload = zlib.decompress(payload)
        return header[4:8], header[8:12], payload

    def expect(self, kind, timeout=10, skip=(b"KpAl", b"GetF", b"SetQ")):
        while True:
            _, got, payload = self.receive(timeout)
            if got in skip:
                continue
            if got != kind:
                raise RuntimeError("expected %r, got %r" % (kind, got))
            return payload

    def drain(self, seconds=30):
        """Reads and drops what the client sends until it closes the link."""
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the client closed the link")
            data += chunk
        return data


def names(count, size, name):
    record = bytearray(size)
    record[8:8 + len(name)] = name
    return bytes(record) * count


def video_list(name):
    data = bytearray(640)
    data[:len(name)] = name
    return bytes(data)


def hello(peer):
    peer.expect(b"Prev")
    peer.send(b"Conn", b"Medv")
    peer.expect(b"AuRq")


def login(peer, lists=b"cam"):
    hello(peer)
    peer.send(b"Auth", b"Chal", b"12345678")
    peer.expect(b"Resp")
    peer.send(b"Auth", b"Gran")
    peer.expect(b"RqLs")
    peer.expect(b"DsRq")
    peer.expect(b"DsRq")
    if lists is not None:
        send_lists(peer, lists)


def send_lists(peer, name):
    peer.send(b"VidS", b"List", video_list(name))
    peer.send(b"ARxS", b"Devs", names(1, 48, name))
    peer.send(b"ATxS", b"Devs", names(1, 52, name))


def stream(peer):
    """Opens the video device and starts the stream the client asks for."""
    peer.expect(b"Conn")
    peer.send(b"VidS", b"Conn")
    peer.expect(b"Strt")
    peer.send(b"VidS", b"Bgin")


def snapshot_end(peer):
    peer.expect(b"Stop")
    peer.send(b"VidS", b"End ")
    peer.expect(b"Disc")
    peer.send(b"VidS", b"Disc")
    peer.drain()


def jpeg_claiming(width, height, progressive=False):
    """200 bytes of JPEG whose frame header claims width x height (one grey component)."""
    data = b"\xff\xd8\xff\xdb\x00\x43\x00" + b"\x01" * 64
    data += b"\xff" + (b"\xc2" if progressive else b"\xc0") + b"\x00\x0b\x08"
    data += struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    for table_class in (0x00, 0x10):
        data += b"\xff\xc4\x00\x14" + bytes([table_class, 0x01]) + b"\x00" * 15 + b"\x00"
    data += b"\xff\xda\x00\x08\x01\x01\x00\x00" + (b"\x00" if progressive else b"\x3f") + b"\x00"
    return data.ljust(198, b"\x00") + b"\xff\xd9"


def bomb_bytes():
    packer = zlib.compressobj(9)
    zeros = bytes(1 << 20)
    packed = b"".join(packer.compress(zeros) for _ in range(BOMB >> 20))
    return packed + packer.flush()


class Cases:
    def __init__(self, frame, folder):
        self.frame = frame
        self.folder = folder
        self.bomb = bomb_bytes()

    def honest(self, peer):
        login(peer)
        stream(peer)
        peer.send(b"VidS", b"Fram", self.frame)
        snapshot_end(peer)

    def lying_jpegs(self, peer):
        login(peer)
        stream(peer)
        for progressive in (False, True):
            peer.send(b"VidS", b"Fram", jpeg_claiming(16384, 5461, progressive))
            peer.send(b"VidS", b"Fram", jpeg_claiming(1024, 1024, progressive))
        peer.send(b"VidS", b"Fram", self.frame)
        snapshot_end(peer)

    def list_bombs(self, peer):
        login(peer, lists=None)
        for cls, kind in ((b"ARxS", b"Devs"), (b"ATxS", b"Devs"), (b"VidS", b"List"),
                          (b"Aux ", b"Msg ")):
            peer.send_compressed(cls, kind, self.bomb, BOMB)
        send_lists(peer, b"cam")
        peer.drain()

    def silent_after_medv(self, peer):
        hello(peer)
        peer.drain()

    def half_chal(self, peer):
        hello(peer)
        peer.sock.sendall(MAGIC + b"AuthChal" + struct.pack("<III", peer.sent, 8, 0) + b"1234")
        peer.drain()

    def stall_mid_frame(self, peer):
        login(peer)
        stream(peer)
        peer.send(b"VidS", b"Fram", self.frame)
        peer.sock.sendall(MAGIC + b"VidSFram" +
                          struct.pack("<III", peer.sent, len(self.frame), 0) +
                          self.frame[:len(self.frame) // 2])
        peer.drain()

    def say_unread(self, peer):
        login(peer)
        peer.expect(b"Open")
        peer.send(b"ATxS", b"Bgin", struct.pack("<iii", -1, 11025, 1))
        time.sleep(8)  # reads nothing more; the client gives up on its own

    def say_end(self, peer):
        login(peer)
        peer.expect(b"Open")
        peer.send(b"ATxS", b"Bgin", struct.pack("<iii", -1, 11025, 1))
        peer.expect(b"Data")
        peer.send(b"ATxS", b"End ")
        peer.drain()

    def slow_sound(self, peer):
        login(peer, lists=b"mic")
        peer.expect(b"Open")
        peer.send(b"ARxS", b"Bgin", struct.pack("<iii", -1, 1000, 1))
        for _ in range(4):
            peer.send(b"ARxS", b"Data", bytes(128 * 1024))
        peer.drain()

    def text_storm(self, peer):
        login(peer, lists=None)
        for number in range(3000):
            peer.send(b"Aux ", b"Err ", b"storm %d" % number)
            if number % 100 == 99:
                time.sleep(0.1)
        send_lists(peer, b"cam")
        peer.drain()

    def escapes(self, peer):
        login(peer, lists=b"cam\x1b[31mred")
        peer.send(b"Aux ", b"Msg ", b"\x1b]0;owned\x07\x1b[2J")
        peer.send(b"Aux ", b"Err ", b"bad \xff\xfe bytes\r\x1b[1A")
        peer.drain()


def run_case(bin_dir, password_file, serve, command):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    failure = []

    def play():
        try:
            listener.settimeout(10)
            sock, _ = listener.accept()
            with sock:
                serve(Peer(sock))
        except Exception as error:  # reported with the case's figures
            failure.append(str(error))

    server = threading.Thread(target=play, daemon=True)
    server.start()
    started = time.monotonic()
    # GNU time reports the program's peak from wait4; started by this small process
    # rather than by Python, the figure does not carry Python's own memory from before
    # the exec.
    with tempfile.NamedTemporaryFile("r") as usage:
        program = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", usage.name,
             os.path.join(bin_dir, "vantik-cli"), "--password-file", password_file,
             "--timeout", "3", "127.0.0.1:%d" % port] + command,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            program.wait(60)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        seconds = time.monotonic() - started
        peak = int(usage.read().split()[-1]) / 1024.0
    server.join(15)
    listener.close()
    return {"rss_mib": peak, "status": program.returncode, "seconds": seconds,
            "server_error": failure[0] if failure else None}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench_hostile.py BIN_DIR OUT.json")
    bin_dir, out_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vantik-hostile-") as folder:
        password_file = os.path.join(folder, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("bench\n")
        frame_path = os.path.join(folder, "frame.jpg")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=640x480", "-frames:v", "1", "-q:v", "3", frame_path],
                       check=True)
        with open(frame_path, "rb") as f:
            frame = f.read()
        speech = os.path.join(folder, "long.wav")
        with wave.open(speech, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(11025)
            out.writeframes(bytes(11025 * 2 * 30))
        cases = Cases(frame, folder)
        shot = ["snapshot", "--format", "MJPG", "--bpp", "24", "--size", "640x480",
                os.path.join(folder, "shot.ppm")]
        plan = [
            ("honest", cases.honest, shot),
            ("lying JPEG headers, then an honest frame", cases.lying_jpegs, shot),
            ("device-list bombs (4 x 64 MiB inflated)", cases.list_bombs, ["info"]),
            ("silence after Medv", cases.silent_after_medv, ["info"]),
            ("half a Chal", cases.half_chal, ["info"]),
            ("stall in the middle of a frame (watch --seconds 3)", cases.stall_mid_frame,
             ["watch", "--seconds", "3", "--format", "MJPG", "--bpp", "24", "--size",
              "640x480"]),
            ("server stops reading during say (--seconds 2)", cases.say_unread,
             ["say", "--seconds", "2", speech]),
            ("unsolicited End during say", cases.say_end, ["say", speech]),
            ("escape sequences in texts", cases.escapes, ["info"]),
            ("sound at 1000 Hz in 128 KiB blocks (listen --seconds 5)", cases.slow_sound,
             ["listen", "--seconds", "5", os.path.join(folder, "heard.wav")]),
            ("3000 server errors in 3 s (info)", cases.text_storm, ["info"]),
        ]
        figures = {}
        for name, serve, command in plan:
            print("==", name, file=sys.stderr)
            figures[name] = run_case(bin_dir, password_file, serve, command)
            print(json.dumps(figures[name]), file=sys.stderr)
    with open(out_path, "w") as out:
        json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
