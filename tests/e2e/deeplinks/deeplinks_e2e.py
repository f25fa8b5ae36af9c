#!/usr/bin/env python3
"""End-to-end checks of deep links, the main window services and the tray
on the real app.

Usage: deeplinks_e2e.py --app <qova-desktop-app> --source <repository root>

Under the display and private session bus of scripts/with-services:
  - the desktop entry makes GIO pick the app for qova: links;
  - a launch with links stores them for the take commands and emits nothing;
  - second launches hand their links to the running app and exit 0 ("open-app"
    to main, "magic-link-token" to every window), with no token in any output;
  - X11 buttons 8 and 9 on the main window emit "history-nav";
  - the tray's exported menu (read by a fake tray host), a click on it,
    close-to-tray with one notification (fake notification daemon) and quit;
  - the main window's size on Xvfb screens of several sizes, and one
    "[tray] setup failed" line when there is no session bus;
  - the stand-in page lists the links handed to it, never a token;
  - without a display, one line that says a display is needed.
Exits 77 (skipped) without a display, a session bus or WebKitWebDriver.
"""
import argparse
import ctypes
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qova_webdriver as wd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Qova Workspace"
DESKTOP_ID = "com.tessiro.desktop.desktop"
SYSTEM_PYTHON = "/usr/bin/python3"

LISTEN = """
const done = arguments[arguments.length - 1];
window.__seen = [];
const names = ["open-app", "magic-link-token", "history-nav", "tray://action"];
Promise.all(names.map((n) => window.__QOVA__.listen(n, (p) => window.__seen.push([n, p])))).then(() => done(true));
"""


class FakeDesktop:
    """tests/e2e/deeplinks/fake_desktop.py on the session bus."""

    def __init__(self, env):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "fake_desktop.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.replies = queue.Queue()
        self.notifications = []
        self.item = None
        threading.Thread(target=self._read, daemon=True).start()
        first = self.events.get(timeout=15)
        if first.get("event") != "ready":
            raise RuntimeError(f"the fake desktop did not start: {first}")

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "reply" in msg:
                self.replies.put(msg)
            elif msg.get("event") == "notify":
                self.notifications.append(msg)
            elif msg.get("event") == "item":
                self.item = msg
            else:
                self.events.put(msg)

    def ask(self, cmd, timeout=10):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def wait_until(pred, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def find_window(env, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], env=env,
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.1)
    return None


# A close request as a window manager sends it: WM_PROTOCOLS / WM_DELETE_WINDOW.
class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(display, wid):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return False
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(wid)
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0
    x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return True


def sizing_run(binary, base_env, size, scale=None, bus=True):
    """Starts the app alone on a new screen (and its own session bus) and
    returns (geometry or None, standard error)."""
    xvfb, display = wd.start_xvfb(size)
    env = dict(base_env, DISPLAY=display, NO_AT_BRIDGE="1")
    if scale:
        env["GDK_SCALE"] = str(scale)
    cmd = [binary]
    if bus:
        cmd = ["dbus-run-session", "--", binary]
    else:
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qova-e2e-bus"
    err = tempfile.TemporaryFile()
    app = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    try:
        wid = find_window(env)
        geo = None
        if wid:
            # Settle: the size is set once, in the setup hook.
            time.sleep(0.5)
            geo = wd.x_geometry(env, wid)
        return geo, err
    finally:
        os.killpg(app.pid, 15)
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, 9)
            app.wait()
        xvfb.terminate()
        xvfb.wait()


READY = "return !!window.__QOVA__ && document.readyState === 'complete'"
SECRET = "e2e-secret-token-7f3a"


def seen(session):
    return session.execute("return window.__seen")


def desktop_entry(run):
    """The desktop entry: GIO hands qova: links to this copy of the app."""
    checks, env = run.checks, run.env
    reg = subprocess.run(["bash", os.path.join(run.source, "src", "shell", "app_link", "register-url-handler.sh"),
                          run.binary], env=env, capture_output=True, text=True)
    checks.equal("the URL handler registers", (reg.returncode, reg.stderr), (0, ""))
    mime = subprocess.run(["gio", "mime", "x-scheme-handler/qova"], env=env, capture_output=True, text=True).stdout
    checks.check("GIO picks the app for qova: links", f"“x-scheme-handler/qova”: {DESKTOP_ID}" in mime, mime)


