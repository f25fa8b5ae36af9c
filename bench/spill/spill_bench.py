#!/usr/bin/env python3
"""The spill store through the real bridge against the bare window's floors.

  spill_bench.py --app <qova-desktop-app (test build)> --bare <qova_bench_bare_webview> [--runs 5] [--quick]

In each round, the real app and the bare WebKitGTK window are open at once
(on the round's own bus) and driven in turn, SLICE MiB at a time,
so that both meet the same load of a shared machine: (1) the app's main
page writes one record of 256 MiB (memory_spill_begin, 1 MiB
memory_spill_append raw-body calls, memory_spill_finish: its full flush and
rename), timed from the first append to the finish's answer, beside as
many 1 MiB raw-body uploads of the bare window (its sink): the floor of
the writes; (2) the page reads the record back in 1 MiB memory_spill_read
ranges (raw byte answers), beside as many 1 MiB answers of the bare
window, raw (POST /ipc/bytes/1048576) and JSON (readJson): the floors of
the reads. Both first warm up with WARM_UP MiB of each. Reports MiB/s and
our share of each floor (targets: writes at least 0.85, reads at least
0.95 of the JSON answer's). bench/run-all runs it as its `spill` section
(rows, round_of). Needs a display.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402
import run_bridge_bench as bridge  # noqa: E402

MIB = 1 << 20
WARM_UP = 32
# The record and the floor's calls go in slices of this many MiB, ours and
# the floor's in turn, so that both meet the same load of a shared machine.
SLICE = 32

# Each script below runs one step in the page and answers {seconds} (or
# {error}); the state between steps lives in window.__spill.
_STEP = """
const done = arguments[arguments.length - 1];
const [step, n] = arguments;
(async () => {
  const st = window.__spill || (window.__spill = {chunk: new Uint8Array(1 << 20).map((_, i) => (i * 7) & 255)});
%s
  const a = performance.now();
  await steps[step](n);
  return {seconds: (performance.now() - a) / 1000};
})().then(done, (e) => done({error: String(e)}));
"""

# Ours: "begin" opens a session and begins a record of n MiB; "append" n
# chunks of it; "finish" it; "read" n 1 MiB ranges of it, round the record;
# "drop" removes it.
APP = _STEP % """
  const q = window.__QOVA__, mib = 1 << 20;
  const steps = {
    begin: async (n) => {
      st.session = st.session || await q.invoke("memory_spill_open");
      st.id = await q.invoke("memory_spill_begin", {session: st.session, bytes: n * mib});
      Object.assign(st, {size: n, written: 0, read: 0});
    },
    append: async (n) => {
      for (let i = 0; i < n; i++, st.written++)
        await q.invoke("memory_spill_append", st.chunk, {headers: {"x-qova-cache-session": st.session,
          "x-qova-cache-record": st.id, "x-qova-cache-offset": String(st.written * mib)}});
    },
    finish: () => q.invoke("memory_spill_finish", {session: st.session, id: st.id}),
    read: async (n) => {
      for (let i = 0; i < n; i++, st.read = (st.read + 1) % st.size) {
        const got = new Uint8Array(await q.invoke("memory_spill_read",
          {session: st.session, id: st.id, offset: st.read * mib, length: mib}));
        if (got.byteLength !== mib || got[5] !== 35) throw new Error("a read gave the wrong bytes");
      }
    },
    drop: () => q.invoke("memory_spill_remove", {session: st.session, id: st.id}),
  };
"""

# The bare window, whose page defines sink(bytes) and readJson(n): "sink"
# n 1 MiB uploads, "answer" n 1 MiB raw answers, "json" n 1 MiB JSON ones.
BARE = _STEP % """
  const mib = 1 << 20;
  const repeat = (f) => async (n) => { for (let i = 0; i < n; i++) await f(); };
  const steps = {
    sink: repeat(() => sink(st.chunk)),
    answer: repeat(() => fetch("bench://localhost/ipc/bytes/" + mib, {method: "POST",
      headers: {"content-type": "application/json"}, body: "{}"}).then((r) => r.arrayBuffer()).then((b) => {
        if (b.byteLength !== mib) throw new Error("an answer of " + b.byteLength + " bytes");
      })),
    json: repeat(() => readJson(mib).then((t) => {
      if (t.length !== mib) throw new Error("a JSON answer of " + t.length + " characters");
    })),
  };
