#!/usr/bin/env python3
"""The real app starts and answers with a FIFO in place of each data file.

Usage: data_files_e2e.py --app <qova-desktop-app (test build)>

Before the app starts, every file it reads or writes in place in its data
folder, the sign-in folder and its log folder (its own log included) is a
FIFO with no writer or reader: opening one the ordinary way waits for the
other end for good, on whichever thread does it. The main window must come
up, and the commands that read or write those files must answer with what
a missing or unreadable file gives, while the FIFOs the app only reads stay
where they are. Exits 77 (skipped) without a
display or WebKitWebDriver.
"""
import argparse
import os
import shutil
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import qova_webdriver as wd  # noqa: E402

READY = "return !!window.__QOVA__ && document.readyState === 'complete'"

# Files the app only reads (or writes in place) at start and through the
# commands below: each must still be a FIFO afterwards.
KEPT = {
    "data": ["launcher-settings.json", "app-file-grants.v1.json", "scheduled-tasks-settings.json",
             "scheduled-tasks-user.txt", "browser-settings.json", "browser-device-id"],
    "sign-in": ["email", "profile.json"],
    "logs": ["qova.log", "hang-20260101T000000Z.txt"],
}
# Read at start and then set aside or replaced by the app: only the start
# and the answers count.
OTHERS = {"data": ["scheduled-tasks.json", "file-export-temps"]}

# Generous: a frozen main thread never answers, a working one in seconds.
BOUND = 60


def is_fifo(path):
    try:
        return stat.S_ISFIFO(os.lstat(path).st_mode)
    except OSError:
        return False


def answers(session, checks, folders):
    """The commands that read or write the FIFOs answer as for missing or
    unreadable files; the FIFOs only read stay."""
    session.cmd("POST", "/timeouts", {"script": BOUND * 1000})

    def call(command, args=None):
        return session.invoke(command, args)

    checks.equal("the launcher shortcut is the default", call("launcher_shortcut_get"),
                 ("ok", "CmdOrCtrl+Shift+Space"))
    checks.equal("no folder grants", call("app_file_grants_list"), ("ok", []))
    checks.equal("no tasks", call("tasks_list"), ("ok", []))
    checks.equal("launch at login is off", call("tasks_get_settings"), ("ok", {"launchAtLogin": False}))
    checks.equal("the active user is set", call("tasks_set_active_user", {"userId": "u-1"}), ("ok", None))
    checks.equal("no stored e-mail", call("get_stored_email"), ("ok", None))
    checks.equal("browser settings are the defaults", call("browser_settings_get"),
                 ("ok", {"headless": False, "profile": "", "profileConsentAt": ""}))
    status, device = call("browser_device_id")
    checks.check("a device identity is made", status == "ok" and str(device).startswith("desktop-browser:"),
                 f"{status} {device!r}")
    status, sentence = call("browser_settings_set", {"settings": {"headless": True}})
    checks.check("a settings write fails with a sentence",
                 status == "err" and str(sentence).startswith("write browser-settings.json: "),
                 f"{status} {sentence!r}")
    for where, names in KEPT.items():
        for name in names:
            checks.check(f"{where}/{name} is still the FIFO", is_fifo(os.path.join(folders[where], name)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    root, env, binary = wd.prepare_run(ap.parse_args().app, "qova-e2e-data-files-")
    folders = {
        "data": os.path.join(env["XDG_DATA_HOME"], "com.tessiro.desktop"),
        "sign-in": os.path.join(env["XDG_CONFIG_HOME"], "ai.tessiro.desktop"),
        "logs": os.path.join(env["XDG_STATE_HOME"], "com.tessiro.desktop", "logs"),
    }
    for group in (KEPT, OTHERS):
        for where, names in group.items():
            os.makedirs(folders[where], exist_ok=True)
            for name in names:
                os.mkfifo(os.path.join(folders[where], name), 0o600)
    checks = wd.Checks()
    driver = wd.Driver(env)
    try:
        started = time.time()
        try:
            # The driver's answer waits for the app's main webview, so a
            # start that hangs fails here.
            session = wd.Session(driver, binary)
        except (OSError, wd.WebDriverError) as e:
            checks.check("the main window comes up", False, f"no session after {time.time() - started:.1f} s: {e}")
            session = None
        if session:
            try:
                up = session.wait_for(READY, BOUND)
                checks.check("the main window comes up", up, f"not ready after {time.time() - started:.1f} s")
                if up:
                    print(f"[e2e] the main page was ready {time.time() - started:.1f} s after the launch", flush=True)
                    answers(session, checks, folders)
            finally:
                session.close()
    finally:
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