def cold_launch(run):
    """Cold launch: the links are stored, nothing is emitted."""
    checks = run.checks
    run.session = session = wd.Session(run.driver, run.binary, ["qova://app/inbox", "qova://auth?token=cold-token"])
    checks.check("the main page loads with its bridge", session.wait_for(READY, 30))
    if session.invoke("get_platform_info") == ("err", "Command get_platform_info not found"):
        wd.skip("the application does not wire deep links yet")
    session.execute_async(LISTEN)
    checks.equal("cold in-app link is pending", session.invoke("take_pending_app_link"), ("ok", "/apps/inbox"))
    checks.equal("and is taken once", session.invoke("take_pending_app_link"), ("ok", None))
    checks.equal("cold token is pending", session.invoke("take_pending_magic_link"), ("ok", "cold-token"))
    checks.equal("a cold launch emits nothing", seen(session), [])


def warm_links(run):
    """Warm links from second launches. The page says "Connected" once it
    listens for them."""
    checks, session, env, binary = run.checks, run.session, run.env, run.binary
    checks.check("the page listens for links", session.wait_for(
        "return document.getElementById('status').textContent === 'Connected to the desktop app.'", 30))
    second = subprocess.run([binary, "qova://app/agent-1/notes?tab=2"], env=env, capture_output=True, text=True,
                            timeout=30)
    checks.equal("the second launch exits 0", second.returncode, 0)
    got = wait_until(lambda: seen(session))
    checks.equal("open-app reaches main with the route", got, [["open-app", "/apps/agent-1/notes?tab=2"]])
    checks.equal("the route stays pending too", session.invoke("take_pending_app_link"),
                 ("ok", "/apps/agent-1/notes?tab=2"))

    third = subprocess.run([binary, f"qova://auth?token={SECRET}"], env=env, capture_output=True, text=True,
                           timeout=30)
    checks.equal("the auth launch exits 0", third.returncode, 0)
    got = wait_until(lambda: len(seen(session)) == 2 and seen(session))
    checks.equal("magic-link-token carries the token", (got or [None, None])[1], ["magic-link-token", SECRET])
    checks.check("the second launches print nothing",
                 not (second.stdout + second.stderr + third.stdout + third.stderr),
                 second.stderr + third.stderr)

    opened = subprocess.run(["gio", "open", "qova://app/from-gio"], env=env, capture_output=True, text=True)
    got = wait_until(lambda: len(seen(session)) == 3 and seen(session))
    checks.equal("a link opened through GIO arrives", ((got or [None] * 3)[2], opened.returncode),
                 (["open-app", "/apps/from-gio"], 0))
    shown = session.execute("return [...document.querySelectorAll('#links li')].map((li) => li.textContent)")
    checks.equal("the page shows each link it was handed", shown,
                 ["Opened /apps/agent-1/notes?tab=2", "A sign-in link arrived.", "Opened /apps/from-gio"])
    checks.check("and never the token", SECRET not in session.execute("return document.body.innerText"))
    session.execute("window.__seen = []")


def mouse_buttons(run):
    """Mouse back and forward on the main window."""
    checks, session, env = run.checks, run.session, run.env
    run.wid = wid = find_window(env)
    checks.check("the main window is on screen", wid is not None)
    if not wid:
        return
    subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "300"], env=env)
    subprocess.run(["xdotool", "click", "8"], env=env)
    subprocess.run(["xdotool", "click", "9"], env=env)
    subprocess.run(["xdotool", "click", "2"], env=env)
    wait_until(lambda: len(seen(session)) >= 2 and seen(session))
    # A little longer: the middle click, sent last, would show up by now.
    time.sleep(0.3)
    checks.equal("buttons 8 and 9 navigate", seen(session), [["history-nav", "back"], ["history-nav", "forward"]])
    session.execute("window.__seen = []")
    # Another window's buttons are its own.
    opened = session.invoke("e2e_open_window", {"label": "reminder-e2e", "url": "reminder.html"})
    other = opened == ("ok", None) and wait_until(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^reminder-e2e$"], env=env, capture_output=True,
        text=True).stdout.split())
    checks.check("a second window opens", bool(other), str(opened))
    if other:
        subprocess.run(["xdotool", "windowraise", other[0]], env=env)
        subprocess.run(["xdotool", "mousemove", "--window", other[0], "100", "100"], env=env)
        subprocess.run(["xdotool", "click", "9"], env=env)
        # Nothing is to arrive: the click gets its time to be delivered.
        time.sleep(0.5)
        checks.equal("button 9 over another window emits nothing", seen(session), [])
        subprocess.run(["xdotool", "mousemove", "--window", wid, "1000", "600"], env=env)
        subprocess.run(["xdotool", "click", "9"], env=env)
        got = wait_until(lambda: seen(session))
        checks.equal("and over main it navigates", got, [["history-nav", "forward"]])
        session.execute("window.__seen = []")


