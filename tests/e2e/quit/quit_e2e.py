#!/usr/bin/env python3
"""Quitting while a recording runs, by every way the app can be ended.

Usage: quit_e2e.py --app <qova-desktop-app>

For each way (SIGTERM, SIGINT, SIGHUP, a second SIGTERM 50 ms after the
first, SIGTERM SIGHUP SIGTERM 50 ms apart, a SIGTERM every 10 ms until the
app is gone, the page's plugin:process|exit,
the page's plugin:process|restart, a SIGTERM as soon as the restart has
replaced the process, the tray's Quit): the app, on a PulseAudio
daemon of this script's own with a sine source as the microphone, starts
`start_meeting_capture`, records until the page has heard a few levels, and
is ended that way. The app must exit with status 0 (read through a small
wrapper the driver starts it by) and leave the recording as a whole WAV: its
header declares exactly the data the file holds.

The restart is started with launch links: while it runs, no token of them
is readable in /proc/<pid>/cmdline, and the process that replaces it runs
with the same flags and without the links. A quit signal sent while the
replacing process still loads waits for its handlers: it quits with 0.
Exits 77 (skipped) without a display, WebKitWebDriver or PulseAudio.
"""
import argparse
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "deeplinks"))
import qova_webdriver as wd  # noqa: E402

SECRET = "quit-e2e-secret-5d21"
LINKS = [f"qova://auth?token={SECRET}", "qova://app/inbox"]
SYSTEM_PYTHON = "/usr/bin/python3"

LISTEN = """
const done = arguments[arguments.length - 1];
window.__levels = 0;
window.__QOVA__.listen("meeting-capture://level", () => { window.__levels++; })
  .then(() => done(true), (e) => done(String(e)));
"""


