#!/usr/bin/env python3
"""The bridge's memory for large arguments and its main-thread time per answer.

  run_bridge_memory.py --app <qova-desktop-app (test build)> [--runs 3]
                       [--json-mib 200] [--raw-mib 512] [--answers 200]

Each round starts the real app with WebKitWebDriver (its own HOME and session
bus) and, through the page's real bridge:
  - pushes a JSON string argument of --json-mib MiB (e2e_sink_text, which
    decodes it as a typed string argument; --json-command names another),
    in a fresh app;
  - pushes a raw body of --raw-mib MiB (e2e_sink_raw), in a fresh app;
  - asks for --answers answers of 256 KiB shaped like a file read
    (e2e_text_answer) and reads the main thread's time handing them to the
    page (e2e_answer_timing).
Memory is the app's own process (the UI process, where the bridge runs; the
page's copies live in the web process and are not counted): its peak RSS is
reset (clear_refs 5) just before the call, and the figure is
(VmHWM after the call - VmRSS before it) / payload size.
The figure includes WebKit's own copies of the request in that process: it
holds about 2x a JSON body before the scheme handler runs and more while the
body stream is read, so the bridge's own share is the figure minus that.
Prints one JSON line with the medians. Needs a display (scripts/with-services
or xvfb-run) and root or the app's own user (for clear_refs).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402

MIB = 1024 * 1024


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def with_app(app, body):
    root = tempfile.mkdtemp(prefix="qova-bridge-mem-")
    try:
        env = wd.app_environment(root)
        driver = wd.Driver(env)
        try:
            session = wd.Session(driver, app)
            try:
                if not session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30):
                    raise RuntimeError("the page's bridge did not come up")
                return body(session)
            finally:
                session.close()
        finally:
            driver.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def peak_ratio(session, size, prepare, call, may_fail=False):
    """Makes the payload in the page, then measures the app's peak over the call."""
    pid = session.app_pid
    r = session.execute_async(prepare + "; arguments[arguments.length - 1](true);", timeout=120)
    if r is not True:
        raise RuntimeError(f"payload not made: {r}")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = status_kib(pid, "VmRSS")
    r = session.execute_async("""
      const done = arguments[arguments.length - 1];
      (""" + call + """).then(v => done(["ok", v]), e => done(["err", String(e)]));""", timeout=300)
    if r[0] != "ok" and not may_fail:
        raise RuntimeError(f"call failed: {r}")
    peak = status_kib(pid, "VmHWM")
    return {"rss_before_mib": before / 1024, "peak_mib": peak / 1024, "ratio": (peak - before) * 1024 / size}


def json_round(session, mib, command, key):
    size = mib * MIB
    return peak_ratio(session, size, f"window.__bench_text = 'x'.repeat({size})",
                      f"window.__QOVA__.invoke('{command}', {{{key}: window.__bench_text}})",
                      may_fail=command != "e2e_sink_text")


def raw_round(session, mib):
    size = mib * MIB
    return peak_ratio(session, size, f"window.__bench_bytes = new Uint8Array({size}).fill(7)",
                      "window.__QOVA__.invoke('e2e_sink_raw', window.__bench_bytes)")


def answer_round(session, count):
    r = session.execute_async("""
      const done = arguments[arguments.length - 1];
      const q = window.__QOVA__, n = arguments[0];
      (async () => {
        const t0 = await q.invoke('e2e_answer_timing');
        const start = performance.now();
        for (let i = 0; i < n; i++) {
          const a = await q.invoke('e2e_text_answer', {bytes: 262144});
          if (a.content.length !== 262144) throw 'short answer';
        }
        const ms = performance.now() - start;
        const t1 = await q.invoke('e2e_answer_timing');
        // The first timing call's own answer is counted in t1 too.
        return {main_ns: t1.nanoseconds - t0.nanoseconds, answers: t1.answers - t0.answers - 1,
                page_mib_per_s: n * 0.25 / (ms / 1000)};
      })().then(done, e => done({error: String(e)}));""", count, timeout=240)
    if "error" in r:
        raise RuntimeError(r["error"])
    return {"main_ms_per_answer": r["main_ns"] / 1e6 / max(1, count), "page_mib_per_s": r["page_mib_per_s"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--json-mib", type=int, default=200)
    ap.add_argument("--raw-mib", type=int, default=512)
    ap.add_argument("--answers", type=int, default=200, help="0: no answer rounds")
    ap.add_argument("--json-command", default="e2e_sink_text",
                    help="another command that decodes a string argument first, for a build without e2e_sink_text "
                    "(e2e_open_window with --json-key label: it decodes the label, then refuses)")
    ap.add_argument("--json-key", default="text")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("[bench] needs a display (scripts/with-services or xvfb-run)")
    rounds = {"json": [], "raw": [], "answer": []}
    for i in range(opts.runs):
        rounds["json"].append(
            with_app(opts.app, lambda s: json_round(s, opts.json_mib, opts.json_command, opts.json_key)))
        rounds["raw"].append(with_app(opts.app, lambda s: raw_round(s, opts.raw_mib)))
        if opts.answers:
            rounds["answer"].append(with_app(opts.app, lambda s: answer_round(s, opts.answers)))
        print(f"[bench] run {i + 1}: " + json.dumps({k: v[-1] for k, v in rounds.items() if v}), file=sys.stderr)

    def med(kind, key):
        values = [r[key] for r in rounds[kind]]
        if not values:
            return None
        return {"median": round(statistics.median(values), 4), "min": round(min(values), 4),
                "max": round(max(values), 4)}

    print(json.dumps({
        "json_arg_mib": opts.json_mib, "json_arg_peak_ratio": med("json", "ratio"),
        "raw_body_mib": opts.raw_mib, "raw_body_peak_ratio": med("raw", "ratio"),
        "main_ms_per_256k_answer": med("answer", "main_ms_per_answer"),
        "page_mib_per_s_256k_answers": med("answer", "page_mib_per_s"),
        "targets": {"json_arg_peak_ratio": 2.5, "raw_body_peak_ratio": 1.5, "main_ms_per_256k_answer": 0.2},
    }))


if __name__ == "__main__":
    main()
