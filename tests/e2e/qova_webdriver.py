"""A small WebDriver client for driving the real app through WebKitWebDriver.

WebKitWebDriver starts the binary named in the `webkitgtk:browserOptions`
capability with `--automation`; the app hands the session its main webview.
`Session.invoke` calls `window.__QOVA__.invoke` in the current window and
returns ("ok", value) or ("err", sentence).
"""
import atexit
import base64
import ctypes
import json
import os
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77


def skip(reason):
    print(f"[e2e] skipped: {reason}", flush=True)
    sys.exit(SKIP)


def require_display():
    if not os.environ.get("DISPLAY"):
        skip("no DISPLAY (run under scripts/with-services or xvfb-run)")
    if not shutil.which("WebKitWebDriver"):
        skip("WebKitWebDriver is not installed (package webkit2gtk-driver)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="qova-webdriver-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                time.sleep(0.05)
        raise WebDriverError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Session:
    def __init__(self, driver, binary, args=()):
        # The driver passes exactly these arguments; the app allows an
        # automation session only when started with --automation.
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}}}}
        value = driver.request("POST", "/session", caps, timeout=90)
        self.id = value["sessionId"]

    def cmd(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 5)

    def invoke(self, command, args=None):
        script = """
          const done = arguments[arguments.length - 1];
          const [command, args] = [arguments[0], arguments[1]];
          if (!window.__QOVA__) { done(["nobridge", null]); return; }
          window.__QOVA__.invoke(command, args === null ? undefined : args)
            .then(v => done(["ok", v]), e => done(["err", e]));
        """
        return tuple(self.execute_async(script, command, args))

    def wait_for(self, script, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if self.execute(script):
                    return True
            except WebDriverError:
                pass
            time.sleep(0.05)
        return False

    def screenshot(self, path):
        data = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(data)

    def close(self):
        try:
            self.cmd("DELETE", "")
        except (OSError, WebDriverError):
            pass


def _die_with_parent():
    # PR_SET_PDEATHSIG: the bus daemon ends with the script, even when the
    # script itself is killed (a ctest time-out).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)


def private_session_bus():
    """Starts a session bus of this script's own and returns its address, or
    None when dbus-daemon is not installed. The app owns its name on the
    session bus (one instance per session), so every run gets its own bus and
    parallel tests never hand their launches to each other's app."""
    if not shutil.which("dbus-daemon"):
        return None
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=_die_with_parent)
    address = proc.stdout.readline().strip()
    if not address:
        proc.kill()
        proc.wait()
        raise RuntimeError("dbus-daemon did not start")

    def stop():
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
    atexit.register(stop)
    return address


def make_bundle(app, root):
    """Qova.app/Contents/MacOS/qova-desktop-app under `root`, as the install
    step lays it out; returns the executable's path."""
    macos = os.path.join(root, "Qova.app", "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    os.makedirs(os.path.join(root, "Qova.app", "Contents", "Resources"), exist_ok=True)
    target = os.path.join(macos, "qova-desktop-app")
    shutil.copy2(app, target)
    return target


def app_environment(root):
    """A private HOME, XDG folders and session bus for one run of the app."""
    env = dict(os.environ)
    for name in ("home", "data", "cache", "config", "state"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    env.update({
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
    })
    bus = private_session_bus()
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


class Checks:
    """Named checks: each failure is reported, the run goes on, and the exit
    code says whether all passed."""

    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail=""):
        print(f"[e2e] {'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)
        if not ok:
            self.failed.append(name)

    def equal(self, name, got, want):
        self.check(name, got == want, f"got {got!r}, want {want!r}")

    def exit(self):
        if self.failed:
            print(f"[e2e] {len(self.failed)} check(s) failed: {', '.join(self.failed)}", flush=True)
            sys.exit(1)
        sys.exit(0)
