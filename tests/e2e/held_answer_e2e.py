#!/usr/bin/env python3
"""End-to-end checks of large answers on the real app: taken by the
web-process extension from a memory file the application holds, and, with
the extension left out of the bundle, as the body of the scheme's answer.

Usage: held_answer_e2e.py --app <qova-desktop-app>

Exits 77 (skipped) without a display or without WebKitWebDriver.
"""
import argparse
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qova_webdriver as wd  # noqa: E402

# Answers of e2e_text_answer around the size from which they are held,
# checked whole; then an error answer, which is never held.
SIZES = """
const done = arguments[arguments.length - 1];
const q = window.__QOVA__;
(async () => {
  const out = [];
  for (const bytes of [1000, 65535, 65536, 300000, 4 * 1024 * 1024]) {
    const a = await q.invoke("e2e_text_answer", {bytes});
    const c = a.content;
    let lines = true;
    for (let i = 79; i < c.length; i += 80) if (c[i] !== "\\n") { lines = false; break; }
    out.push([bytes, c.length, lines]);
  }
  let refused = null;
  try { await q.invoke("e2e_text_answer", {bytes: "many"}); } catch (e) { refused = typeof e; }
  done({out, refused});
})().catch((e) => done({error: String(e)}));
"""

# Large answers, three at a time, for a second and a half.
CALLS = """
const done = arguments[arguments.length - 1];
const q = window.__QOVA__;
(async () => {
  let n = 0;
  const until = Date.now() + 1500;
  while (Date.now() < until) {
    const got = await Promise.all([1, 2, 3].map(() => q.invoke("e2e_text_answer", {bytes: 1 << 20})));
    if (got.some((a) => a.content.length !== 1 << 20)) throw new Error("an answer came short");
    n += got.length;
  }
  done({n});
})().catch((e) => done({error: String(e)}));
"""

# Large answers asked for, then the page reloaded before they all arrive.
CALL_AND_RELOAD = """
const q = window.__QOVA__;
for (let i = 0; i < 6; i++) q.invoke("e2e_text_answer", {bytes: 1 << 22}).catch(() => {});
setTimeout(() => location.reload(), 0);
"""


# Many reads of one file at once, as a page reads a folder in parallel:
# how many answers arrive whole, and the first refusal.
READS = """
const done = arguments[arguments.length - 1];
const [path, calls] = [arguments[0], arguments[1]];
const q = window.__QOVA__;
const expected = "0123456789abcdef".repeat(1 << 16);
(async () => {
  const got = await Promise.allSettled(
      Array.from({length: calls}, () => q.invoke("plugin:fs|read_text_file", {path})));
  const whole = got.filter((r) => r.status === "fulfilled" && r.value === expected).length;
  const refused = got.find((r) => r.status === "rejected");
  done({whole, refused: refused ? String(refused.reason) : null});
})().catch((e) => done({error: String(e)}));
"""
READ_CALLS = 256


def open_fds(pid):
    """What the descriptors of `pid` name, but the files under /proc and
    /sys that WebKit opens once memory use grows, and keeps open."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            name = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not name.startswith(("/proc/", "/sys/")):
            out.append(name)
    return sorted(out)


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


# Files a page gave back and the application keeps for its next answers.
SPARES = 2


def held_files(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += "qova-answer" in os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return n


def mapped_in_pages(app_pid):
    """Held-answer files the web processes of the app still map."""
    n = 0
    for pid in wd.web_processes(app_pid):
        try:
            with open(f"/proc/{pid}/maps") as f:
                n += sum("qova-answer" in line for line in f)
        except OSError:
            pass
    return n


def settled(count, ok, seconds=20):
    """count() once ok(count()) holds, or as it is after `seconds`: the
    application and the page let go of files after the answers arrive."""
    deadline = time.time() + seconds
    n = count()
    while not ok(n) and time.time() < deadline:
        time.sleep(0.05)
        n = count()
    return n


def seen_held(pid, stop):
    """Whether the application held an answer's file while the page called."""
    while not stop.is_set():
        try:
            if held_files(pid):
                return True
        except OSError:
            return False
    return False


