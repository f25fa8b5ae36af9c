#!/usr/bin/env python3
"""End-to-end checks of the shell and command bridge on the real app.

Usage: shell_e2e.py --app <qova-desktop-app> [--screenshot <png>]

Runs the executable from its bundle layout through WebKitWebDriver and calls
commands through the page's real bridge. Exits 77 (skipped) without a
display or without WebKitWebDriver.
"""
import argparse
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qova_webdriver as wd  # noqa: E402

PROBE = """
<!doctype html><script>
(async () => {
  const report = {where: location.protocol, bridge: typeof window.__QOVA__};
  try { report.parentBridge = typeof window.parent.__QOVA__; } catch (e) { report.parentBridge = "blocked"; }
  try {
    const r = await fetch("qova-app://localhost/__qova__/ipc/greet", {
      method: "POST", headers: {"content-type": "text/plain"}, body: '{"name":"x"}', mode: "no-cors"});
    report.fetch = "status " + r.status + " " + r.type + " " + (r.type === "opaque" ? "" : await r.text());
  } catch (e) { report.fetch = "failed"; }
  parent.postMessage(JSON.stringify(report), "*");
})();
</script>
"""

IFRAME_SCRIPT = """
const done = arguments[arguments.length - 1];
const src = arguments[0];
const frame = document.createElement("iframe");
let finished = false;
const finish = (v) => { if (!finished) { finished = true; frame.remove(); done(v); } };
window.addEventListener("message", (e) => { if (e.source === frame.contentWindow) finish(JSON.parse(e.data)); });
setTimeout(() => finish(null), 6000);
frame.src = src;
document.body.appendChild(frame);
"""


