#!/usr/bin/python3
"""Runs the example page's whole session in a browser as the calling user would, with
the user's own profile and trust, no certificate switch: types the software card's PIN,
clicks "Run the whole session" and prints the page's outcome. Exit status 0 when the
page says "done".

    drive_page.py chromium URL       through chromedriver
    drive_page.py firefox URL PROFILE through Marionette, in the profile folder given
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

PIN = "123456"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
OUTCOME = ("return JSON.stringify({state: document.getElementById('status').dataset.state,"
           " status: document.getElementById('status').textContent})")


def wait_outcome(run_script):
    deadline = time.time() + 90
    while time.time() < deadline:
        outcome = json.loads(run_script(OUTCOME))
        if outcome["state"] in ("done", "failed"):
            return outcome
        time.sleep(0.5)
    return {"state": "timeout", "status": "no outcome in 90 s"}


def chromium(url):
    port = 9515
    driver = subprocess.Popen(["chromedriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"

    def call(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return json.load(answer)["value"]

    try:
        for _ in range(100):
            try:
                if call("GET", "/status").get("ready"):
                    break
            except OSError:
                pass
            time.sleep(0.1)
        args = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--password-store=basic"]
        # Chromium's own sandbox needs user namespaces; without them it cannot start.
        if os.environ.get("KESTROVAN_NO_BROWSER_SANDBOX"):
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {"args": args}}}}
        session = call("POST", "/session", caps)["sessionId"]
        root = f"/session/{session}"
        try:
            call("POST", root + "/url", {"url": url})

            def find(css):
                return call("POST", root + "/element", {"using": "css selector", "value": css})[ELEMENT]

            call("POST", f"{root}/element/{find('#pin')}/value", {"text": PIN})
            call("POST", f"{root}/element/{find('#run')}/click", {})
            return wait_outcome(lambda script: call("POST", root + "/execute/sync", {"script": script, "args": []}))
        finally:
            call("DELETE", root)
    finally:
        driver.terminate()
        driver.wait()


class Marionette:
    """Firefox's remote protocol: length-prefixed JSON messages over TCP."""

    def __init__(self, port):
        deadline = time.time() + 60
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.buffer = b""
        self.next_id = 1
        self.read()  # the server's greeting

    def read(self):
        while b":" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        length, _, rest = self.buffer.partition(b":")
        length = int(length)
        while len(rest) < length:
            rest += self.sock.recv(65536)
        self.buffer = rest[length:]
        return json.loads(rest[:length])

    def call(self, command, params):
        message = json.dumps([0, self.next_id, command, params]).encode()
        self.next_id += 1
        self.sock.sendall(str(len(message)).encode() + b":" + message)
        _, _, error, result = self.read()
        if error:
            raise RuntimeError(f"{command}: {error}")
        return result


def firefox(url, profile):
    port = 2828
    with open(os.path.join(profile, "user.js"), "a") as prefs:
        prefs.write(f'user_pref("marionette.port", {port});\n')
    browser = subprocess.Popen(["firefox-esr", "--headless", "--marionette", "--no-remote", "--profile", profile],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = Marionette(port)
        client.call("WebDriver:NewSession", {"capabilities": {}})
        client.call("WebDriver:Navigate", {"url": url})

        def find(css):
            return client.call("WebDriver:FindElement", {"using": "css selector", "value": css})["value"][ELEMENT]

        client.call("WebDriver:ElementSendKeys", {"id": find("#pin"), "text": PIN})
        client.call("WebDriver:ElementClick", {"id": find("#run")})
        return wait_outcome(lambda script: client.call("WebDriver:ExecuteScript",
                                                       {"script": script, "args": []})["value"])
    finally:
        browser.terminate()
        try:
            browser.wait(20)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def main():
    kind, url = sys.argv[1], sys.argv[2]
    outcome = chromium(url) if kind == "chromium" else firefox(url, sys.argv[3])
    print(f"{kind}: {outcome['state']}: {outcome['status']}")
    return 0 if outcome["state"] == "done" else 1


if __name__ == "__main__":
    sys.exit(main())
