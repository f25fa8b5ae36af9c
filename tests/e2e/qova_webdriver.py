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
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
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


def prepare_run(app, prefix, web_extension=True):
    """Skips without a display; else a private folder, environment (with a
    bus of its own) and bundle of `app` for one run: (root, env, binary)."""
    require_display()
    root = tempfile.mkdtemp(prefix=prefix)
    env = app_environment(root)
    return root, env, make_bundle(app, root, web_extension)


def _children(pid):
    """The pids whose parent is `pid`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(name))
    return out


def web_processes(pid):
    """The WebKit web processes below `pid`, at any depth."""
    out, todo = [], [pid]
    while todo:
        for child in _children(todo.pop()):
            todo.append(child)
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        out.append(child)
            except OSError:
                pass
    return out


def _alive(pid):
    """True while `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def end_process(pid, grace=5.0):
    """Ends `pid`: SIGTERM, then SIGKILL after `grace` seconds, and waits
    until it has exited. True when it had to be ended."""
    if not _alive(pid):
        return False
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        deadline = time.time() + wait
        while time.time() < deadline:
            if not _alive(pid):
                return True
            time.sleep(0.05)
    return True


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="qova-webdriver-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.sessions = []
        _live_drivers.append(self)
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
        """Ends every app this driver started (by pid, waiting for each to
        exit), then the driver."""
        for session in list(self.sessions):
            session.end_app()
        for pid in _children(self.proc.pid):
            end_process(pid)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Session:
    def __init__(self, driver, binary, args=()):
        # The driver passes exactly these arguments; the app allows an
        # automation session only when started with --automation.
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}}}}
        self.binary = os.path.realpath(binary)
        self.app_pid = None
        driver.sessions.append(self)
        value = driver.request("POST", "/session", caps, timeout=90)
        self.id = value["sessionId"]
        self.app_pid = self.find_app()

    def find_app(self):
        """The pid of the app the driver started for this session."""
        for pid in _children(self.driver.proc.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == self.binary:
                    return pid
            except OSError:
                pass
        return None

    def end_app(self):
        """Ends this session's app by its pid and waits for its exit; the
        one a driver gone before it left behind too."""
        pid = self.app_pid or self.find_app()
        self.app_pid = None
        if pid:
            end_process(pid)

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
        """Ends the session and its app, whatever the driver makes of it."""
        try:
            self.cmd("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass
        self.end_app()
        if self in self.driver.sessions:
            self.driver.sessions.remove(self)


# Drivers still running when the script ends: their apps and themselves are
# ended on the way out, also when ctest ends the script with SIGTERM.
_live_drivers = []


def _stop_live_drivers():
    for d in list(_live_drivers):
        try:
            d.stop()
        except Exception:  # noqa: BLE001 - best effort on the way out
            pass
    _live_drivers.clear()


atexit.register(_stop_live_drivers)


def _exit_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _exit_on_sigterm)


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


def make_bundle(app, root, web_extension=True):
    """Qova.app/Contents/MacOS/qova-desktop-app under `root`, as the install
    step lays it out, with the web-process extension beside it (when the
    build has it and `web_extension`); returns the executable's path."""
    macos = os.path.join(root, "Qova.app", "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    os.makedirs(os.path.join(root, "Qova.app", "Contents", "Resources"), exist_ok=True)
    target = os.path.join(macos, "qova-desktop-app")
    shutil.copy2(app, target)
    extensions = os.path.join(os.path.dirname(os.path.abspath(app)), "web-extensions")
    if web_extension and os.path.isdir(extensions):
        shutil.copytree(extensions, os.path.join(macos, "web-extensions"))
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


def start_xvfb(size):
    """A display of its own ("WIDTHxHEIGHT" pixels); returns (process, display)."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    return proc, f":{number}"


def x_geometry(env, wid):
    """The X window's place and size in screen pixels, as xwininfo reads it."""
    out = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
    get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))  # noqa: E731
    return {"x": get("Absolute upper-left X"), "y": get("Absolute upper-left Y"), "width": get("Width"),
            "height": get("Height")}


class Checks:
    """Named checks: each failure is reported, the run goes on, and the exit
    code says whether all passed. Inside run_cases() a failure is listed
    with the name of the case it belongs to."""

    def __init__(self):
        self.failed = []
        self.case = None

    def check(self, name, ok, detail=""):
        print(f"[e2e] {'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)
        if not ok:
            self.failed.append(f"{self.case}: {name}" if self.case else name)

    def equal(self, name, got, want):
        self.check(name, got == want, f"got {got!r}, want {want!r}")

    def exit(self):
        if self.failed:
            print(f"[e2e] {len(self.failed)} check(s) failed: {', '.join(self.failed)}", flush=True)
            sys.exit(1)
        sys.exit(0)


def run_cases(checks, cases, run):
    """Runs `cases`, a list of (name, function) pairs, in order, each as
    function(run), where `run` holds what the cases share (the session, the
    folders, what an earlier case found). Each case's checks are printed
    under its name and a failed one is listed with it. A case that raises is
    a failed check of its own and the cases after it do not run (they work
    on what it left); they are named as not run. A skip ends the script as
    it does anywhere. Returns True when every case ran to its end."""
    for i, (name, case) in enumerate(cases):
        print(f"[e2e] case: {name}", flush=True)
        checks.case = name
        try:
            case(run)
        except Exception as e:  # noqa: BLE001 - any fault of a case is its failure
            traceback.print_exc()
            checks.check("the case ran to its end", False, f"{type(e).__name__}: {e}")
            rest = [n for n, _ in cases[i + 1:]]
            if rest:
                print(f"[e2e] not run after it: {'; '.join(rest)}", flush=True)
            return False
        finally:
            checks.case = None
    return True
