#!/usr/bin/python3
"""The bridge's browser client in headless Chromium and Firefox, against a real
vantik-server (test pattern, tone, sound from clients into a WAV file), all on loopback.

One bridge with --talk and eight cameras (all the same server) serves the wall, the
camera page, its sound and talk-back; a second one, without --talk and with an access
password, shows that nothing reaches the camera then. Foreign Origins are refused. Firefox
then does on the first bridge what a user does: wall, camera page, sound, talk-back.
With VANTIK_SCREENSHOT_DIR set, screenshots of the wall and a camera page (also at a
phone's width) are written there."""
import asyncio
import base64
import glob
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import wave

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_driver import Browser, Firefox  # noqa: E402

BIN = os.environ.get("VANTIK_BIN_DIR", os.path.join(os.getcwd(), "bin"))
PASSWORD = "camera-secret-7"
ACCESS = "access-secret-9"
# The test pattern's top half: white, yellow, cyan, green, magenta, red, blue, black.
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
EIGHT_TILES = ("window.vantikWall && vantikWall.tiles === 8 && "
               "[...document.querySelectorAll('.tile img')]"
               ".every(i => i.complete && i.naturalWidth > 0)")
TEN_DRAWN = "window.vantikCamera && vantikCamera.drawn >= 10"
TONE_PLAYED = ("vantikCamera.sound.played > 48000 && vantikCamera.sound.peak > 0.05 && "
               "vantikCamera.sound")
TALK_SENT = "vantikCamera.talk.state === 'open' && vantikCamera.talk.sentSamples > 11025 * 2"
failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        failures.append(text)


class Process:
    """A program whose standard error is collected, for addresses and diagnosis."""

    def __init__(self, args):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def port_after(self, prefix, deadline=30):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            found = re.search(re.escape(prefix) + r"(\d+)", self.text())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("no %r in:\n%s" % (prefix, self.text()))

    def stop(self):
        self.process.terminate()
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def write_tone(path, seconds=30, rate=48000):
    """A 440 Hz tone at half scale, what the fake microphone plays."""
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        frames = bytearray()
        for i in range(seconds * rate):
            frames += struct.pack("<h", int(16000 * math.sin(2 * math.pi * 440 * i / rate)))
        out.writeframes(bytes(frames))


def heard_files(path):
    """The files the server wrote for `--audio-out wav:PATH`: one per stream, each named
    PATH with the stream's start time before the extension."""
    stem, extension = os.path.splitext(path)
    return sorted(glob.glob(glob.escape(stem) + "-*" + extension))


def heard_bytes(path):
    return sum(os.path.getsize(each) for each in heard_files(path))


def loudest_sample(path, skip=0):
    """The largest magnitude of the 16-bit samples after the WAV headers (0: none), in the
    streams after the first `skip`."""
    loudest = 0
    for each in heard_files(path)[skip:]:
        with open(each, "rb") as f:
            data = f.read()
        samples = data[44:len(data) - (len(data) - 44) % 2]
        if samples:
            loudest = max(loudest, max(abs(v) for (v,) in struct.iter_unpack("<h", samples)))
    return loudest


async def loudest_heard(heard, earlier=0, deadline=60):
    """loudest_sample(heard, earlier) once it shows a tone (2000), or at the deadline."""
    end = time.monotonic() + deadline
    while loudest_sample(heard, earlier) < 2000 and time.monotonic() < end:
        await asyncio.sleep(0.2)
    return loudest_sample(heard, earlier)


