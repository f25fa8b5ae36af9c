#!/usr/bin/env python3
"""The bridge's memory for large arguments and its main-thread time per answer.

  run_bridge_memory.py --app <qova-desktop-app (test build)> [--runs 3]
                       [--bare <qova_bench_bare_webview>] [--no-bare]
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
Beside each, in the same round, the floor: the bare WebKitGTK window
(bench/bare_webview.cpp, by default next to the app in the same build tree)
receives the same request (the JSON text {"text": ...} of the same string,
the same raw body) in its scheme handler and reads the body into one buffer
sized from its Content-Length, measured the same way. The app's bridge
sends a body above 8 MiB in parts, so WebKit holds only a part's worth of
it at a time, while the bare window takes the body in one request.
Memory is the app's own process (the UI process, where the bridge runs; the
page's copies live in the web process and are not counted): its peak RSS is
reset (clear_refs 5) just before the call, and the figure is
(VmHWM after the call - VmRSS before it) / payload size.
The figure includes WebKit's own copies of the request in that process
(the IPC message's buffer and the request's body, each about 1x, before a
scheme handler runs); the bare window's figure is those plus one buffer of
the body, so ours minus the bare's is what the bridge adds beyond reading
the body.
Prints one JSON line with the medians: json_arg_peak_ratio and
raw_body_peak_ratio (ours over the payload's size), bare_json_arg_peak_ratio
and bare_raw_body_peak_ratio (the floor's), json_arg_over_bare and
raw_body_over_bare (ours minus the floor's, per round, over the size), and
`rounds` with every round's pair. Needs a display (scripts/with-services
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

sys.path.insert(0, os.path.join(HERE, ".."))
from run_bridge_bench import status_kb as status_kib  # noqa: E402

MIB = 1024 * 1024


HARNESS = os.path.join(HERE, "..", "harness.js")


def with_app(app, body, args=(), ready="!!window.__QOVA__"):
    root = tempfile.mkdtemp(prefix="qova-bridge-mem-")
    try:
        env = wd.app_environment(root)
        driver = wd.Driver(env)
        try:
            session = wd.Session(driver, app, args)
            try:
                if not session.wait_for(f"return document.readyState === 'complete' && {ready}", 30):
                    raise RuntimeError("the page did not come up")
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


def with_bare(bare, body):
    """`body(session)` in a fresh bare window (its page defines sink and
    sinkText)."""
    return with_app(bare, body, [os.path.abspath(HARNESS)], "typeof sinkText === 'function'")


def bare_json_round(session, mib):
    size = mib * MIB
    return peak_ratio(session, size, f"window.__bench_text = 'x'.repeat({size})", "sinkText(window.__bench_text)")


def bare_raw_round(session, mib):
    size = mib * MIB
    return peak_ratio(session, size, f"window.__bench_bytes = new Uint8Array({size}).fill(7)",
                      "sink(window.__bench_bytes)")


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
    ap.add_argument("--bare", help="the bare window (default: bench/qova_bench_bare_webview of the app's build tree)")
    ap.add_argument("--no-bare", action="store_true", help="no floor rounds")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("[bench] needs a display (scripts/with-services or xvfb-run)")
    bare = None
    if not opts.no_bare:
        bare = opts.bare or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(opts.app))), "bench",
                                         "qova_bench_bare_webview")
        if not os.access(bare, os.X_OK):
            sys.exit(f"[bench] no bare window at {bare} (--bare PATH, or --no-bare)")
    rounds = {"json": [], "raw": [], "answer": [], "bare_json": [], "bare_raw": []}
    for i in range(opts.runs):
        # Ours and the floor alternate which goes first.
        steps = [("json", lambda: with_app(
                     opts.app, lambda s: json_round(s, opts.json_mib, opts.json_command, opts.json_key)))]
        if bare:
            steps.append(("bare_json", lambda: with_bare(bare, lambda s: bare_json_round(s, opts.json_mib))))
        steps = steps if i % 2 == 0 else steps[::-1]
        raw_steps = [("raw", lambda: with_app(opts.app, lambda s: raw_round(s, opts.raw_mib)))]
        if bare:
            raw_steps.append(("bare_raw", lambda: with_bare(bare, lambda s: bare_raw_round(s, opts.raw_mib))))
        for kind, step in steps + (raw_steps if i % 2 == 0 else raw_steps[::-1]):
            rounds[kind].append(step())
        if opts.answers:
            rounds["answer"].append(with_app(opts.app, lambda s: answer_round(s, opts.answers)))
        print(f"[bench] run {i + 1}: " + json.dumps({k: v[-1] for k, v in rounds.items() if v}), file=sys.stderr)

    def summary(values):
        if not values:
            return None
        return {"median": round(statistics.median(values), 4), "min": round(min(values), 4),
                "max": round(max(values), 4)}

    def med(kind, key):
        return summary([r[key] for r in rounds[kind]])

    def over_bare(kind):
        return summary([o["ratio"] - b["ratio"] for o, b in zip(rounds[kind], rounds["bare_" + kind])])

    print(json.dumps({
        "json_arg_mib": opts.json_mib, "json_arg_peak_ratio": med("json", "ratio"),
        "raw_body_mib": opts.raw_mib, "raw_body_peak_ratio": med("raw", "ratio"),
        "bare_json_arg_peak_ratio": med("bare_json", "ratio"), "bare_raw_body_peak_ratio": med("bare_raw", "ratio"),
        "json_arg_over_bare": over_bare("json"), "raw_body_over_bare": over_bare("raw"),
        "rounds": {kind: [round(r["ratio"], 4) for r in rounds[kind]]
                   for kind in ("json", "bare_json", "raw", "bare_raw")},
        "main_ms_per_256k_answer": med("answer", "main_ms_per_answer"),
        "page_mib_per_s_256k_answers": med("answer", "page_mib_per_s"),
        "targets": {"json_arg_peak_ratio": 2.5, "raw_body_peak_ratio": 1.5, "main_ms_per_256k_answer": 0.2},
    }))


if __name__ == "__main__":
    main()