"""


def _step(session, script, step, n=0):
    r = session.execute_async(script, step, n, timeout=600)
    if "error" in r:
        raise RuntimeError(f"{step}: {r['error']}")
    return r["seconds"]


def side_by_side(app, bare, env, mib, first="app"):
    """MiB/s of one record of `mib` MiB written (first append to the
    finish's answer) and read back in 1 MiB ranges through a launch of
    `app`, and of as many 1 MiB uploads and answers in a launch of `bare`,
    both open at once and driven in turn, SLICE MiB at a time, `first`
    first: {"write", "read", "finish_s", "bare_write", "bare_read",
    "bare_read_json"}."""
    with bridge.launched(app, env) as (ours, _), bridge.launched(bare, env, [bridge.harness_path()]) as (floor, _):
        for s, ready in ((ours, " && !!window.__QOVA__"), (floor, "")):
            if not s.wait_for("return document.readyState === 'complete'" + ready, 30):
                raise RuntimeError("a page did not load")
        # Warm-up: a record of WARM_UP MiB and its reads; as many calls of
        # the floor's.
        _step(ours, APP, "begin", WARM_UP)
        _step(ours, APP, "append", WARM_UP)
        _step(ours, APP, "finish")
        _step(ours, APP, "read", WARM_UP)
        _step(ours, APP, "drop")
        for step in ("sink", "answer", "json"):
            _step(floor, BARE, step, WARM_UP)

        t = dict.fromkeys(("write", "read", "bare_write", "bare_read", "bare_read_json"), 0.0)
        slices = [min(SLICE, mib - k) for k in range(0, mib, SLICE)]

        def turns(ours_step, ours_key, floor_steps):
            for i, n in enumerate(slices):
                def run_ours():
                    t[ours_key] += _step(ours, APP, ours_step, n)

                def run_floor():
                    for step, key in floor_steps:
                        t[key] += _step(floor, BARE, step, n)

                for f in (run_ours, run_floor) if (i % 2 == 0) == (first == "app") else (run_floor, run_ours):
                    f()

        _step(ours, APP, "begin", mib)
        turns("append", "write", [("sink", "bare_write")])
        finish = _step(ours, APP, "finish")
        t["write"] += finish
        turns("read", "read", [("answer", "bare_read"), ("json", "bare_read_json")])
        _step(ours, APP, "drop")
    out = {key: mib / seconds for key, seconds in t.items()}
    out["finish_s"] = finish
    return out


def record_mib(quick):
    return 32 if quick else 256


def rows(Row, quick):
    """bench/run-all's rows of this section."""
    mib = record_mib(quick)
    return {"spill_write": Row(f"spill record {mib} MiB, 1 MiB appends", "MiB/s", "bare raw body", ">= 0.85"),
            "spill_read": Row(f"spill reads of {mib} MiB, 1 MiB ranges", "MiB/s", "bare 1 MiB raw answer"),
            "spill_read_json": Row(f"spill reads of {mib} MiB, 1 MiB ranges", "MiB/s", "bare 1 MiB JSON answer",
                                   ">= 0.95")}


def round_of(i, table, app, bare, env, quick, log):
    """One round of bench/run-all (round `i`): ours and the floor side by
    side, the one that goes first alternating with the round, into
    `table`'s spill rows."""
    try:
        r = side_by_side(app, bare, env, record_mib(quick), "app" if i % 2 == 0 else "bare")
    except Exception as e:  # noqa: BLE001 - a failed launch leaves the round's rows short
        log(f"round {i + 1}: spill failed: {e}")
        return
    log(f"round {i + 1}: spill write {r['write']:.1f} MiB/s (its finish {r['finish_s']:.3f} s), read "
        f"{r['read']:.1f} MiB/s; bare raw body {r['bare_write']:.1f} MiB/s, 1 MiB answers {r['bare_read']:.1f} "
        f"MiB/s raw, {r['bare_read_json']:.1f} MiB/s JSON")
    table["spill_write"].add(r["write"], r["bare_write"])
    table["spill_read"].add(r["read"], r["bare_read"])
    table["spill_read_json"].add(r["read"], r["bare_read_json"])


class _Shares:
    """A row of the standalone run: our share of the floor per round."""

    def __init__(self):
        self.shares = []

    def add(self, ours, floor):
        self.shares.append(ours / floor)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("[bench] needs a display (scripts/with-services or xvfb-run)")
    table = {key: _Shares() for key in rows(lambda *_: None, opts.quick)}
    for i in range(opts.runs):
        root = tempfile.mkdtemp(prefix="qova-bench-spill-")
        try:
            round_of(i, table, opts.app, opts.bare, wd.app_environment(root), opts.quick,
                     lambda m: print(f"[bench] {m}", file=sys.stderr, flush=True))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    for key, row in table.items():
        v = row.shares
        if v:
            print(f"{key} / floor: median {statistics.median(v):.2f}, min-max {min(v):.2f}-{max(v):.2f} "
                  f"over {len(v)} round(s)")


if __name__ == "__main__":
    main()