class Probe(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        body = PROBE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


READY = "return !!window.__QOVA__ && document.readyState === 'complete'"


def main_page(run):
    checks, session = run.checks, run.session
    checks.check("the main page loads with its bridge", session.wait_for(READY))
    checks.equal("the main page is the embedded index", session.execute("return location.href"),
                 "qova-app://localhost/index.html")
    checks.equal("window title", session.execute("return document.title"), "Qova Workspace")


def commands(run):
    checks, session = run.checks, run.session
    checks.equal("greet resolves", session.invoke("greet", {"name": "e2e"}), ("ok", "Hello, e2e! Qova says hi."))
    checks.equal("get_platform", session.invoke("get_platform"), ("ok", "macos"))
    checks.equal("Greet is not found", session.invoke("Greet", {"name": "e2e"}),
                 ("err", "Command Greet not found"))
    checks.equal("greet without name", session.invoke("greet", {}),
                 ("err", "invalid args `name` for command `greet`: command greet missing required key name"))


def raw_bodies(run):
    checks, session = run.checks, run.session
    raw = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const body = new Uint8Array(1024 * 1024 + 3);
      for (let i = 0; i < body.length; i++) body[i] = (i * 7) & 255;
      window.__QOVA__.invoke("e2e_echo_raw", body, {headers: {"x-qova-test": "chunk-7"}}).then((buf) => {
        const out = new Uint8Array(buf);
        const head = new TextDecoder().decode(out.subarray(0, 7));
        let same = out.length === 8 + body.length && out[7] === 0;
        for (let i = 0; same && i < body.length; i++) same = out[8 + i] === body[i];
        done({isBuffer: buf instanceof ArrayBuffer, head, same});
      }, (e) => done({error: String(e)}));
    """)
    checks.equal("raw body with headers echoes as an ArrayBuffer", raw,
                 {"isBuffer": True, "head": "chunk-7", "same": True})
    # Bodies above a part's size go in parts, two uploads at once, and
    # arrive whole: a raw view that starts inside its buffer, and JSON
    # text of non-ASCII characters.
    parted = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const q = window.__QOVA__;
      const body = new Uint8Array(20 * 1024 * 1024 + 5);
      for (let i = 0; i < body.length; i++) body[i] = (i * 7 + (i >> 20)) & 255;
      const view = body.subarray(3);
      const text = "\u00e9\ud83d\ude00 line\\n".repeat(1200000);
      Promise.all([
        q.invoke("e2e_echo_raw", view, {headers: {"x-qova-test": "parts"}}).then((buf) => {
          const out = new Uint8Array(buf);
          let same = out.length === 6 + view.length && out[5] === 0;
          for (let i = 0; same && i < view.length; i++) same = out[6 + i] === view[i];
          return same;
        }),
        q.invoke("e2e_sink_text", {text}).then((n) => n === new TextEncoder().encode(text).length),
      ]).then(done, (e) => done({error: String(e)}));
    """)
    checks.equal("bodies sent in parts arrive whole", parted, [True, True])
    # Headers of the bridge's own that a page gives a raw call have no
    # effect, in any case: not even on a parted upload under way.
    given = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const q = window.__QOVA__;
      const echo = (body, headers) => q.invoke("e2e_echo_raw", body, {headers}).then((buf) => {
        const out = new Uint8Array(buf);
        return out.length === 3 + body.length && out.every((b, i) => i < 3 ? b === "ok\0".charCodeAt(i)
                                                                        : b === body[i - 3]);
      }, (e) => "refused: " + e);
      const small = new Uint8Array([5, 6, 7, 8]);
      const table = [["x-qova-part", "1/0/2"], ["X-Qova-Part", "1/1/2"], ["X-Qova-Payload", "json"],
                     ["x-qova-payload", "json"], ["X-Qova-Key", "nope"], ["X-Qova-Length", "1"],
                     ["x-qova-length", "99"], ["x-qova-hold", "1"], ["X-Qova-Events", "[]"]];
      const big = new Uint8Array(20 * 1024 * 1024 + 9);
      for (let i = 0; i < big.length; i++) big[i] = (i * 13) & 255;
      const headers = new Headers({"x-qova-test": "ok", "X-QOVA-PART": "1/0/2"});
      Promise.all([
        echo(big, {"x-qova-test": "ok"}),
        ...Array.from({length: 10}, (_, k) => echo(small, {"x-qova-test": "ok", "x-qova-part": `${k + 1}/0/3`})),
        ...table.map(([name, value]) => echo(small, {"x-qova-test": "ok", [name]: value})),
        echo(small, headers),
      ]).then(done, (e) => done({error: String(e)}));
    """, timeout=60)
    checks.equal("headers of the bridge's own given by the page have no effect", given, [True] * 21)
    # A body beyond what the bridge takes is refused as too large.
    checks.equal("a body over 1 GiB is refused as too large", session.execute_async("""
      const done = arguments[arguments.length - 1];
      let body = new Uint8Array(1024 * 1024 * 1024 + 1);
      window.__QOVA__.invoke("e2e_sink_raw", body).then((v) => done(["ok", v]), (e) => done(["err", e]));
      body = null;
    """, timeout=120), ["err", "The body of command e2e_sink_raw is too large (more than 1 GiB)."])


def json_text_answer(run):
    """An answer a command keeps as JSON text (the task list) reaches the
    page as the same value, field for field and in the same order."""
    checks, session = run.checks, run.session
    listed = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const q = window.__QOVA__;
      const input = {title: "Weekly \\u00e9 \\"report\\"", prompt: "Sum\\u2028up \\\\ the week", agentId: "a-1",
                     orgId: "o-1", userId: "u-1", source: "chat", devMode: false,
                     schedule: {kind: "recurring", rule: {freq: "daily", atTime: "09:00", tz: "UTC"}}};
      q.invoke("task_create", {input}).then(async (task) => {
        const list = await q.invoke("tasks_list");
        await q.invoke("task_delete", {id: task.id});
        done([JSON.stringify(list) === JSON.stringify([task]), list.length, list[0].title]);
      }, (e) => done({error: String(e)}));
    """)
    checks.equal("the task list is what task_create answered", listed, [True, 1, "Weekly \u00e9 \"report\""])


