#!/usr/bin/env python3
"""Bridge benchmarks: the real app beside a bare WebKitGTK window.

  run_bridge_bench.py --app <qova-desktop-app (test build)> --bare <qova_bench_bare_webview> [--runs 5]

Both are started by WebKitWebDriver in the same way (the driver's own share
is in both) and measured alternately, each launch on a bus of its own:
(1) cold start, exec to the main page's load event; (2) idle memory, the
PSS of the UI, web and network processes 4 s after exec; (3) the round trip
of a trivial command (get_platform; median and p99); (4) raw-body throughput
in 1 MiB chunks (e2e_sink_raw, an asynchronous raw-body command of the test
build); (5) 256 KiB answers: files_read of a granted file against the bare
window answering a JSON string value of the same text, with the main
thread's CPU time per answer. bench/run-all runs these beside the other
benchmarks; `measure` is the entry point it uses.
Needs a display: run it under scripts/with-services or xvfb-run.
"""
import argparse
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402

IDENTIFIER = "com.tessiro.desktop"
READ_BYTES = 256 * 1024
# The text of the read file; bare_webview.cpp answers the same (json_text).
TEXT_LINE = "The quick brown fox jumps over the lazy dog. 0123456789\n"
# Fewer calls for a smoke run (bench/run-all --quick).
QUICK = {"rounds": 500, "chunks": 16, "calls": 30}


def harness_path():
    return os.path.join(HERE, "harness.js")


def harness():
    with open(harness_path()) as f:
        return f.read()


def bench_text(size):
    return (TEXT_LINE * (size // len(TEXT_LINE) + 1))[:size]


def prepare_read(env, size=READ_BYTES):
    """A file of bench_text(size) in a folder granted (read only) to the app
    that runs with `env`; returns its path."""
    folder = os.path.join(env["HOME"], "bench-read")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "read.txt")
    with open(path, "w") as f:
        f.write(bench_text(size))
    data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "app-file-grants.v1.json"), "w") as f:
        json.dump({"version": 1, "grants": [{"id": "00000000-0000-4000-8000-00000000be01", "path": folder,
                                             "displayName": "bench", "write": False, "createdAt": 0}]}, f)
    return path


@contextlib.contextmanager
def launched(binary, env, args=()):
    """A WebDriver session of `binary`, started as the driver starts it;
    yields (session, the epoch ms just before the start). The app and the
    driver are ended on the way out."""
    driver = wd.Driver(env)
    try:
        t0 = time.time() * 1000
        session = wd.Session(driver, binary, args)
        try:
            yield session, t0
        finally:
            session.close()
    finally:
        driver.stop()
        os.unlink(driver.log.name)


def load_epoch_ms(session):
    return session.execute("const n = performance.getEntriesByType('navigation')[0];"
                           "return performance.timeOrigin + n.loadEventStart;")


def cold_start(binary, env, args=()):
    """exec (by the driver) to the load event of the first page, in ms."""
    with launched(binary, env, args) as (session, t0):
        session.wait_for("return document.readyState === 'complete'", 30)
        return load_epoch_ms(session) - t0


