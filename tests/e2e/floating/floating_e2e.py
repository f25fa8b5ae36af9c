#!/usr/bin/env python3
"""End-to-end checks of the floating windows' real X geometry.

Usage: floating_e2e.py --app <qova-desktop-app>

On an Xvfb screen of its own that is 1440 x 900 points, at scale 1 and at
GDK_SCALE=2, with no window manager (windows go exactly where they are put):
  - the recorder pill opens hidden, shows itself (the web client here never
    reveals it), and is 52 x 108 points at (1364, 744), its page 52 x 108
    CSS pixels, although that page lays out far taller while hidden;
  - collapse_recorder keeps it there and hides the main window,
    expand_recorder brings the main window back;
  - the warning makes it 134 points tall at y 718 (twice over, the same),
    and without it it is 108 tall at y 744 again: the bottom edge stays at
    852, also after 21 changes asked back to back;
  - the meeting prompt (320 x 76 at (1096, 24)) and a reminder card
    (360 x 116 at (1064, 24)) keep their sizes once their pages have loaded.
Exits 77 (skipped) without a display or WebKitWebDriver.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qova_webdriver as wd  # noqa: E402

READY = "return !!window.__QOVA__ && document.readyState === 'complete'"
SCREEN = (1440, 900)  # points
# Generous: the pill shows itself 1.2 s after it opens, and WebKit is slow
# under the sanitizers on a busy machine.
WAIT = 30.0


def wait_until(pred, timeout=WAIT):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def visible_windows(env, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env, capture_output=True,
                       text=True)
    return r.stdout.split()


def one_floating_window(env):
    """The one shown window titled "Qova" (every floating window is)."""
    ids = wait_until(lambda: visible_windows(env, "Qova"))
    return ids[0] if len(ids) == 1 else None


def rect(x, y, width, height, scale):
    return {"x": x * scale, "y": y * scale, "width": width * scale, "height": height * scale}


def settled(env, wid, want):
    """The window's geometry once it is `want`, or what it is at the end."""
    return wait_until(lambda: wd.x_geometry(env, wid) == want and want) or wd.x_geometry(env, wid)


def switch_to_page(session, path):
    """Makes the webview showing `path` the session's current one, once it
    has loaded; False when there is none."""
    def find():
        for handle in session.cmd("GET", "/window/handles"):
            session.cmd("POST", "/window", {"handle": handle})
            if session.execute("return location.pathname") == path and session.execute(READY):
                return True
        return False
    return wait_until(find)


def page_size(session):
    return session.execute("return [window.innerWidth, window.innerHeight]")