def keyed_command_with_raw_body(run):
    run.checks.equal("keyed command called with a raw body",
                     run.session.execute_async("""
                       const done = arguments[arguments.length - 1];
                       window.__QOVA__.invoke("greet", new Uint8Array([1]), {headers: {}}).then(done, done);
                     """),
                     "command greet expected a value for key name but the IPC call used a bytes payload")


def bridge_key(run):
    """A getter a page puts on Object.prototype never sees the key."""
    leak = run.session.execute_async("""
      const done = arguments[arguments.length - 1];
      const seen = [];
      const names = ["signal", "mode", "referrer", "referrerPolicy", "integrity", "keepalive", "redirect",
                     "window", "duplex", "priority"];
      for (const name of names) {
        Object.defineProperty(Object.prototype, name, {configurable: true, get() {
          try {
            const h = this.headers;
            if (h) seen.push(typeof h.get === "function" ? h.get("x-qova-key") : h["x-qova-key"]);
          } catch (e) {}
          return undefined;
        }});
      }
      let call;
      try { call = window.__QOVA__.invoke("greet", {name: "proto"}); }
      finally { for (const name of names) delete Object.prototype[name]; }
      call.then((v) => done({keys: seen.filter(Boolean).length, v}), (e) => done({error: String(e)}));
    """)
    run.checks.equal("a getter on Object.prototype never sees the bridge key", leak,
                     {"keys": 0, "v": "Hello, proto! Qova says hi."})


def events(run):
    checks, session = run.checks, run.session
    # A refused window.open emits "external-link-failed" to main.
    refused = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const seen = [];
      window.__QOVA__.listen("external-link-failed", (p) => seen.push(p)).then((unlisten) => {
        window.open("qova://app/inbox");
        setTimeout(() => {
          unlisten();
          window.open("file:///etc/passwd");
          setTimeout(() => done({seen, windows: 1}), 500);
        }, 1000);
      });
    """)
    checks.equal("an event reaches its listener, and unlisten stops it", refused, {"seen": [None], "windows": 1})
    # Events from a service thread: each name reaches its own listeners,
    # payloads arrive whole, and a name nobody listens to anymore is not
    # delivered. The stream a page reads needs the page's key.
    streamed = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const q = window.__QOVA__, seen = [];
      const emit = (event, payload) => q.invoke("e2e_emit", {event, payload});
      const settle = () => new Promise((r) => setTimeout(r, 300));
      Promise.all([q.listen("e2e-a", (p) => seen.push(["a", p])), q.listen("e2e-b", (p) => seen.push(["b", p]))])
        .then(async ([offA]) => {
          await emit("e2e-a", {text: "line\\nbreak é ☃", n: [1, 2]});
          await emit("e2e-b", 0.5);
          await emit("e2e-c", "nobody");
          await settle();
          offA();
          await settle();
          await emit("e2e-a", "after unlisten");
          await emit("e2e-b", "still");
          await settle();
          const bare = await fetch("/__qova__/events", {method: "POST", headers: {"x-qova-events": "[]"}});
          done({seen, keyless: bare.status});
        }, (e) => done({error: String(e)}));
    """)
    checks.equal("events from a service thread reach their listeners only", streamed,
                 {"seen": [["a", {"text": "line\nbreak \u00e9 \u2603", "n": [1, 2]}], ["b", 0.5], ["b", "still"]],
                  "keyless": 403})
    handles = session.cmd("GET", "/window/handles")
    checks.equal("new-window requests open no window", len(handles), 1)


