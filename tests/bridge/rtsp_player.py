#!/usr/bin/env python3
"""A lean RTSP player for the bridge tests: DESCRIBE, SETUP of every track over TCP,
PLAY, then it reads the interleaved data until it is killed; "playing" on standard error
says it got there. With --once it says TEARDOWN and exits as soon as PLAY is answered: status 0 when every
answer was 200, else 1, printing the first answer that was not."""
import re
import socket
import sys


def request(sock, reader, method, url, cseq, extra=""):
    sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        byte = reader.read(1)
        if not byte:
            raise ConnectionError("closed")
        if not head and byte == b"$":  # interleaved data before the answer
            channel_and_size = reader.read(3)
            reader.read(int.from_bytes(channel_and_size[1:], "big"))
            continue
        head += byte
    text = head.decode("latin-1")
    length = re.search(r"(?im)^content-length:\s*(\d+)", text)
    body = reader.read(int(length.group(1))).decode("latin-1") if length else ""
    return text, body


def main():
    url = sys.argv[1]
    once = "--once" in sys.argv
    host, port = re.match(r"rtsp://([^:/]+):(\d+)", url).groups()
    sock = socket.create_connection((host, int(port)), timeout=60)
    reader = sock.makefile("rb")
    head, body = request(sock, reader, "DESCRIBE", url, 1, "Accept: application/sdp\r\n")
    if " 200 " not in head.split("\r\n")[0]:
        print(head + body, end="")
        return 1
    controls = re.findall(r"(?m)^a=control:(\S+)", body.split("m=", 1)[1] if "m=" in body else "")
    session = ""
    for index, control in enumerate(controls):
        track = control if control.startswith("rtsp:") else url.rstrip("/") + "/" + control
        head, body = request(sock, reader, "SETUP", track, 2 + index,
                             f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * index}-{2 * index + 1}\r\n" + session)
        if " 200 " not in head.split("\r\n")[0]:
            print(head + body, end="")
            return 1
        found = re.search(r"(?im)^session:\s*([^;\r\n]+)", head)
        session = f"Session: {found.group(1)}\r\n" if found else ""
    head, body = request(sock, reader, "PLAY", url, 10, session)
    if " 200 " not in head.split("\r\n")[0]:
        print(head + body, end="")
        return 1
    print("playing", file=sys.stderr, flush=True)
    if once:
        request(sock, reader, "TEARDOWN", url, 11, session)
        return 0
    while reader.read(65536):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
