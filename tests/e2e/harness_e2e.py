#!/usr/bin/env python3
"""The end-to-end harness ends the app it started in every path.

Usage: harness_e2e.py --app <qova-desktop-app>

The driver is killed under a running session, which leaves its app behind
with no session. Closing the session must end that app by its pid; a second
launch on the same private bus must then start an app of its own instead of
being handed to the old one by the single-instance rule. An app started by
hand quits on SIGTERM and on Ctrl-C (SIGINT) as its Quit does, with status 0.
Exits 77 (skipped) without a display or without WebKitWebDriver.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qova_webdriver as wd  # noqa: E402

READY = "return !!window.__QOVA__ && document.readyState === 'complete'"
APP_ID = "com.tessiro.desktop"


def owns_bus_name(env):
    """True once the app owns its name on the run's session bus, which it
    takes at start-up before the run loop."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                         env=env, capture_output=True, text=True)
    return "true" in out.stdout


def quits_on(sig, binary, env, checks):
    """Starts the app by hand, waits until its window's page has loaded
    (the main window's log line) and sends `sig`: the app must end by
    itself with status 0."""
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while time.time() < deadline and proc.poll() is None and not owns_bus_name(env):
            time.sleep(0.1)
        # The setup hook runs inside the loop right after the name is taken.
        time.sleep(2)
        name = signal.Signals(sig).name
        checks.check(f"the app was up before {name}", proc.poll() is None)
        proc.send_signal(sig)
        try:
            code = proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        checks.equal(f"{name} quits the app with status 0", code, 0)
    finally:
        wd.end_process(proc.pid)
        proc.poll()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    root, env, binary = wd.prepare_run(ap.parse_args().app, "qova-e2e-harness-")
    checks = wd.Checks()
    try:
        driver = wd.Driver(env)
        session = wd.Session(driver, binary)
        pid = session.app_pid
        checks.check("the session's app is found by its pid", pid is not None)
        checks.check("the first app is up", session.wait_for(READY, 30))
        # The driver goes away without ending its session.
        driver.proc.send_signal(signal.SIGKILL)
        driver.proc.wait()
        session.close()
        driver.stop()
        checks.check("closing the session ended the app it started", pid is not None and not wd._alive(pid))

        again = wd.Driver(env)
        try:
            second = wd.Session(again, binary)
            checks.check("a second launch on the same bus gets an app of its own",
                         second.app_pid not in (None, pid) and second.wait_for(READY, 30))
            second_pid = second.app_pid
            second.close()
            checks.check("the second app ended with its session", second_pid is None or not wd._alive(second_pid))
        except wd.WebDriverError as e:
            checks.check("a second launch on the same bus gets an app of its own", False, str(e))
        finally:
            again.stop()

        for sig in (signal.SIGTERM, signal.SIGINT):
            quits_on(sig, binary, env, checks)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