def top_level_navigation(run):
    """Top-level navigation away from the app origin is cancelled."""
    for url, emitted in (("qova://app/inbox", 1), ("https://example.invalid/", None)):
        nav = run.session.execute_async("""
          const done = arguments[arguments.length - 1];
          let got = 0;
          window.__QOVA__.listen("external-link-failed", () => got++).then((unlisten) => {
            location.href = arguments[0];
            setTimeout(() => { unlisten(); done({got, href: location.href, bridge: !!window.__QOVA__}); }, 1500);
          });
        """, url)
        want = {"got": emitted if emitted is not None else nav.get("got"), "href": "qova-app://localhost/index.html",
                "bridge": True}
        run.checks.equal(f"top-level navigation to {url} is cancelled", nav, want)


def about_pages(run):
    """about: pages never take the main page's place, whoever navigates the
    top (the page itself, or a sandboxed frame's _top link)."""
    checks, session = run.checks, run.session
    leave = {
        "about:blank": "setTimeout(() => { location.href = 'about:blank'; }, 0);",
        "about:blank#x": "setTimeout(() => { location.href = 'about:blank#x'; }, 0);",
        "about:srcdoc": "setTimeout(() => { location.href = 'about:srcdoc'; }, 0);",
        "a sandboxed frame's _top link": """
          const f = document.createElement("iframe");
          f.sandbox = "allow-scripts allow-top-navigation allow-top-navigation-by-user-activation";
          f.srcdoc = '<a id="l" href="about:blank" target="_top">x</a><script>l.click()</scr' + 'ipt>';
          document.body.appendChild(f);
        """,
    }
    for name, script in leave.items():
        session.execute("window.__qovaMark = 1;" + script)
        # The navigation, were it to happen, gets its time to start: the
        # page is looked at once it would have left.
        time.sleep(1.5)
        checks.check(f"the main page survives {name}",
                     session.wait_for("return location.href.startsWith('qova-app://localhost/') && "
                                      "!!window.__QOVA__ && document.readyState === 'complete'", 15),
                     session.execute("return location.href"))
    checks.equal("the bridge answers after the about: navigations", session.invoke("greet", {"name": "about"}),
                 ("ok", "Hello, about! Qova says hi."))


def foreign_frames(run):
    """Frames of another origin get no bridge and cannot call."""
    checks, session = run.checks, run.session
    data_probe = session.execute_async(IFRAME_SCRIPT, "data:text/html," + PROBE.replace("#", "%23"))
    checks.check("a data: iframe runs its probe", data_probe is not None, "no report")
    if data_probe:
        checks.equal("a data: iframe has no bridge", data_probe.get("bridge"), "undefined")
        checks.equal("a data: iframe cannot reach the parent's bridge", data_probe.get("parentBridge"), "blocked")
        checks.check("a data: iframe cannot call through the scheme",
                     "Hello" not in data_probe.get("fetch", ""), data_probe.get("fetch"))
    port = run.server.server_address[1]
    web_probe = session.execute_async(IFRAME_SCRIPT, f"http://127.0.0.1:{port}/probe.html")
    if web_probe is None:
        checks.check("an http iframe is blocked outright (mixed content)", True)
    else:
        checks.equal("an http iframe has no bridge", web_probe.get("bridge"), "undefined")
        checks.equal("an http iframe cannot reach the parent's bridge", web_probe.get("parentBridge"), "blocked")
        checks.check("an http iframe cannot call through the scheme",
                     "Hello" not in web_probe.get("fetch", ""), web_probe.get("fetch"))
    same = session.execute_async(IFRAME_SCRIPT.replace("frame.src = src;", "frame.srcdoc = src;"),
                                 PROBE.replace("qova-app://localhost/__qova__/ipc/greet", "/__qova__/ipc/greet"))
    checks.check("a nested frame of the app origin runs its probe", same is not None, "no report")
    if same:
        checks.equal("a nested frame gets no bridge of its own", same.get("bridge"), "undefined")
        checks.check("a nested frame without the key cannot call", "Hello" not in same.get("fetch", ""),
                     same.get("fetch"))


