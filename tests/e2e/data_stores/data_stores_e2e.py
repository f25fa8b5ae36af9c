#!/usr/bin/env python3
"""End-to-end checks of the spill store and view snapshots on the real app.

Usage: data_stores_e2e.py --app <qova-desktop-app (test build)>

Through the main page's real bridge: open a session, begin a record,
append raw chunks with the three cache headers, finish and read it back,
with the sentences for bad offsets, ranges past the end, a second finish
and another window; a reload of the main page ends the old session and
deletes it. Before the app starts, the store holds the folder of a copy
that has ended (reclaimed at the first open) and one whose owner lock a
separate process holds (kept). Artefact commands, signed out, take the
CDN host from the endpoint settings and refuse any other base. A view snapshot of a rectangle of the
main page comes back as PNG bytes of that size; other windows are refused.
Exits 77 (skipped) without a display or WebKitWebDriver.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import qova_webdriver as wd  # noqa: E402

APPEND = """
const done = arguments[arguments.length - 1];
const [session, record, offset, bytes] = [arguments[0], arguments[1], arguments[2], arguments[3]];
window.__QOVA__.invoke("memory_spill_append", new Uint8Array(bytes),
  {headers: {"x-qova-cache-session": session, "x-qova-cache-record": record, "x-qova-cache-offset": offset}})
  .then(v => done(["ok", v]), e => done(["err", String(e)]));
"""

READ = """
const done = arguments[arguments.length - 1];
window.__QOVA__.invoke("memory_spill_read", arguments[0])
  .then(v => done(["ok", Array.from(new Uint8Array(v))]), e => done(["err", String(e)]));
"""

INVOKE = """
const done = arguments[arguments.length - 1];
window.__QOVA__.invoke(arguments[0], arguments[1]).then(v => done(["ok", v]), e => done(["err", e]));
"""

SNAPSHOT = """
const done = arguments[arguments.length - 1];
window.__QOVA__.invoke("capture_view_snapshot", {rect: arguments[0]})
  .then(v => done(["ok", Array.from(new Uint8Array(v).slice(0, 24))]), e => done(["err", String(e)]));
"""

HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "r+")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def settle(pred, seconds):
    deadline = time.time() + seconds
    while not pred() and time.time() < deadline:
        time.sleep(0.05)
    return pred()


READY = "return !!window.__QOVA__ && document.readyState === 'complete'"


def read(run, offset, length):
    return tuple(run.session.execute_async(READ, {"session": run.sid, "id": run.rid, "offset": offset,
                                                  "length": length}))


def open_session(run):
    """The first open reclaims the folder of an ended copy and keeps a live
    one's."""
    checks, session, store = run.checks, run.session, run.store
    session.wait_for(READY, 30)
    status, run.sid = session.invoke("memory_spill_open")
    checks.equal("open answers a session id", (status, isinstance(run.sid, str) and len(run.sid) == 36), ("ok", True))
    checks.check("an ended copy's folder is reclaimed", not os.path.exists(run.dead))
    checks.check("a live copy's folder is kept", os.path.exists(os.path.join(run.live, ".owner.lock")))
    mine = [n for n in os.listdir(store) if n not in (".coordinator.lock", os.path.basename(run.live))]
    checks.equal("one folder of this copy", len(mine), 1)
    run.session_dir = os.path.join(store, mine[0], run.sid) if mine else ""


def write_and_read_back(run):
    checks, session, sid = run.checks, run.session, run.sid
    for bad in (-1, 1.5):
        status, _ = session.invoke("memory_spill_begin", {"session": sid, "bytes": bad})
        checks.equal(f"bytes {bad} is refused by the bridge", status, "err")
    status, run.rid = session.invoke("memory_spill_begin", {"session": sid, "bytes": 10})
    rid = run.rid
    checks.equal("begin answers a record id", status, "ok")
    # Fetch strips white space around header values before they leave the
    # page, so only inner white space reaches the store.
    for offset in ("-0", "", "+", "0 1", "18446744073709551616"):
        checks.equal(f"offset {offset!r}", tuple(session.execute_async(APPEND, sid, rid, offset, [1])),
                     ("err", "Invalid inactive offset"))
    checks.equal("a chunk at +0", tuple(session.execute_async(APPEND, sid, rid, "+0", [0, 1, 2, 3, 4])),
                 ("ok", None))
    checks.equal("a chunk at the wrong offset", tuple(session.execute_async(APPEND, sid, rid, "4", [9])),
                 ("err", "Invalid inactive chunk offset"))
    checks.equal("a read while writing", read(run, 0, 1), ("err", "Invalid inactive read range"))
    checks.equal("the rest at 5", tuple(session.execute_async(APPEND, sid, rid, "5", [5, 6, 7, 8, 9])),
                 ("ok", None))
    checks.equal("finish", session.invoke("memory_spill_finish", {"session": sid, "id": rid}), ("ok", None))
    checks.equal("a second finish", session.invoke("memory_spill_finish", {"session": sid, "id": rid}),
                 ("err", "Inactive record already committed"))
    checks.check("the record is committed on disk", os.path.exists(os.path.join(run.session_dir, rid + ".bin")))
    checks.equal("read it all", read(run, 0, 10), ("ok", list(range(10))))
    checks.equal("read the tail", read(run, 7, 3), ("ok", [7, 8, 9]))
    checks.equal("a range past the end", read(run, 8, 3), ("err", "Invalid inactive read range"))


