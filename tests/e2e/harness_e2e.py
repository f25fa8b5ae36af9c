#!/usr/bin/env python3
"""The end-to-end harness ends the app it started in every path.

Usage: harness_e2e.py --app <qova-desktop-app>

The driver is killed under a running session, which leaves its app behind
with no session. Closing the session must end that app by its pid; a second
launch on the same private bus must then start an app of its own instead of
being handed to the old one by the single-instance rule. Exits 77 (skipped)
without a display or without WebKitWebDriver.
"""
import argparse
import os
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qova_webdriver as wd  # noqa: E402

READY = "return !!window.__QOVA__ && document.readyState === 'complete'"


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
    finally:
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
