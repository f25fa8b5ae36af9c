#!/usr/bin/env python3
"""End-to-end checks of the pages' event streams on the real app, read by the
web-process extension and, with the extension left out of the bundle or in
its place a file that does not load, as answers of the scheme.

Usage: event_stream_e2e.py --app <qova-desktop-app>

Exits 77 (skipped) without a display or without WebKitWebDriver.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qova_webdriver as wd  # noqa: E402

LISTEN = """
const done = arguments[arguments.length - 1];
window.__QOVA__.listen("e2e-x", () => {}).then(() => done(true), (e) => done(String(e)));
"""

# Events 0..39 of "e2e-a" from a service thread while a listener of "e2e-b"
# is added halfway, which replaces the page's stream.
REPLACE = """
const done = arguments[arguments.length - 1];
const q = window.__QOVA__, seen = [];
const emit = (event, payload) => q.invoke("e2e_emit", {event, payload});
q.listen("e2e-a", (n) => seen.push(n)).then(async () => {
  let added = null;
  for (let n = 0; n < 40; n++) {
    if (n === 20) added = q.listen("e2e-b", () => {});
    await emit("e2e-a", n);
  }
  await added;
  await emit("e2e-b", "last");
  const until = Date.now() + 10000;
  while (seen.length < 40 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  done({seen});
}, (e) => done({error: String(e)}));
"""

LISTEN_ONCE = """
const done = arguments[arguments.length - 1];
const q = window.__QOVA__;
q.listen("e2e-r", (p) => { window.__got = (window.__got || []).concat([p]); })
  .then(() => q.invoke("e2e_emit", {event: "e2e-r", payload: location.hash}))
  .then(async () => {
    const until = Date.now() + 10000;
    while (!window.__got && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    done(window.__got || null);
  }, (e) => done({error: String(e)}));
"""

SAME_ORIGIN_FRAME = """
const done = arguments[arguments.length - 1];
const frame = document.createElement("iframe");
frame.onload = () => { done({main: typeof window.__qovaEvents, frame: typeof frame.contentWindow.__qovaEvents}); };
frame.src = "/index.html";
document.body.appendChild(frame);
"""


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def run(app, extension, checks, broken=False):
    """One run of the app, with the extension in its bundle, without it, or
    (`broken`) with a file in its place that does not load."""
    mode = "through the extension" if extension else "with an extension that does not load" if broken \
        else "without the extension"
    root, env, binary = wd.prepare_run(app, "qova-e2e-events-", web_extension=extension)
    if broken:
        folder = os.path.join(os.path.dirname(binary), "web-extensions")
        os.makedirs(folder)
        with open(os.path.join(folder, "libqova-web-extension.so"), "wb") as f:
            f.write(b"not a library")
    driver = wd.Driver(env)
    session = None
    web_sockets = None
    try:
        session = wd.Session(driver, binary)
        checks.check(f"the page loads ({mode})",
                     session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'", 30))
        replaced = session.execute_async(REPLACE, timeout=60)
        checks.equal(f"a replaced stream loses no event ({mode})", replaced, {"seen": list(range(40))})
        # Read by the extension, the stream is a socket of the web process
        # (else WebKit's UI process reads it): counted once the page
        # listens, for main() to compare the two runs.
        session.execute("location.reload();")
        session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'", 30)
        session.execute_async(LISTEN)
        web_sockets = sum(sockets(p) for p in wd.web_processes(session.app_pid))
        if extension:
            checks.equal("only the bridge holds the extension's functions", session.execute_async(SAME_ORIGIN_FRAME),
                         {"main": "undefined", "frame": "undefined"})
        # Each reload ends the streams of the page before it, in the web
        # process as in the application: its sockets do not pile up.
        counts = []
        for i in range(6):
            session.execute(f"location.hash = '#{i}'; location.reload();")
            ok = session.wait_for(f"return location.hash === '#{i}' && !window.__got && !!window.__QOVA__ && "
                                  "document.readyState === 'complete'", 30)
            got = session.execute_async(LISTEN_ONCE) if ok else None
            checks.equal(f"after reload {i + 1} the page gets its events ({mode})", got, [f"#{i}"])
            counts.append(sum(sockets(p) for p in wd.web_processes(session.app_pid)) + sockets(session.app_pid))
        checks.check(f"reloads leave no stream open ({mode})", counts[-1] <= counts[0] + 1, counts)
    except (wd.WebDriverError, OSError) as e:
        checks.check(f"the session ran to the end ({mode})", False, str(e))
    finally:
        if session:
            session.close()
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)
    return web_sockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    checks = wd.Checks()
    through, without = (run(opts.app, extension, checks) for extension in (True, False))
    run(opts.app, False, checks, broken=True)
    checks.check("through the extension the web process holds the stream itself",
                 through is not None and without is not None and through == without + 1, (through, without))
    checks.exit()


if __name__ == "__main__":
    main()