def http(url, data=None, headers=None):
    """(status, headers, body) without following redirects."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with opener.open(request, timeout=30) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


async def refused_upgrade(port, origin, path="/socket/Cam%201"):
    """The HTTP status a WebSocket upgrade from `origin` gets (101 when accepted)."""
    try:
        async with websockets.connect("ws://127.0.0.1:%d%s" % (port, path), origin=origin,
                                      open_timeout=30):
            return 101
    except websockets.exceptions.InvalidStatusCode as error:
        return error.status_code


def viewers_of(port, name):
    status, _, body = http("http://127.0.0.1:%d/cameras" % port)
    for camera in json.loads(body) if status == 200 else []:
        if camera["name"] == name:
            return camera["viewers"]
    return -1


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def bar_colours(page):
    """The camera page's canvas at the middle of each bar of the test pattern's top half."""
    return await page.evaluate("""(() => {
        const c = document.getElementById('picture');
        const g = c.getContext('2d');
        return [...Array(8).keys()].map(i =>
            [...g.getImageData(Math.floor(c.width * (i + 0.5) / 8),
                               Math.floor(c.height / 4), 1, 1).data].slice(0, 3));
    })()""")


def shows_bars(colours):
    return all(max(abs(a - b) for a, b in zip(got, want)) < 60
               for got, want in zip(colours, BARS))


async def in_firefox(base, heard):
    """The wall, the camera page, its sound (started by a real click, as Firefox asks) and
    talk-back, in Firefox."""
    firefox = Firefox()
    try:
        await firefox.start()
        tab = await firefox.open_tab(base + "/")
        await tab.wait_for(EIGHT_TILES, deadline=90, what="eight tiles with pictures")
        check(True, "Firefox: the wall shows 8 cameras with pictures")
        await tab.navigate(base + "/camera/Cam%203/")
        await tab.wait_for(TEN_DRAWN, deadline=90, what="ten pictures drawn")
        colours = await bar_colours(tab)
        check(shows_bars(colours), "Firefox: the camera page draws the colour bars: %s" % colours)
        await tab.click("sound")
        sound = await tab.wait_for(TONE_PLAYED, deadline=60, what="a second of the tone played")
        check(sound["rate"] > 0, "Firefox: a click starts the sound, the tone plays: %s" % sound)
        earlier = len(heard_files(heard))
        await tab.evaluate("vantikControls.setTalking(true)")
        await tab.wait_for(TALK_SENT, deadline=60, what="two seconds of talk sent")
        loudest = await loudest_heard(heard, earlier)
        check(loudest >= 2000, "Firefox: the microphone reaches the server (loudest %d)" % loudest)
        await tab.evaluate("vantikControls.setTalking(false)")
        await tab.close()
    finally:
        await firefox.close()


async def liar(port):
    """A page that listens, acknowledges everything and reads nothing: the bridge must
    neither queue pictures or sound for it without bound nor keep it. True when the bridge
    dropped it within 90 s."""
    try:
        async with websockets.connect("ws://127.0.0.1:%d/socket/Cam%%208" % port,
                                      origin="http://127.0.0.1:%d" % port, max_queue=1,
                                      read_limit=4096, open_timeout=30, close_timeout=1,
                                      ping_interval=None) as ws:  # it must not give up itself
            await ws.send(json.dumps({"type": "sound", "on": True}))
            end = time.monotonic() + 90
            while viewers_of(port, "Cam 8") < 1 and time.monotonic() < end:
                await asyncio.sleep(0.2)
            end = time.monotonic() + 90
            while time.monotonic() < end:
                await ws.send(json.dumps({"type": "ack", "pictures": 10 ** 9, "bytes": 10 ** 15}))
                if viewers_of(port, "Cam 8") == 0:
                    return True
                await asyncio.sleep(0.5)
            return False
    except websockets.exceptions.ConnectionClosed:
        return True


async def main(work):
    write_tone(os.path.join(work, "tone.wav"))
    with open(os.path.join(work, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(os.path.join(work, "access"), "w") as f:
        f.write(ACCESS + "\n")
    os.chmod(os.path.join(work, "password"), 0o600)
    os.chmod(os.path.join(work, "access"), 0o600)
    heard = os.path.join(work, "heard.wav")
    server = Process([os.path.join(BIN, "vantik-server"), "--listen", "127.0.0.1:0",
                      "--password-file", os.path.join(work, "password"), "--video", "test",
                      "--audio-in", "tone", "--audio-out", "wav:" + heard])
    bridges = []
    browser = None
    try:
        camera_port = server.port_after("listening on 127.0.0.1:")
        # Eight cameras, all the same server: sound 1x22 in, talk-back 1x11 out.
        with open(os.path.join(work, "book.csv"), "w") as f:
            for i in range(1, 9):
                f.write("Cam %d;127.0.0.1;%d;%s;yes;0;75;0;0;2;0\n" % (i, camera_port, PASSWORD))
        common = ["--phonebook", os.path.join(work, "book.csv"), "--http", "127.0.0.1:0",
                  "--rtsp", "127.0.0.1:0", "--idle", "5"]
        talking = Process([os.path.join(BIN, "vantik-bridge"), "--talk"] + common)
        bridges.append(talking)
        guarded = Process([os.path.join(BIN, "vantik-bridge"), "--access-password-file",
                           os.path.join(work, "access")] + common)
        bridges.append(guarded)
        port = talking.port_after("HTTP on 127.0.0.1:")
        guarded_port = guarded.port_after("HTTP on 127.0.0.1:")
        base = "http://127.0.0.1:%d" % port
        shots = os.environ.get("VANTIK_SCREENSHOT_DIR")

        # Upgrades from another page, or from no page, are refused before anything flows.
        for origin, want in [("http://evil.example", 403), (None, 403),
                             ("http://127.0.0.1:%d" % (port + 1), 403),
                             ("http://127.0.0.1:%d" % port, 101)]:
            status = await refused_upgrade(port, origin)
            check(status == want, "upgrade from Origin %s: %d (want %d)" % (origin, status, want))

        before = resident_mib(talking.process.pid)
        check(await liar(port), "a page that acknowledges what it never reads is dropped")
        # Far less than the pictures it was offered meanwhile (30 a second for 10 s and
        # more).
        check(resident_mib(talking.process.pid) < before + 64,
              "and the bridge kept nothing for it (%.0f -> %.0f MiB)"
              % (before, resident_mib(talking.process.pid)))

        browser = Browser(fake_audio=os.path.join(work, "tone.wav"))
        await browser.start()

        # The wall: eight tiles, each with a picture.
        wall = await browser.open_tab(base + "/")
        await wall.wait_for(EIGHT_TILES, deadline=90, what="eight tiles with pictures")
        check(True, "the wall shows 8 cameras with pictures")
        if shots:
            await wall.screenshot(os.path.join(shots, "bridge-wall.png"))
            await wall.resize(390, 844, mobile=True)
            await asyncio.sleep(1.5)
            await wall.screenshot(os.path.join(shots, "bridge-wall-phone.png"))
        await wall.close()

        # The camera page: the colour bars, read back from the canvas.
        page = await browser.open_tab(base + "/camera/Cam%201/")
        await page.wait_for(TEN_DRAWN, deadline=90, what="ten pictures drawn")
        colours = await bar_colours(page)
        check(shows_bars(colours), "the camera page draws the colour bars: %s" % colours)

        # Its sound: the worklet plays the camera's tone.
        await page.evaluate("vantikControls.setListening(true)")
        sound = await page.wait_for(TONE_PLAYED, deadline=60, what="a second of the tone played")
        check(sound["rate"] > 0, "the sound worklet plays the tone: %s" % sound)

        # Talk-back: the fake microphone's tone reaches the server's WAV file.
        await page.evaluate("vantikControls.setTalking(true)")
        await page.wait_for(TALK_SENT, deadline=60, what="two seconds of talk sent")
        loudest = await loudest_heard(heard)
        check(loudest >= 2000, "with --talk the microphone reaches the server (loudest %d)" % loudest)
        if shots:
            await page.screenshot(os.path.join(shots, "bridge-camera.png"))
        # A second page on the same camera sees someone talking and cannot take over.
        other = await browser.open_tab(base + "/camera/Cam%201/")
        await other.wait_for("document.getElementById('state').textContent"
                             ".includes('someone is talking')", deadline=30,
                             what="the other page sees the talker")
        await other.evaluate("vantikControls.setTalking(true)")
        await other.wait_for("vantikCamera.talk.state === 'busy'", deadline=30)
        check(True, "one talker per camera; the others see someone talking")
        await other.close()
        await page.evaluate("vantikControls.setTalking(false)")
        if shots:
            await page.resize(390, 844, mobile=True)
            await asyncio.sleep(1.5)
            await page.screenshot(os.path.join(shots, "bridge-camera-phone.png"))
        await page.close()
        # Let the server close its stream and the file.
        end = time.monotonic() + 30
        while "sound from client stopped" not in server.text() and time.monotonic() < end:
            await asyncio.sleep(0.2)

        # The access password: nothing without it, a login page for browsers, Basic for
        # players; a wrong password is answered late.
        guarded_base = "http://127.0.0.1:%d" % guarded_port
        basic = "Basic " + base64.b64encode(b"any:" + ACCESS.encode()).decode()
        wrong = "Basic " + base64.b64encode(b"any:guess").decode()
        cases = [
            ("/cameras", {}, 401),
            ("/camera/Cam%201/snapshot.jpg", {}, 401),
            ("/", {"Accept": "text/html"}, 303),
            ("/login", {}, 200),
            ("/cameras", {"Authorization": basic}, 200),
            ("/cameras", {"Authorization": wrong}, 401),
        ]
        for path, headers, want in cases:
            status, _, _ = http(guarded_base + path, headers=headers)
            check(status == want, "access password: %s %s -> %d (want %d)"
                  % (path, sorted(headers), status, want))
        status, headers, _ = http(guarded_base + "/login",
                                  data=urllib.parse.urlencode({"password": ACCESS}).encode())
        cookie = headers.get("Set-Cookie", "")
        check(status == 303 and "HttpOnly" in cookie, "a login sets a session cookie")
        status, _, _ = http(guarded_base + "/cameras", headers={"Cookie": cookie.split(";")[0]})
        check(status == 200, "the session cookie opens the bridge (%d)" % status)

        # Without --talk nothing reaches the camera: log in in the browser, try to talk.
        before = heard_bytes(heard)
        login = await browser.open_tab(guarded_base + "/")
        await login.wait_for("location.pathname === '/login' && document.forms.length === 1",
                             what="the login page")
        await login.evaluate("document.querySelector('input[name=password]').value = %r;"
                             "document.forms[0].submit()" % ACCESS)
        await login.wait_for("location.pathname === '/' && window.vantikWall && "
                             "vantikWall.tiles === 8", what="the wall after logging in")
        await login.call("Page.navigate", {"url": guarded_base + "/camera/Cam%202/"})
        await login.wait_for("window.vantikCamera && vantikCamera.drawn >= 3",
                             what="pictures after logging in")
        await login.evaluate("vantikControls.setTalking(true)")
        await login.wait_for("vantikCamera.talk.state === 'refused'", what="talk refused")
        await asyncio.sleep(3)
        after = heard_bytes(heard)
        check(after == before and server.text().count("sound from client started") == 1,
              "without --talk nothing reaches the camera (%d -> %d bytes)" % (before, after))
        await login.close()

        await in_firefox(base, heard)
    finally:
        if browser:
            await browser.close()
        for bridge in bridges:
            status = bridge.stop()
            check(status == 0, "the bridge ends cleanly (%s)" % status)
            log = bridge.text()
            check(PASSWORD not in log and ACCESS not in log, "no password in the bridge's log")
            # A critical of GLib's or libsoup's is a misuse of them.
            check("GLib" not in log and "libsoup" not in log, "no library complained")
        server.stop()
    if failures:
        print("\n".join(["", "bridge log:", bridges[0].text()[-3000:] if bridges else ""]))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="vantik-web-") as work:
        asyncio.run(main(work))
    print("%d failures" % len(failures))
    sys.exit(1 if failures else 0)