def wait_until(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


class Pulse:
    """A PulseAudio daemon of this script's own: a null sink and a sine
    source that is the default microphone."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qova-quit-pulse-")
        socket = os.path.join(self.dir, "native")
        self.server = f"unix:{socket}"
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir)
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.dir, "pulse.log"), "w")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "--realtime=no", "--high-priority=no",
             "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=spk",
             "-L", "module-sine-source source_name=mic rate=48000 frequency=440"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        ok = wait_until(lambda: self.pactl("set-default-source", "mic") == 0, 20)
        if not ok:
            self.stop()
            raise RuntimeError("the test's PulseAudio did not start")

    def pactl(self, *args):
        return subprocess.run(["pactl", f"--server={self.server}", *args], capture_output=True).returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def wav_problem(path):
    """None when the file is a whole spool WAV (stereo 16-bit 16000 Hz, its
    header declaring exactly the data it holds, some of it); else why not."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 44:
        return f"{len(data)} bytes, less than a header"
    riff, riff_size, wave, fmt, fmt_size, tag, channels, rate, _, _, bits, chunk, size = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", data[:44])
    if (riff, wave, fmt, chunk) != (b"RIFF", b"WAVE", b"fmt ", b"data") or fmt_size != 16 or tag != 1:
        return "not a canonical PCM WAV header"
    if (channels, rate, bits) != (2, 16000, 16):
        return f"{channels} channels, {rate} Hz, {bits} bits"
    if riff_size != len(data) - 8 or size != len(data) - 44:
        return f"the header declares {size} bytes of data (RIFF {riff_size}), the file holds {len(data) - 44}"
    if size == 0:
        return "no audio"
    return None


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def catches(pid, sig):
    """Whether `pid` has a handler of its own for `sig` (SigCgt)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


def below(pid, exe):
    """The first process under `pid`, at any depth, running `exe`."""
    todo = [pid]
    while todo:
        for child in wd._children(todo.pop()):
            try:
                if os.path.realpath(f"/proc/{child}/exe") == exe:
                    return child
            except OSError:
                pass
            todo.append(child)
    return None


class Run:
    """One app run: its own folders and session bus, started through a
    wrapper that writes the app's exit status to a file."""

    def __init__(self, app, pulse, name):
        safe = "".join(c if c.isalnum() else "-" for c in name)
        self.root, self.env, self.binary = wd.prepare_run(app, f"qova-quit-{safe}-")
        self.env["PULSE_SERVER"] = pulse.server
        self.pulse = pulse
        self.env["NO_AT_BRIDGE"] = "1"
        self.status_file = os.path.join(self.root, "exit-status")
        self.wrapper = os.path.join(self.root, "run-app.sh")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{self.binary}" "$@"\necho $? > "{self.status_file}.part"\n'
                    f'mv "{self.status_file}.part" "{self.status_file}"\n')
        os.chmod(self.wrapper, 0o755)
        self.desktop = None
        self.driver = None
        self.session = None

    def start(self, args=(), with_tray=False):
        if with_tray:
            from deeplinks_e2e import FakeDesktop
            self.desktop = FakeDesktop(self.env)
        self.driver = wd.Driver(self.env)
        self.session = wd.Session(self.driver, self.wrapper, list(args))
        # The driver started the wrapper; the app runs below it.
        self.session.binary = os.path.realpath(self.binary)
        self.session.app_pid = wait_until(lambda: below(self.driver.proc.pid, self.session.binary), 10)
        return self.session.app_pid

    def status(self, timeout):
        if not wait_until(lambda: os.path.exists(self.status_file), timeout):
            return None
        with open(self.status_file) as f:
            return f.read().strip()

    def spools(self):
        return glob.glob(os.path.join(self.root, "cache", "*", "recordings", "spool-*.wav"))

    def close(self):
        if self.session:
            self.session.close()
        if self.driver:
            self.driver.stop()
        if self.desktop:
            self.desktop.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def record(checks, run, name):
    """Starts a recording and waits for the page to hear its levels."""
    s = run.session
    if not s.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'", 30):
        checks.check(f"{name}: the main page loads with its bridge", False)
        return False
    checks.equal(f"{name}: the page listens to the levels", s.execute_async(LISTEN), True)
    started = s.invoke("start_meeting_capture")
    checks.check(f"{name}: the recording starts with the microphone",
                 started[0] == "ok" and started[1].get("mic") is True, str(started))
    if started[0] != "ok":
        return False
    heard = s.wait_for("return window.__levels >= 5", 20)
    checks.check(f"{name}: the page hears the levels", heard)
    if not heard:
        show_logs(run, name)
    return heard


def show_logs(run, name):
    """The app's and the sound server's last lines, for a case that failed."""
    for what, path in (("app", run.driver.log.name), ("pulse", run.pulse.log.name)):
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()[-20:]
        except OSError as e:
            lines = [f"(unreadable: {e})"]
        print(f"[e2e] {name}: the {what} log's last lines:", *lines, sep="\n  ", file=sys.stderr)


# Signals sent one after the other, this far apart: on a loaded machine the
# second lands while the first's quit is under way. An idle one may finish
# the quit sooner; a later signal that finds the process gone changed
# nothing, which is what is checked (the storm below lands in every step).
SIGNAL_GAP = 0.05
# "SIGTERM*": a SIGTERM this often from the first until the process is
# gone, so that some land in every step of the quit, the last ones included.
STORM_GAP = 0.01


def storm(pid, timeout=30):
    deadline = time.time() + timeout
    while wd._alive(pid) and time.time() < deadline:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            break
        time.sleep(STORM_GAP)