def tray_menu(run):
    """The tray, as the desktop's tray host sees it."""
    checks, session, desktop = run.checks, run.session, run.desktop
    checks.check("the tray item registers with the watcher", wait_until(lambda: desktop.item, 15))
    if not desktop.item:
        return
    checks.equal("the tray title", desktop.ask({"cmd": "title"}).get("title"), "Qova")
    menu = [{"kind": "item", "id": "open", "label": "Open Qova", "enabled": True},
            {"kind": "separator"},
            {"kind": "item", "id": "version", "label": "Qova v0.88.17", "enabled": False},
            {"kind": "item", "id": "e2e-action", "label": "Do it", "enabled": True},
            {"kind": "item", "id": "quit", "label": "Quit", "enabled": True}]
    checks.equal("set_tray_menu", session.invoke("set_tray_menu", {"entries": menu}), ("ok", None))
    checks.equal("an unknown kind is refused", session.invoke("set_tray_menu", {"entries": [{"kind": "radio"}]}),
                 ("err", "invalid args `entries` for command `set_tray_menu`: "
                         "unknown variant `radio`, expected `item` or `separator`"))
    run.layout = layout = wait_until(
        lambda: (lambda l: len(l) == 5 and l)(desktop.ask({"cmd": "layout"}).get("items", [])))
    checks.equal("the exported menu", [(i["type"], i["label"], i["enabled"]) for i in layout or []],
                 [("", "Open Qova", True), ("separator", "", True), ("", "Qova v0.88.17", False),
                  ("", "Do it", True), ("", "Quit", True)])
    if layout:
        desktop.ask({"cmd": "click", "id": layout[3]["id"]})
        got = wait_until(lambda: seen(session))
        checks.equal("a click emits tray://action", got, [["tray://action", {"id": "e2e-action"}]])
    checks.equal("get_platform_info", session.invoke("get_platform_info"),
                 ("ok", {"os": "macos", "app_version": "0.88.17"}))


def close_to_tray(run):
    """Close-to-tray: two closes hide main; one notification."""
    checks, session, desktop, env, wid = run.checks, run.session, run.desktop, run.env, run.wid
    if not desktop.item or not wid:
        return
    main_hidden = lambda: session.invoke("plugin:window|is_visible", {"label": "main"}) == ("ok", False)  # noqa: E731
    request_close(env["DISPLAY"], wid)
    checks.check("the first close hides main", wait_until(main_hidden))
    session.invoke("plugin:window|show", {"label": "main"})
    # The window is shown again before the second close is sent.
    time.sleep(0.3)
    request_close(env["DISPLAY"], wid)
    checks.check("the second close hides main too", wait_until(main_hidden))
    wait_until(lambda: desktop.notifications, 5)
    # A second notification, were one sent, would arrive by now.
    time.sleep(0.5)
    checks.equal("one notification", [(n["summary"], n["body"]) for n in desktop.notifications],
                 [("Qova is still running", "Find it in the menu bar. Quit from the tray icon.")])
    # A bare second launch brings the window back.
    bare = subprocess.run([run.binary], env=env, capture_output=True, text=True, timeout=30)
    shown = wait_until(lambda: session.invoke("plugin:window|is_visible", {"label": "main"}) == ("ok", True))
    checks.check("a launch without links brings main forward", bare.returncode == 0 and shown)


