"""Headless Chromium driven through the DevTools protocol: tabs, script evaluation,
screenshots and window sizes. Loopback only; each browser gets a fresh profile."""
import asyncio
import base64
import json
import os
import re
import subprocess
import tempfile

import websockets

CHROMIUM = os.environ.get("VANTIK_CHROMIUM", "/usr/bin/chromium")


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
        loop = asyncio.get_running_loop()
        url = await asyncio.wait_for(loop.run_in_executor(None, self._devtools_url), deadline)
        self.socket = await websockets.connect(url, max_size=64 * 1024 * 1024)
        self.reader = asyncio.create_task(self._read())

    def _devtools_url(self):
        for line in self.process.stderr:
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                return found.group(1)
        raise RuntimeError("Chromium ended without a DevTools address")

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
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.profile.cleanup()


class Tab:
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

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    async def close(self):
        await self.browser.call("Target.closeTarget", {"targetId": self.target})
