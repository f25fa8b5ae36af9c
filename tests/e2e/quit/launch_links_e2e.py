#!/usr/bin/env python3
"""The tokens of a launch's links are hidden before the app does anything.

Usage: launch_links_e2e.py --app <qova-desktop-app>

The app is started with qova: links and QOVA_ENDPOINTS_FILE, the first file
of its own it reads, right after it has read its arguments. The moment it
opens that file (inotify), its /proc/<pid>/cmdline must hold no token: the
links are shown as "qova:" and stars. The same holds for a second launch
that hands its link over to the running app and exits 0.
Exits 77 (skipped) without a display or WebKitWebDriver.
"""
import argparse
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import qova_webdriver as wd  # noqa: E402
from quit_e2e import cmdline, wait_until  # noqa: E402

IN_OPEN = 0x20
BUS_NAME = "com.tessiro.desktop"


class OpenWatch:
    """inotify's IN_OPEN on one file."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify could not watch " + path)

    def drain(self):
        try:
            while os.read(self.fd, 4096):
                pass
        except BlockingIOError:
            pass

    def wait(self, timeout):
        """Whether the file was opened within `timeout` seconds."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        self.drain()
        return bool(ready)

    def close(self):
        os.close(self.fd)


def hidden(link):
    colon = link.index(":")
    return link[:colon + 1] + "*" * (len(link) - colon - 1)


def owned(env):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{BUS_NAME}"],
                       env=env, capture_output=True, text=True)
    return "boolean true" in r.stdout


def exit_code(proc, timeout=60):
    """The process's exit code; killed (and so not 0) after `timeout`."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def launch(checks, name, binary, links, env, watch):
    """Starts the app with `links`; checks its cmdline the moment it opens
    the endpoints file. Returns the process."""
    watch.drain()
    with open(os.path.join(os.path.dirname(env["HOME"]), f"{name}.log"), "w") as log:
        proc = subprocess.Popen([binary, *links], env=env, stdout=log, stderr=subprocess.STDOUT)
    opened = watch.wait(60)
    shown = cmdline(proc.pid)
    checks.check(f"{name}: the app reads its endpoints file", opened)
    checks.equal(f"{name}: by then its cmdline shows the links without their tokens", shown,
                 [binary, *[hidden(link) for link in links]])
    return proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    root, env, binary = wd.prepare_run(opts.app, "qova-launch-links-")
    if not shutil.which("dbus-send") or "DBUS_SESSION_BUS_ADDRESS" not in env:
        wd.skip("dbus-daemon or dbus-send is not installed")
    env["NO_AT_BRIDGE"] = "1"
    endpoints = os.path.join(root, "endpoints.json")
    with open(endpoints, "w") as f:
        f.write("{}\n")
    env["QOVA_ENDPOINTS_FILE"] = endpoints
    checks = wd.Checks()
    watch = OpenWatch(endpoints)
    first = None
    try:
        first = launch(checks, "launch", binary, ["qova://auth?token=launch-e2e-secret-1", "qova://app/inbox"], env,
                       watch)
        checks.check("launch: the app owns its bus name", wait_until(lambda: owned(env), 60))
        second = launch(checks, "hand-over", binary, ["qova://auth?token=launch-e2e-secret-2"], env, watch)
        checks.equal("hand-over: the second launch hands its link over and exits 0", exit_code(second), 0)
        first.send_signal(signal.SIGTERM)
        checks.equal("launch: the app quits with 0", exit_code(first), 0)
    finally:
        if first and first.poll() is None:
            first.kill()
            first.wait()
        watch.close()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
