#!/usr/bin/env python3
"""End-to-end checks of the shell plugins on the real app.

Usage: plugins_e2e.py --app <qova-desktop-app>

From the main page, through the page's real bridge: a window command, the
clipboard, file-system writes inside the recordings scope and outside it
(also through ".." and a symlink), and the opener with an https URL (which
a recording XDG handler receives) and with a javascript: URL. Exits 77
(skipped) without a display or WebKitWebDriver, or when this build of the
app does not register the shell plugins.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import qova_webdriver as wd  # noqa: E402

ACL = "Command plugin:fs|write_text_file not allowed by ACL"


def install_recording_handler(env, root):
    """An https handler that writes the URL it gets into a file."""
    record = os.path.join(root, "opened-url.txt")
    script = os.path.join(root, "record-url")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{record}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "qova-e2e-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=qova-e2e-recorder.desktop\n"
                "x-scheme-handler/http=qova-e2e-recorder.desktop\n")
    return record


def clipboard_text(env):
    """The CLIPBOARD selection's text, read by another X client."""
    code = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
            "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text();"
            "print(t if t is not None else '', end='')")
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, timeout=20)
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    wd.require_display()

    root = tempfile.mkdtemp(prefix="qova-e2e-plugins-")
    env = wd.app_environment(root)
    record = install_recording_handler(env, root)
    binary = wd.make_bundle(opts.app, root)
    cache = os.path.join(env["XDG_CACHE_HOME"], "com.tessiro.desktop")
    recordings = os.path.join(cache, "recordings")
    outside = os.path.join(root, "outside")
    os.makedirs(outside)

    checks = wd.Checks()
    driver = wd.Driver(env)
    session = None
    try:
        session = wd.Session(driver, binary)
        checks.check("the main page loads with its bridge",
                     session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'"))
        probe = session.invoke("plugin:clipboard|write_text", {"text": "Qova e2e clipboard ✓"})
        if probe[0] == "err" and probe[1].endswith("not found"):
            wd.skip("this build of the app does not register the shell plugins")

        # A window command of the tables.
        checks.equal("window set_min_size", session.invoke("plugin:window|set_min_size",
                                                          {"width": 900, "height": 600}), ("ok", None))
        checks.equal("window is_maximized answers", session.invoke("plugin:window|is_maximized"), ("ok", False))

        # The clipboard.
        checks.equal("clipboard write_text", probe, ("ok", None))
        checks.equal("another client reads the clipboard", clipboard_text(env), "Qova e2e clipboard ✓")

        # The recordings scope.
        checks.equal("mkdir of the recordings folder",
                     session.invoke("plugin:fs|mkdir", {"path": recordings, "options": {"recursive": True}}),
                     ("ok", None))
        inside = os.path.join(recordings, "spool-e2e.txt")
        checks.equal("write inside the scope",
                     session.invoke("plugin:fs|write_text_file", {"path": inside, "data": "spooled"}), ("ok", None))
        checks.check("the file is written", os.path.exists(inside) and open(inside).read() == "spooled")
        os.symlink(outside, os.path.join(recordings, "escape"))
        for name, path in [("outside the scope", os.path.join(cache, "not-recordings.txt")),
                           ("through ..", os.path.join(recordings, "..", "dotdot.txt")),
                           ("through a symlink", os.path.join(recordings, "escape", "linked.txt"))]:
            checks.equal(f"write {name} is refused",
                         session.invoke("plugin:fs|write_text_file", {"path": path, "data": "x"}), ("err", ACL))
        checks.check("nothing was written outside",
                     not os.listdir(outside) and not os.path.exists(os.path.join(cache, "not-recordings.txt"))
                     and not os.path.exists(os.path.join(cache, "dotdot.txt")))

        # The opener.
        url = "https://qova.example/e2e?from=opener&x=%20y"
        checks.equal("open an https URL", session.invoke("plugin:opener|open_url", {"url": url}), ("ok", None))
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(record):
            time.sleep(0.05)
        time.sleep(0.2)
        checks.equal("the XDG handler receives the URL", open(record).read() if os.path.exists(record) else None, url)
        checks.equal("a javascript: URL is refused",
                     session.invoke("plugin:opener|open_url", {"url": "javascript:alert(1)"}),
                     ("err", "Command plugin:opener|open_url not allowed by ACL"))
    except wd.WebDriverError as e:
        checks.check("webdriver session", False, str(e))
    finally:
        if session:
            session.close()
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