def check_pill(session, env, checks, scale, tag):
    main = session.cmd("GET", "/window")
    checks.equal(f"{tag} open_recorder_pill", session.invoke("open_recorder_pill", {}), ("ok", None))
    wid = one_floating_window(env)
    checks.check(f"{tag} the pill shows itself", wid is not None)
    if not wid:
        return
    collapsed = rect(1364, 744, 52, 108, scale)
    checks.equal(f"{tag} the pill is 52 x 108 at (1364, 744)", settled(env, wid, collapsed), collapsed)
    checks.check(f"{tag} the pill's page loads", switch_to_page(session, "/recorder-pill"))
    checks.equal(f"{tag} the pill's page is 52 x 108", page_size(session), [52, 108])
    # The page has laid out by now: its size must not have pulled the window.
    checks.equal(f"{tag} the loaded pill stays 52 x 108", wd.x_geometry(env, wid), collapsed)
    session.cmd("POST", "/window", {"handle": main})

    checks.equal(f"{tag} collapse_recorder", session.invoke("collapse_recorder"), ("ok", None))
    checks.check(f"{tag} collapse_recorder hides the main window",
                 wait_until(lambda: not visible_windows(env, "Qova Workspace")))
    checks.equal(f"{tag} the collapsed pill stays put", wd.x_geometry(env, wid), collapsed)
    checks.equal(f"{tag} expand_recorder", session.invoke("expand_recorder"), ("ok", None))
    checks.check(f"{tag} expand_recorder shows the main window",
                 wait_until(lambda: visible_windows(env, "Qova Workspace")))

    warning = rect(1364, 718, 52, 134, scale)
    for attempt in ("", " again"):
        checks.equal(f"{tag} warning on{attempt}", session.invoke("set_recorder_pill_warning", {"showing": True}),
                     ("ok", None))
        got = settled(env, wid, warning)
        checks.equal(f"{tag} with the warning{attempt} the pill is 52 x 134 at y 718", got, warning)
        checks.equal(f"{tag} the bottom edge stays{attempt}", got["y"] + got["height"], 852 * scale)
    checks.check(f"{tag} the pill's page grows with it",
                 switch_to_page(session, "/recorder-pill") and wait_until(lambda: page_size(session) == [52, 134]))
    session.cmd("POST", "/window", {"handle": main})
    checks.equal(f"{tag} warning off", session.invoke("set_recorder_pill_warning", {"showing": False}), ("ok", None))
    checks.equal(f"{tag} without the warning the pill is back at (1364, 744)", settled(env, wid, collapsed),
                 collapsed)

    # Changes asked back to back, each before the one before it has landed
    # on the X server: the bottom edge still stays at 852.
    toggles = session.execute_async("""
      const done = arguments[arguments.length - 1];
      (async () => {
        const out = [];
        for (let i = 0; i < 21; ++i)
          out.push(await window.__QOVA__.invoke('set_recorder_pill_warning', {showing: i % 2 === 0})
                     .then(() => 'ok', e => String(e)));
        done(out);
      })();
    """)
    checks.equal(f"{tag} 21 warning changes back to back", toggles, ["ok"] * 21)
    checks.equal(f"{tag} after them the warning pill is 52 x 134 at y 718", settled(env, wid, warning), warning)
    checks.equal(f"{tag} warning off after them", session.invoke("set_recorder_pill_warning", {"showing": False}),
                 ("ok", None))
    checks.equal(f"{tag} and the pill is back at (1364, 744)", settled(env, wid, collapsed), collapsed)

    checks.equal(f"{tag} close_recorder_pill", session.invoke("close_recorder_pill"), ("ok", None))
    checks.check(f"{tag} the pill goes", wait_until(lambda: not visible_windows(env, "Qova")))


def check_card(session, env, checks, tag, name, command, args, path, want):
    checks.equal(f"{tag} {command}", session.invoke(command, args), ("ok", None))
    wid = one_floating_window(env)
    checks.check(f"{tag} the {name} shows", wid is not None)
    if not wid:
        return
    main = session.cmd("GET", "/window")
    checks.check(f"{tag} the {name}'s page loads", switch_to_page(session, path))
    session.cmd("POST", "/window", {"handle": main})
    checks.equal(f"{tag} the loaded {name} keeps its size and place", settled(env, wid, want), want)


def run(binary, base_env, scale, checks):
    tag = f"[scale {scale}]"
    xvfb, display = wd.start_xvfb(f"{SCREEN[0] * scale}x{SCREEN[1] * scale}")
    env = dict(base_env, DISPLAY=display, NO_AT_BRIDGE="1")
    if scale != 1:
        env["GDK_SCALE"] = str(scale)
    driver = wd.Driver(env)
    session = None
    try:
        session = wd.Session(driver, binary)
        checks.check(f"{tag} the main page loads with its bridge", session.wait_for(READY, 60))
        check_pill(session, env, checks, scale, tag)
        check_card(session, env, checks, tag, "prompt", "open_meeting_prompt", {"appName": "Call"},
                   "/meeting-prompt", rect(1096, 24, 320, 76, scale))
        checks.equal(f"{tag} close_meeting_prompt", session.invoke("close_meeting_prompt"), ("ok", None))
        checks.check(f"{tag} the prompt goes", wait_until(lambda: not visible_windows(env, "Qova")))
        check_card(session, env, checks, tag, "reminder card", "show_meeting_reminder",
                   {"payload": {"title": "Standup", "start": "2026-01-05T09:00:00Z", "leadMinutes": 5}},
                   "/reminder.html", rect(1064, 24, 360, 116, scale))
    except (wd.WebDriverError, OSError) as e:
        checks.check(f"{tag} the session ran to the end", False, str(e))
    finally:
        if session:
            session.close()
        driver.stop()
        xvfb.terminate()
        xvfb.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    root, env, binary = wd.prepare_run(opts.app, "qova-e2e-floating-")
    if not shutil.which("xdotool") or not shutil.which("xwininfo"):
        wd.skip("xdotool and xwininfo are needed")
    checks = wd.Checks()
    try:
        for scale in (1, 2):
            run(binary, env, scale, checks)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