def web_dist(bare):
    """The folder of the web client the build beside `bare` embeds
    (QOVA_WEB_DIST of its CMake cache; the repository's web/ otherwise)."""
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(bare))), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("QOVA_WEB_DIST:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.path.join(HERE, "..", "web")


def bare_page_cold_start(bare, env):
    """Cold start of the bare window showing the app's own web client (its
    --page), in ms: the floor of the app's cold start with the same page."""
    return cold_start(bare, env, [harness_path(), "--page", web_dist(bare)])


def _pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no Pss in /proc/{pid}/smaps_rollup")


# WebKit's helper processes by their (15-character) command names.
_HELPERS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def process_pss(pid):
    """PSS in MB of the UI process `pid` and of the WebKit web and network
    processes below it: {"ui": .., "web": .., "network": ..}."""
    out = {"ui": _pss_mb(pid), "web": 0.0, "network": 0.0}
    found = set()
    todo = [pid]
    while todo:
        for child in wd._children(todo.pop()):
            todo.append(child)
            try:
                with open(f"/proc/{child}/comm") as f:
                    kind = _HELPERS.get(f.read().strip())
                if kind:
                    out[kind] += _pss_mb(child)
                    found.add(kind)
            except OSError:
                pass
    if found != {"web", "network"}:
        raise RuntimeError(f"found only {sorted(found)} of the web and network processes of {pid}")
    return out


def main_thread_cpu_ms(pid):
    """CPU time the main thread of `pid` has run, in ms."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e6


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


# The page's three calls; the bare window's page defines call, sink and
# readJson itself.
_CALLS = {
    "app": """
const q = window.__QOVA__;
const call = () => q.invoke("get_platform");
const sink = (c) => q.invoke("e2e_sink_raw", c, {headers: {"x-qova-test": "1"}});
const read = () => q.invoke("app_files_execute", {command: "files_read", payload: {path, offset: 0, maxBytes: bytes}})
  .then((e) => { if (!e.success) throw new Error(JSON.stringify(e)); return e.data.content; });
""",
    "bare": "const read = () => readJson(bytes);\n",
}


def _run(session, kind, body, path, opts, timeout):
    script = (harness() + "\nconst done = arguments[arguments.length - 1];\nconst [path, bytes, opts] = arguments;\n" +
              _CALLS[kind] + body + ".then(done, (e) => done({error: String(e)}));")
    r = session.execute_async(script, path, READ_BYTES, opts, timeout=timeout)
    if "error" in r:
        raise RuntimeError(f"{kind}: {r['error']}")
    return r


def measure(kind, binary, env, read_path=None, quick=False, idle_s=4.0, after=None):
    """One launch of the app (kind "app") or the bare window ("bare", binary
    qova_bench_bare_webview) through WebKitWebDriver. Returns a dict of
    cold_ms; pss_ui, pss_web, pss_network (MB, `idle_s` after exec; left out
    when idle_s is None); median_ms, p99_ms, mib_per_s (qovaBench); with a
    read_path (prepare_read; any path for the bare window) read_mib_per_s,
    read_ms and main_ms_per_read; and what after(session) returns."""
    args = [harness_path()] if kind == "bare" else []
    opts = QUICK if quick else {}
    with launched(binary, env, args) as (session, t0):
        ready = "return document.readyState === 'complete'" + (" && !!window.__QOVA__" if kind == "app" else "")
        if not session.wait_for(ready, 30):
            raise RuntimeError(f"{kind}: the page did not load")
        r = {"cold_ms": load_epoch_ms(session) - t0}
        pid = session.app_pid
        if idle_s is not None:
            time.sleep(max(0.0, t0 / 1000 + idle_s - time.time()))
            r.update({"pss_" + k: v for k, v in process_pss(pid).items()})
        r.update(_run(session, kind, "qovaBench(call, sink, opts)", read_path, opts, 300))
        if read_path:
            cpu = main_thread_cpu_ms(pid)
            got = _run(session, kind, "qovaReadBench(read, bytes, opts)", read_path, opts, 300)
            got["main_ms_per_read"] = (main_thread_cpu_ms(pid) - cpu) / got.pop("read_answers")
            r.update(got)
        if after:
            r.update(after(session))
    return r


_MAKE_ARG = """
const [kind, n] = arguments;
if (kind === "json") {
  const line = "The quick brown fox jumps over the lazy dog. 0123456789\\n";
  window.__qovaArg = line.repeat(Math.ceil(n / line.length)).slice(0, n);
} else {
  window.__qovaArg = new Uint8Array(n);
}
return window.__qovaArg.length;
"""
_SEND_ARG = """
const done = arguments[arguments.length - 1];
const q = window.__QOVA__, a = window.__qovaArg;
const p = typeof a === "string" ? q.invoke("get_platform", {text: a})
                                : q.invoke("e2e_sink_raw", a, {headers: {"x-qova-test": "1"}});
p.then(() => done(true), (e) => done(String(e)));
"""


def argument_memory(session, json_bytes, raw_bytes):
    """The app's peak RSS while a JSON string argument of `json_bytes`
    characters (get_platform) and then a raw body of `raw_bytes`
    (e2e_sink_raw) go through, each above the RSS just before it and as a
    ratio to the argument's size: {json_arg_ratio, json_arg_peak_mb,
    raw_arg_ratio, raw_arg_peak_mb}. The peak is VmHWM, reset before each
    call (clear_refs 5)."""
    pid = session.app_pid
    out = {}
    for kind, size in (("json", json_bytes), ("raw", raw_bytes)):
        if session.execute(_MAKE_ARG, kind, size) != size:
            raise RuntimeError("the page did not make the argument")
        before = status_kb(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        answer = session.execute_async(_SEND_ARG, timeout=300)
        if answer is not True:
            raise RuntimeError(f"{kind} argument: {answer}")
        peak = status_kb(pid, "VmHWM")
        session.execute("window.__qovaArg = null;")
        out[f"{kind}_arg_ratio"] = (peak - before) * 1024 / size
        out[f"{kind}_arg_peak_mb"] = peak / 1024
    return out


def run_app(app, env):
    """qovaBench through the app's page: median_ms, p99_ms, mib_per_s."""
    return measure("app", app, env, idle_s=None)


def run_bare(bare, env):
    """The bare window run on its own (no driver): the harness's figures,
    read_mib_per_s and read_ms included."""
    out = subprocess.run([bare, harness_path()], env=env, capture_output=True, text=True, timeout=300)
    line = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not line:
        raise RuntimeError("bare webview gave no result: " + out.stderr[-500:])
    return json.loads(line[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("[bench] needs a display (scripts/with-services or xvfb-run)")
    results = {"app": [], "bare": []}
    for i in range(opts.runs):
        # A bus of its own each round: an app left by a round is never
        # handed the next round's launch.
        root = tempfile.mkdtemp(prefix="qova-bench-")
        try:
            env = wd.app_environment(root)
            path = prepare_read(env)
            results["bare"].append(measure("bare", opts.bare, env, path))
            results["app"].append(measure("app", opts.app, env, path))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print(f"[bench] run {i + 1}: app {results['app'][-1]}", file=sys.stderr)
        print(f"[bench] run {i + 1}: bare {results['bare'][-1]}", file=sys.stderr)
    rows = [("round trip median (ms)", "median_ms"), ("round trip p99 (ms)", "p99_ms"),
            ("raw body 1 MiB chunks (MiB/s)", "mib_per_s"), ("cold start to load event (ms)", "cold_ms"),
            ("256 KiB answers (MiB/s)", "read_mib_per_s"), ("main thread per answer (ms)", "main_ms_per_read"),
            ("idle PSS UI process (MB)", "pss_ui"), ("idle PSS web process (MB)", "pss_web"),
            ("idle PSS network process (MB)", "pss_network")]
    print(f"{'measure':34} {'app':>10} {'bare':>10} {'ratio':>7}")
    for name, key in rows:
        a = statistics.median(r[key] for r in results["app"])
        b = statistics.median(r[key] for r in results["bare"])
        print(f"{name:34} {a:10.3f} {b:10.3f} {a / b:6.2f}x")
    print("(ratio: app over bare; bench/run-all gives the spread and the other benchmarks)")


if __name__ == "__main__":
    main()
