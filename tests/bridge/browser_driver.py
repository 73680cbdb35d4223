"""Headless browsers for tests: Chromium driven through the DevTools protocol (tabs, script
evaluation, screenshots, window sizes) and Firefox through WebDriver BiDi (pages, script
evaluation, clicks). Loopback only; each browser gets a fresh profile."""
import asyncio
import base64
import json
import os
import re
import subprocess
import tempfile
import threading

import websockets

CHROMIUM = os.environ.get("VANTIK_CHROMIUM", "/usr/bin/chromium")
FIREFOX = os.environ.get("VANTIK_FIREFOX", "/usr/bin/firefox-esr")
PULSEAUDIO = "/usr/bin/pulseaudio"


def stop(process):
    """Ends `process`: asked first, killed after 20 s."""
    process.terminate()
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Page:
    """What the tests ask of a page in either browser, on top of its `evaluate`."""

    async def wait_for(self, expression, deadline=60, what=None):
        """Evaluates `expression` until it is truthy; its value, or an error at the deadline."""
        loop = asyncio.get_running_loop()
        end = loop.time() + deadline
        last = None
        while loop.time() < end:
            try:
                value = await self.evaluate(expression)
                if value:
                    return value
                last = value
            except RuntimeError as error:
                # The page may not have loaded far enough yet: an error is not an answer.
                last = str(error)
            await asyncio.sleep(0.2)
        raise AssertionError("waited %d s for %s; last: %r" % (deadline, what or expression, last))


async def devtools_socket(process, pattern, deadline, path=""):
    """Connects to the protocol address `process` prints on its standard error, plus `path`.
    The rest of that output is read and dropped, so the browser never blocks on it."""
    def address():
        for line in process.stderr:
            found = re.search(pattern, line)
            if found:
                threading.Thread(target=process.stderr.read, daemon=True).start()
                return found.group(1)
        raise RuntimeError("the browser ended without a remote protocol address")

    url = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, address),
                                 deadline)
    return await websockets.connect(url + path, max_size=64 * 1024 * 1024)


class Browser:
    """One headless Chromium. `fake_audio` is a WAV file the fake microphone plays."""

    def __init__(self, fake_audio=None):
        self.profile = tempfile.TemporaryDirectory(prefix="vantik-chromium-")
        args = [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + self.profile.name,
            "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
            "--autoplay-policy=no-user-gesture-required",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
            "about:blank",
        ]
        if fake_audio:
            args.insert(-1, "--use-file-for-fake-audio-capture=" + fake_audio)
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.socket = None
        self.next_id = 0
        self.pending = {}
        self.events = []  # what the tabs reported, for diagnosis
        self.reader = None

    async def start(self, deadline=60):
        self.socket = await devtools_socket(self.process, r"DevTools listening on (ws://\S+)",
                                            deadline)
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        async for text in self.socket:
            message = json.loads(text)
            if "id" not in message:
                method = message.get("method", "")
                if len(self.events) < 1000 and not method.endswith(("FrameSent", "FrameReceived")):
                    self.events.append(message)
                continue
            future = self.pending.pop(message["id"], None)
            if future is not None and not future.done():
                future.set_result(message)

    async def call(self, method, params=None, session=None, deadline=60):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        await self.socket.send(json.dumps(request))
        reply = await asyncio.wait_for(future, deadline)
        if "error" in reply:
            raise RuntimeError(method + ": " + json.dumps(reply["error"]))
        return reply.get("result", {})

    async def open_tab(self, url, width=1280, height=800, mobile=False):
        target = await self.call("Target.createTarget", {"url": "about:blank"})
        attached = await self.call("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})
        tab = Tab(self, attached["sessionId"], target["targetId"])
        await tab.resize(width, height, mobile)
        await tab.call("Page.enable")
        await tab.call("Page.navigate", {"url": url})
        return tab

    async def close(self):
        if self.reader:
            self.reader.cancel()
        if self.socket:
            await self.socket.close()
        stop(self.process)
        self.profile.cleanup()


class Tab(Page):
    def __init__(self, browser, session, target):
        self.browser = browser
        self.session = session
        self.target = target

    async def call(self, method, params=None, deadline=60):
        return await self.browser.call(method, params, self.session, deadline)

    async def resize(self, width, height, mobile=False):
        await self.call("Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1,
                         "mobile": mobile})

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", {"expression": expression,
                                                      "awaitPromise": True,
                                                      "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    async def close(self):
        await self.browser.call("Target.closeTarget", {"targetId": self.target})