def quit_from_tray(run):
    """Quit from the tray ends the app with status 0."""
    if not run.desktop.item or not run.wid:
        return
    pid = subprocess.run(["xdotool", "getwindowpid", run.wid], env=run.env, capture_output=True,
                         text=True).stdout.strip()
    if run.layout and pid.isdigit():
        run.desktop.ask({"cmd": "click", "id": run.layout[4]["id"]})
        # Ended or a zombie; a process reaped between two looks has ended too.
        gone = wait_until(lambda: not wd._alive(int(pid)), 15)
        run.checks.check("quit from the tray ends the app", gone)


def token_kept_out_of_output(run):
    with open(run.driver.log.name, errors="replace") as f:
        log = f.read()
    run.checks.check("the token never reaches the app's output", SECRET not in log)


def screen_sizes(run):
    """Sizing to the display, on screens of several sizes."""
    for size, scale, want in (("1440x875", None, {"x": 0, "y": 0, "width": 1440, "height": 875}),
                              ("2560x1415", None, {"x": 230, "y": 8, "width": 2100, "height": 1400}),
                              ("2880x1750", 2, {"x": 0, "y": 0, "width": 2880, "height": 1750}),
                              ("1460x800", None, {"width": 1460, "height": 800})):
        geo, _ = sizing_run(run.binary, run.env, size, scale)
        if geo and "x" not in want:
            geo = {"width": geo["width"], "height": geo["height"]}
        run.checks.equal(f"main window on a {size} screen" + (f" at scale {scale}" if scale else ""), geo, want)


def without_session_bus(run):
    geo, err = sizing_run(run.binary, run.env, "1460x800", bus=False)
    err.seek(0)
    lines = err.read().decode(errors="replace").splitlines()
    tray_lines = [l for l in lines if l.startswith("[tray] setup failed (continuing without tray): ")]
    run.checks.equal("without a session bus: one tray line", len(tray_lines), 1)
    run.checks.check("and the main window still opens", geo is not None)


def without_display(run):
    """Without a display: one line that says a display is needed, status 101."""
    headless = {k: v for k, v in run.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    alone = subprocess.run(["dbus-run-session", "--", run.binary], env=headless, capture_output=True, text=True,
                           timeout=60)
    run.checks.equal("without a display: status 101 and a line that says one is needed",
                     (alone.returncode, [l for l in alone.stderr.splitlines() if l.startswith("[shell] ")]),
                     (101, ["[shell] The app needs a display, and none could be opened "
                            "(neither DISPLAY nor WAYLAND_DISPLAY is set)."]))


# One app, started with links and driven through its session, the fake
# desktop and the X server of the run.
WITH_SESSION = [
    ("a cold launch stores its links", cold_launch),
    ("second launches hand their links over", warm_links),
    ("mouse back and forward", mouse_buttons),
    ("the tray menu", tray_menu),
    ("close to the tray", close_to_tray),
    ("quit from the tray", quit_from_tray),
    ("no token in the app's output", token_kept_out_of_output),
]

# Apps started alone, each on a screen or a bus of its own.
ALONE = [
    ("the main window on screens of several sizes", screen_sizes),
    ("without a session bus", without_session_bus),
    ("without a display", without_display),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--source", required=True)
    opts = ap.parse_args()
    wd.require_display()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        wd.skip("no session bus (run under scripts/with-services)")
    if not os.path.exists(SYSTEM_PYTHON):
        wd.skip("no system Python for the fake desktop")

    root = tempfile.mkdtemp(prefix="qova-links-e2e-")
    # The harness gives the run a session bus of its own, so that the app's
    # single-instance name and the fake desktop's names meet no other test's.
    env = wd.app_environment(root)
    # A screen of its own too: input and window lookups meet no other test's
    # windows.
    xvfb, env["DISPLAY"] = wd.start_xvfb("1460x800")
    env["NO_AT_BRIDGE"] = "1"
    checks = wd.Checks()
    run = types.SimpleNamespace(checks=checks, env=env, source=opts.source, binary=wd.make_bundle(opts.app, root),
                                session=None, wid=None, layout=None)
    wd.run_cases(checks, [("the desktop entry makes GIO pick the app", desktop_entry)], run)

    run.desktop = FakeDesktop(env)
    run.driver = wd.Driver(env)
    try:
        wd.run_cases(checks, WITH_SESSION, run)
    finally:
        if run.session:
            run.session.close()
        run.driver.stop()
        run.desktop.stop()
        xvfb.terminate()
        xvfb.wait()

    wd.run_cases(checks, ALONE, run)
    shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