def many_reads(session, env, checks, mode):
    """READ_CALLS reads of a 1 MiB file at once all arrive whole, and leave
    the app's descriptors and memory as they were."""
    recordings = os.path.join(env["XDG_CACHE_HOME"], "com.tessiro.desktop", "recordings")
    os.makedirs(recordings, exist_ok=True)
    path = os.path.join(recordings, "one-mebibyte.txt")
    with open(path, "w") as f:
        f.write("0123456789abcdef" * (1 << 16))
    want = {"whole": READ_CALLS, "refused": None}
    # The first rounds let the app and its allocator grow what they keep for
    # such rounds (their arenas hold on to freed memory).
    checks.equal(f"{READ_CALLS} large answers at once all arrive whole ({mode})",
                 session.execute_async(READS, path, READ_CALLS, timeout=180), want)
    pid = session.app_pid
    fds = settled(lambda: open_fds(pid), lambda n: held_files(pid) <= SPARES)
    checks.equal(f"another {READ_CALLS} large answers at once all arrive whole ({mode}, round 2)",
                 session.execute_async(READS, path, READ_CALLS, timeout=180), want)
    rss = resident_mib(pid)
    measured = 3
    for i in range(measured):
        checks.equal(f"another {READ_CALLS} large answers at once all arrive whole ({mode}, round {i + 3})",
                     session.execute_async(READS, path, READ_CALLS, timeout=180), want)
    after = settled(lambda: open_fds(pid), lambda n: len(n) <= len(fds) + 4)
    new = [name for name in after if name not in fds]
    checks.check(f"the app's descriptors are as before the rounds ({mode})", len(after) <= len(fds) + 4, new)
    # Each round has 256 MiB of answers in flight: keeping a third of them
    # would add a round's worth over the measured rounds.
    grown = resident_mib(pid) - rss
    checks.check(f"the app's memory is as before the rounds ({mode})", grown < READ_CALLS, f"{grown} MiB more")


def run(app, extension, checks):
    mode = "through the extension" if extension else "without the extension"
    root, env, binary = wd.prepare_run(app, "qova-e2e-answers-", web_extension=extension)
    driver = wd.Driver(env)
    session = None
    ready = "return !!window.__QOVA__ && document.readyState === 'complete'"
    try:
        session = wd.Session(driver, binary)
        checks.check(f"the page loads ({mode})", session.wait_for(ready, 30))
        checks.equal(f"answers of every size arrive whole ({mode})", session.execute_async(SIZES, timeout=120),
                     {"out": [[n, n, True] for n in (1000, 65535, 65536, 300000, 4 * 1024 * 1024)],
                      "refused": "string"})
        many_reads(session, env, checks, mode)
        if extension:
            # The page gives back each file it read: four were lent, and at
            # most the two kept for the next answers stay.
            held = settled(lambda: held_files(session.app_pid), lambda n: n <= SPARES)
            checks.check("the page gives back the files it read", 0 < held <= SPARES, held)
            mapped = settled(lambda: mapped_in_pages(session.app_pid), lambda n: n <= SPARES)
            checks.check("the page keeps its mappings of them only", 0 < mapped <= SPARES, mapped)
        # Which way they came: only answers taken by the extension are
        # held in a memory file of the application meanwhile.
        stop = threading.Event()
        result = {}
        watcher = threading.Thread(target=lambda: result.update(seen=seen_held(session.app_pid, stop)))
        watcher.start()
        calls = None
        try:
            # Through the extension, until the watcher saw a held file.
            deadline = time.time() + 20
            while True:
                calls = session.execute_async(CALLS, timeout=60)
                if not extension or not watcher.is_alive() or "error" in (calls or {}) or time.time() > deadline:
                    break
        finally:
            stop.set()
            watcher.join()
        checks.check(f"concurrent large answers arrive ({mode})", isinstance(calls, dict) and calls.get("n", 0) > 0,
                     calls)
        checks.equal(f"large answers are held for the extension only ({mode})", result.get("seen"), extension)
        # A reload while answers are under way: the new page works, and the
        # answers the old one did not take are let go.
        for i in range(3):
            session.execute(CALL_AND_RELOAD)
            checks.check(f"the page loads again after reload {i + 1} ({mode})", session.wait_for(ready, 30))
        got = session.execute_async(SIZES, timeout=120)
        checks.check(f"answers arrive after the reloads ({mode})", isinstance(got, dict) and "out" in got, got)
        # The files kept for the page's next answers go with the page.
        session.execute("location.reload()")
        checks.check(f"the page loads once more ({mode})", session.wait_for(ready, 30))
        checks.equal(f"no answer stays held after the reloads ({mode})",
                     settled(lambda: held_files(session.app_pid), lambda n: n == 0), 0)
        checks.equal(f"no page maps an answer's file after the reloads ({mode})",
                     settled(lambda: mapped_in_pages(session.app_pid), lambda n: n == 0), 0)
    except (wd.WebDriverError, OSError) as e:
        checks.check(f"the session ran to the end ({mode})", False, str(e))
    finally:
        if session:
            session.close()
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    checks = wd.Checks()
    for extension in (True, False):
        run(opts.app, extension, checks)
    checks.exit()


if __name__ == "__main__":
    main()