class SoundServer:
    """A private PulseAudio with one sink that plays into nothing: Firefox runs Web Audio
    only with an output device, and a test machine has none."""

    def __init__(self):
        self.home = tempfile.TemporaryDirectory(prefix="vantik-pulse-")
        os.chmod(self.home.name, 0o700)
        self.socket = os.path.join(self.home.name, "pulse", "native")
        environment = dict(os.environ, HOME=self.home.name, XDG_RUNTIME_DIR=self.home.name)
        self.process = subprocess.Popen(
            [PULSEAUDIO, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--disallow-module-loading", "-L", "module-null-sink sink_name=nothing",
             "-L", "module-native-protocol-unix auth-anonymous=1"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    async def start(self, deadline=60):
        loop = asyncio.get_running_loop()
        end = loop.time() + deadline
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or loop.time() > end:
                raise RuntimeError("PulseAudio did not start (status %s)" % self.process.poll())
            await asyncio.sleep(0.1)

    def close(self):
        stop(self.process)
        self.home.cleanup()


class Firefox:
    """One headless Firefox with a fake microphone (a tone) and a silent sound output.
    Its pages need a real click to play sound, as a user's would."""

    PREFERENCES = {
        "media.navigator.streams.fake": "true",
        "media.navigator.permission.disabled": "true",
        "browser.shell.checkDefaultBrowser": "false",
        "datareporting.policy.dataSubmissionEnabled": "false",
        "app.update.enabled": "false",
        "network.captive-portal-service.enabled": "false",
        "browser.safebrowsing.malware.enabled": "false",
        "browser.safebrowsing.phishing.enabled": "false",
    }

    def __init__(self):
        self.sound = SoundServer()
        self.profile = tempfile.TemporaryDirectory(prefix="vantik-firefox-")
        with open(os.path.join(self.profile.name, "user.js"), "w") as prefs:
            for key, value in self.PREFERENCES.items():
                prefs.write('user_pref("%s", %s);\n' % (key, value))
        self.process = None
        self.socket = None
        self.next_id = 0

    async def start(self, deadline=60):
        await self.sound.start(deadline)
        environment = dict(os.environ, PULSE_SERVER="unix:" + self.sound.socket)
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--no-remote", "--profile", self.profile.name,
             "--remote-debugging-port", "0"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.socket = await devtools_socket(
            self.process, r"WebDriver BiDi listening on (ws://127\.0\.0\.1:\d+)", deadline,
            "/session")
        await self.call("session.new", {"capabilities": {}})

    async def call(self, method, params, deadline=60):
        """One command; events that come meanwhile are not asked for and are dropped."""
        self.next_id += 1
        await self.socket.send(json.dumps({"id": self.next_id, "method": method,
                                           "params": params}))
        async def reply():
            while True:
                message = json.loads(await self.socket.recv())
                if message.get("id") == self.next_id:
                    return message
        message = await asyncio.wait_for(reply(), deadline)
        if message.get("type") == "error":
            raise RuntimeError(method + ": " + message.get("message", message.get("error", "")))
        return message["result"]

    async def open_tab(self, url):
        created = await self.call("browsingContext.create", {"type": "tab"})
        tab = FirefoxTab(self, created["context"])
        await tab.navigate(url)
        return tab

    async def close(self):
        if self.socket:
            await self.socket.close()
        if self.process:
            stop(self.process)
        self.sound.close()
        self.profile.cleanup()


class FirefoxTab(Page):
    def __init__(self, browser, context):
        self.browser = browser
        self.context = context

    async def navigate(self, url):
        await self.browser.call("browsingContext.navigate",
                                {"context": self.context, "url": url, "wait": "complete"})

    async def evaluate(self, expression):
        """The value of `expression`, passed through JSON (promises are awaited)."""
        result = await self.browser.call("script.evaluate", {
            "expression": "(async () => JSON.stringify(await (%s)))()" % expression,
            "target": {"context": self.context}, "awaitPromise": True})
        if result.get("type") == "exception":
            raise RuntimeError(expression + ": " + result["exceptionDetails"].get("text", ""))
        text = result["result"].get("value")
        return None if text is None else json.loads(text)

    async def click(self, element_id):
        """A real mouse click in the middle of the element: a user's gesture."""
        x, y = await self.evaluate(
            "(() => { const box = document.getElementById(%s).getBoundingClientRect();"
            " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]; })()"
            % json.dumps(element_id))
        await self.browser.call("input.performActions", {"context": self.context, "actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pause", "duration": 50},
                        {"type": "pointerUp", "button": 0}]}]})

    async def close(self):
        await self.browser.call("browsingContext.close", {"context": self.context})