def launcher_capabilities(run):
    """The launcher may hide but not show."""
    checks, session = run.checks, run.session
    checks.equal("open a launcher window", session.invoke("e2e_open_window", {"label": "launcher", "url": "launcher.html"}),
                 ("ok", None))
    main_handle = session.cmd("GET", "/window")
    others = [h for h in session.cmd("GET", "/window/handles") if h != main_handle]
    checks.equal("the launcher is a second browsing context", len(others), 1)
    if others:
        session.cmd("POST", "/window", {"handle": others[0]})
        session.wait_for(READY)
        checks.equal("launcher page", session.execute("return location.pathname"), "/launcher.html")
        checks.equal("launcher may not show", session.invoke("plugin:window|show"),
                     ("err", "Command plugin:window|show not allowed by ACL"))
        checks.equal("launcher may hide", session.invoke("plugin:window|hide"), ("ok", None))
        checks.equal("launcher may call program commands", session.invoke("greet", {"name": "l"}),
                     ("ok", "Hello, l! Qova says hi."))
        session.cmd("POST", "/window", {"handle": main_handle})
        checks.equal("the launcher is hidden", session.invoke("plugin:window|is_visible", {"label": "launcher"}),
                     ("ok", False))


def main_window(run):
    """The main window's size, and in-app navigation keeps the bridge."""
    checks, session = run.checks, run.session
    checks.equal("main window inner size", session.invoke("plugin:window|inner_size"),
                 ("ok", {"width": 1460, "height": 800}))
    session.cmd("POST", "/url", {"url": "qova-app://localhost/settings"})
    session.wait_for(READY)
    checks.equal("/settings serves the app", session.execute("return document.title"), "Qova Workspace")
    checks.equal("greet after in-app navigation", session.invoke("greet", {"name": "again"}),
                 ("ok", "Hello, again! Qova says hi."))
    session.cmd("POST", "/refresh", {})
    session.wait_for(READY)
    checks.equal("greet after reload", session.invoke("greet", {"name": "reload"}),
                 ("ok", "Hello, reload! Qova says hi."))
    if shutil.which("xwininfo"):
        out = subprocess.run(["xwininfo", "-name", "Qova Workspace"], capture_output=True, text=True).stdout
        checks.check("X window 'Qova Workspace' is 1460x800",
                     "Width: 1460" in out and "Height: 800" in out, out.strip())


def screenshot(run):
    session, path = run.session, run.screenshot
    session.cmd("POST", "/url", {"url": "qova-app://localhost/index.html"})
    session.wait_for("return document.getElementById('greeting').textContent.startsWith('Hello')")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    session.screenshot(path)
    run.checks.check("screenshot written", os.path.getsize(path) > 1000)


def start_session(run):
    run.session = wd.Session(run.driver, run.binary)


CASES = [
    ("the app starts with an automation session", start_session),
    ("the main page", main_page),
    ("commands and their sentences", commands),
    ("raw bodies in, raw bytes out", raw_bodies),
    ("an answer kept as JSON text", json_text_answer),
    ("a keyed command called with a raw body", keyed_command_with_raw_body),
    ("the bridge key stays hidden from the page", bridge_key),
    ("events", events),
    ("top-level navigation away is cancelled", top_level_navigation),
    ("about: pages never replace the main page", about_pages),
    ("frames of another origin", foreign_frames),
    ("the launcher's capabilities", launcher_capabilities),
    ("the main window and in-app navigation", main_window),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--screenshot")
    opts = ap.parse_args()
    root, env, binary = wd.prepare_run(opts.app, "qova-e2e-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Probe)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    checks = wd.Checks()
    run = types.SimpleNamespace(checks=checks, driver=wd.Driver(env), binary=binary, server=server, session=None,
                                screenshot=opts.screenshot)
    cases = CASES + ([("a screenshot of the main page", screenshot)] if opts.screenshot else [])
    try:
        wd.run_cases(checks, cases, run)
    finally:
        if run.session:
            run.session.close()
        run.driver.stop()
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