def other_windows(run):
    checks, session = run.checks, run.session
    checks.equal("open a launcher window",
                 session.invoke("e2e_open_window", {"label": "launcher", "url": "launcher.html"}), ("ok", None))
    main_handle = session.cmd("GET", "/window")
    others = [h for h in session.cmd("GET", "/window/handles") if h != main_handle]
    checks.check("the launcher webview is reachable", bool(others))
    if others:
        session.cmd("POST", "/window", {"handle": others[0]})
        session.wait_for(READY)
        checks.equal("another window's open", session.invoke("memory_spill_open"),
                     ("err", "Inactive storage is main-window only"))
        checks.equal("another window's snapshot",
                     tuple(session.execute_async(SNAPSHOT, {"x": 0, "y": 0, "width": 10, "height": 10})),
                     ("err", "view snapshots can only be taken in the main window"))
        checks.equal("another window's read", read(run, 0, 1), ("err", "Inactive storage is main-window only"))
        session.cmd("POST", "/window", {"handle": main_handle})


def view_snapshots(run):
    checks, session = run.checks, run.session
    status, head = session.execute_async(SNAPSHOT, {"x": 10, "y": 5, "width": 30, "height": 20})
    png = bytes(head) if status == "ok" else b""
    checks.equal("a snapshot is a PNG", png[:8], b"\x89PNG\r\n\x1a\n")
    checks.equal("of the rectangle's size", (int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")),
                 (30, 20))
    checks.equal("an area past the limit",
                 tuple(session.execute_async(SNAPSHOT, [16000, 0, 385, 1])), ("err", "snapshot area is not valid"))


def artefacts_signed_out(run):
    checks, session = run.checks, run.session
    refusal = "This address is not allowed for Qova downloads."
    checks.equal("a preview from another host",
                 session.invoke("read_artefact_data", {"cdnBase": "https://cdn.other.test", "id": "a1"}),
                 ("err", refusal))
    # Without a session the key lookup fails (here after the session bus
    # gives up on the keyring), after the dialog has answered. That give-up
    # takes D-Bus's 25 s default and more on a loaded machine: this one call
    # gets a script time-out of its own.
    session.cmd("POST", "/timeouts", {"script": 120000})
    checks.equal("a signed-out save",
                 tuple(session.execute_async(INVOKE,
                                             "save_artefact",
                                             {"cdnBase": "https://cdn.qova.test", "id": "a1",
                                              "suggestedName": "a.txt"},
                                             timeout=120)),
                 ("err", "You need to sign in to download this file."))
    session.cmd("POST", "/timeouts", {"script": 30000})
    checks.equal("nothing saved", os.listdir(run.saves), [])


def reload_ends_session(run):
    checks, session = run.checks, run.session
    session.execute("location.reload()")
    # The reload has begun before the page is looked at: the old page is
    # ready too.
    time.sleep(0.5)
    session.wait_for(READY, 30)
    checks.equal("a reload ends the old session", read(run, 0, 1), ("err", "Inactive data session ended"))
    checks.check("the old session's folder is deleted", settle(lambda: not os.path.exists(run.session_dir), 10))
    status, fresh = session.invoke("memory_spill_open")
    checks.equal("a new session after the reload", (status, fresh != run.sid), ("ok", True))
    checks.check("in the same folder of this copy",
                 os.path.isdir(os.path.join(os.path.dirname(run.session_dir), str(fresh))))


CASES = [
    ("the first open reclaims ended copies", open_session),
    ("a record written and read back", write_and_read_back),
    ("other windows are refused", other_windows),
    ("view snapshots", view_snapshots),
    ("artefacts, signed out", artefacts_signed_out),
    ("a reload ends the session", reload_ends_session),
]


def stored_copies(store):
    """The store as two other copies left it: the folder of one that has
    ended, and one whose owner lock is held. Returns (ended, live)."""
    dead = os.path.join(store, str(uuid.uuid4()))
    os.makedirs(os.path.join(dead, str(uuid.uuid4())))
    for name in (".owner.lock", str(uuid.uuid4()) + ".bin"):
        open(os.path.join(dead, name), "w").close()
    live = os.path.join(store, str(uuid.uuid4()))
    os.makedirs(live)
    open(os.path.join(live, ".owner.lock"), "w").close()
    return dead, live


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    wd.require_display()

    root = tempfile.mkdtemp(prefix="qova-e2e-spill-")
    env = wd.app_environment(root)
    store = os.path.join(env["XDG_DATA_HOME"], "com.tessiro.desktop", "inactive-memory")
    dead, live = stored_copies(store)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(live, ".owner.lock")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    endpoints = os.path.join(root, "endpoints.json")
    with open(endpoints, "w") as f:
        f.write('{"cdnBase": "https://cdn.qova.test", "devCdnBase": "https://cdn.dev.qova.test"}')
    env["QOVA_ENDPOINTS_FILE"] = endpoints
    saves = os.path.join(root, "saves")
    os.makedirs(saves)
    env["QOVA_TEST_SAVE_DIR"] = saves
    binary = wd.make_bundle(opts.app, root)
    checks = wd.Checks()
    run = types.SimpleNamespace(checks=checks, store=store, dead=dead, live=live, saves=saves, session=None,
                                sid=None, rid=None, session_dir="")
    driver = None
    try:
        if holder.stdout.readline().strip() != "held":
            raise RuntimeError("the lock holder did not start")
        driver = wd.Driver(env)
        run.session = wd.Session(driver, binary)
        try:
            wd.run_cases(checks, CASES, run)
        finally:
            run.session.close()
    finally:
        if driver:
            driver.stop()
        holder.kill()
        holder.wait()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
