#!/usr/bin/env python3
"""Bridge benchmarks: the real app beside a bare WebKitGTK window.

  run_bridge_bench.py --app <qova-desktop-app (test build)> --bare <qova_bench_bare_webview> [--runs 5]

Measures, in the same run and alternately, (1) the round trip of a trivial
command (get_platform; median and p99), (2) raw-body throughput in 1 MiB
chunks (e2e_sink_raw, an asynchronous raw-body command of the test build),
(3) cold start: exec to the main page's load event, for both started by
WebKitWebDriver in the same way (the driver's own share is in both).
Needs a display: run it under scripts/with-services or xvfb-run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402


def harness():
    with open(os.path.join(HERE, "harness.js")) as f:
        return f.read()


def cold_start(binary, env, args=()):
    """exec (by the driver) to the load event of the first page, in ms."""
    driver = wd.Driver(env)
    try:
        t0 = time.time() * 1000
        session = wd.Session(driver, binary, args)
        try:
            session.wait_for("return document.readyState === 'complete'", 30)
            load = session.execute(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return performance.timeOrigin + n.loadEventStart;")
            return load - t0
        finally:
            session.close()
    finally:
        driver.stop()


def run_app(app, env):
    driver = wd.Driver(env)
    try:
        session = wd.Session(driver, app)
        try:
            session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30)
            load = session.execute(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return performance.timeOrigin + n.loadEventStart;")
            script = harness() + """
              const done = arguments[arguments.length - 1];
              const q = window.__QOVA__;
              const call = () => q.invoke("get_platform");
              const sink = (c) => q.invoke("e2e_sink_raw", c, {headers: {"x-qova-test": "1"}});
              qovaBench(call, sink).then(done, (e) => done({error: String(e)}));
            """
            r = session.execute_async(script, timeout=240)
            if "error" in r:
                raise RuntimeError(r["error"])
            return r
        finally:
            session.close()
    finally:
        driver.stop()


def run_bare(bare, env):
    out = subprocess.run([bare, os.path.join(HERE, "harness.js")], env=env, capture_output=True, text=True,
                         timeout=300)
    line = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not line:
        raise RuntimeError("bare webview gave no result: " + out.stderr[-500:])
    r = json.loads(line[-1])
    return r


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
        env = wd.app_environment(tempfile.mkdtemp(prefix="qova-bench-"))
        results["bare"].append(run_bare(opts.bare, env))
        results["bare"][-1]["cold_ms"] = cold_start(opts.bare, env, [os.path.join(HERE, "harness.js")])
        results["app"].append(run_app(opts.app, env))
        results["app"][-1]["cold_ms"] = cold_start(opts.app, env)
        print(f"[bench] run {i + 1}: app {results['app'][-1]}", file=sys.stderr)
        print(f"[bench] run {i + 1}: bare {results['bare'][-1]}", file=sys.stderr)
    rows = [("round trip median (ms)", "median_ms", False), ("round trip p99 (ms)", "p99_ms", False),
            ("raw body 1 MiB chunks (MiB/s)", "mib_per_s", True), ("cold start to load event (ms)", "cold_ms", False)]
    print(f"{'measure':34} {'app':>10} {'bare':>10} {'ratio':>7}")
    for name, key, higher_better in rows:
        a = statistics.median(r[key] for r in results["app"])
        b = statistics.median(r[key] for r in results["bare"])
        ratio = (b / a) if higher_better else (a / b)
        print(f"{name:34} {a:10.3f} {b:10.3f} {ratio:6.2f}x")
    print("(ratio: how many times the floor; target at most 1.25x)")


if __name__ == "__main__":
    main()