def quit_by(run, way):
    """Ends the app `way`; the page's own quits may lose their answer."""
    pid = run.session.app_pid
    if way == "SIGTERM*":
        storm(pid)
    elif way.startswith("SIG"):
        for i, name in enumerate(way.split("+")):
            if i:
                time.sleep(SIGNAL_GAP)
            try:
                os.kill(pid, getattr(signal, name))
            except ProcessLookupError:
                return i > 0
    elif way == "exit":
        try:
            run.session.invoke("plugin:process|exit", {"code": 0})
        except (OSError, wd.WebDriverError):
            pass
    elif way == "tray":
        item = wait_until(lambda: run.desktop.item, 15)
        layout = item and run.desktop.ask({"cmd": "layout"}).get("items", [])
        quit_item = [i for i in layout or [] if i["label"] == "Quit"]
        if not quit_item:
            return False
        run.desktop.ask({"cmd": "click", "id": quit_item[0]["id"]})
    return True


def check_recording(checks, run, name):
    spools = run.spools()
    checks.equal(f"{name}: one recording is kept", len(spools), 1)
    if spools:
        checks.equal(f"{name}: its WAV header matches its data", wav_problem(spools[0]), None)


def check_quit(checks, app, pulse, way):
    run = Run(app, pulse, way)
    try:
        run.start(with_tray=way == "tray")
        if not record(checks, run, way):
            return
        checks.check(f"{way}: the quit is sent", quit_by(run, way))
        checks.equal(f"{way}: the app exits with status 0", run.status(30), "0")
        check_recording(checks, run, way)
    finally:
        run.close()


def replaced(pid, want, timeout):
    """Polls /proc/<pid>/cmdline closely until it is `want` (the restart's
    exec has happened); the cmdline found last."""
    deadline = time.time() + timeout
    while True:
        got = cmdline(pid)
        if got == want or time.time() > deadline:
            return got
        time.sleep(0.001)


def check_restart(checks, app, pulse, signal_at_once=False):
    """The restart; with `signal_at_once`, a SIGTERM the moment the new image
    is there, before it can have installed its handlers."""
    name = "restart+SIGTERM" if signal_at_once else "restart"
    run = Run(app, pulse, name)
    try:
        pid = run.start(LINKS)
        if not record(checks, run, name):
            return
        before = cmdline(pid) or []
        checks.check(f"{name}: no token of a launch link is readable in the running app's cmdline",
                     before and not any(SECRET in a for a in before), str(before))
        checks.check(f"{name}: the links were read", run.session.invoke("take_pending_magic_link") == ("ok", SECRET))
        try:
            run.session.invoke("plugin:process|restart")
        except (OSError, wd.WebDriverError):
            pass
        want = [before[0], "--automation"]
        after = replaced(pid, want, 30)
        if signal_at_once and after == want:
            os.kill(pid, signal.SIGTERM)
        checks.equal(f"{name}: the process is replaced with its flags and without the links", after, want)
        if not signal_at_once:
            checks.equal(f"{name}: the old process did not end on its own", run.status(0), None)
            # The process that replaced it quits cleanly too, once it
            # listens for the signal.
            if after == want and wait_until(lambda: catches(pid, signal.SIGTERM), 30):
                os.kill(pid, signal.SIGTERM)
        checks.equal(f"{name}: the restarted app exits with status 0", run.status(30), "0")
        check_recording(checks, run, name)
    finally:
        run.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--ways", default="SIGTERM,SIGINT,SIGHUP,SIGTERM+SIGTERM,SIGTERM+SIGHUP+SIGTERM,SIGTERM*,exit,"
                    "restart,restart+SIGTERM,tray")
    opts = ap.parse_args()
    wd.require_display()
    if not shutil.which("pulseaudio") or not shutil.which("pactl"):
        wd.skip("PulseAudio is not installed")
    ways = opts.ways.split(",")
    if "tray" in ways and not os.path.exists(SYSTEM_PYTHON):
        ways.remove("tray")
    checks = wd.Checks()
    pulse = Pulse()
    try:
        for way in ways:
            if way in ("restart", "restart+SIGTERM"):
                check_restart(checks, opts.app, pulse, signal_at_once=way == "restart+SIGTERM")
            else:
                check_quit(checks, opts.app, pulse, way)
    finally:
        pulse.stop()
    checks.exit()


if __name__ == "__main__":
    main()
