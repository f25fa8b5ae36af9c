#!/usr/bin/env python3
"""The spill store through the real bridge against the bare window's floors.

  spill_bench.py --app <qova-desktop-app (test build)> --bare <qova_bench_bare_webview> [--runs 5] [--mib 256]

In each round, ours and the floor alternately (each launch on a bus of its
own): (1) the real app's main page writes one record of --mib MiB
(memory_spill_begin, 1 MiB memory_spill_append raw-body calls,
memory_spill_finish: its full flush and rename), timed from the first
append to the finish's answer, after a small record that warms the path
up; then reads it back in 1 MiB memory_spill_read ranges (raw byte
answers), after 8 reads of warm-up. (2) The bare WebKitGTK window: the same
number of 1 MiB raw-body uploads (its sink, after 8 of warm-up), the floor
of the writes, and of 1 MiB raw byte answers (POST /ipc/bytes/1048576), the
floor of the reads. Reports MiB/s and our share of each floor (targets:
writes at least 0.85, reads at least 0.95). bench/run-all runs it as its
`spill` section (rows, round). Needs a display.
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
WARM_UP = 8

# arguments: record MiB, warm-up MiB. The page's answer: seconds of the
# writes and of the reads.
APP = """
const done = arguments[arguments.length - 1];
const [mib, warm] = arguments;
(async () => {
  const q = window.__QOVA__;
  const session = await q.invoke("memory_spill_open");
  const chunk = new Uint8Array(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 7) & 255;
  const write = async (n) => {
    const id = await q.invoke("memory_spill_begin", {session, bytes: n * chunk.length});
    const a = performance.now();
    for (let i = 0; i < n; i++)
      await q.invoke("memory_spill_append", chunk, {headers: {"x-qova-cache-session": session,
        "x-qova-cache-record": id, "x-qova-cache-offset": String(i * chunk.length)}});
    const b = performance.now();
    await q.invoke("memory_spill_finish", {session, id});
    return [id, (performance.now() - a) / 1000, (performance.now() - b) / 1000];
  };
  const read = async (id, i) => {
    const got = await q.invoke("memory_spill_read", {session, id, offset: i * chunk.length, length: chunk.length});
    if (got.byteLength !== chunk.length) throw new Error("a read of " + got.byteLength + " bytes");
    return got;
  };
  const [warmed] = await write(warm);
  await q.invoke("memory_spill_remove", {session, id: warmed});
  const [id, writeSeconds, finishSeconds] = await write(mib);
  for (let i = 0; i < 8; i++) await read(id, i % mib);
  const last = new Uint8Array(await read(id, mib - 1));
  if (last[5] !== 35) throw new Error("the record's last chunk reads back wrong");
  const a = performance.now();
  for (let i = 0; i < mib; i++) await read(id, i);
  const readSeconds = (performance.now() - a) / 1000;
  await q.invoke("memory_spill_clear", {session});
  return {writeSeconds, finishSeconds, readSeconds};
})().then(done, (e) => done({error: String(e)}));
"""

# The bare window's page defines sink(bytes); arguments: calls, warm-up calls.
BARE = """
const done = arguments[arguments.length - 1];
const [n, warm] = arguments;
(async () => {
  const chunk = new Uint8Array(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = i & 255;
  const answer = () => fetch("bench://localhost/ipc/bytes/" + chunk.length, {method: "POST",
    headers: {"content-type": "application/json"}, body: "{}"}).then((r) => r.arrayBuffer()).then((b) => {
      if (b.byteLength !== chunk.length) throw new Error("an answer of " + b.byteLength + " bytes");
    });
  const timed = async (f) => {
    for (let i = 0; i < warm; i++) await f();
    const a = performance.now();
    for (let i = 0; i < n; i++) await f();
    return (performance.now() - a) / 1000;
  };
  const json = () => readJson(chunk.length).then((t) => {
    if (t.length !== chunk.length) throw new Error("a JSON answer of " + t.length + " characters");
  });
  return {writeSeconds: await timed(() => sink(chunk)), readSeconds: await timed(answer),
          jsonSeconds: await timed(json)};
})().then(done, (e) => done({error: String(e)}));
"""


def _run(binary, env, args, script, *script_args):
    with bridge.launched(binary, env, args) as (session, _):
        if not session.wait_for("return document.readyState === 'complete'" +
                                (" && !!window.__QOVA__" if not args else ""), 30):
            raise RuntimeError("the page did not load")
        r = session.execute_async(script, *script_args, timeout=600)
        if "error" in r:
            raise RuntimeError(r["error"])
        return r


def run_app(app, env, mib):
    """MiB/s of writing one record of `mib` MiB and reading it back, through
    a fresh launch of `app`: {"write": .., "read": ..}."""
    r = _run(app, env, [], APP, mib, WARM_UP)
    return {"write": mib / r["writeSeconds"], "read": mib / r["readSeconds"], "finish_s": r["finishSeconds"]}


def run_bare(bare, env, mib):
    """MiB/s of `mib` 1 MiB raw-body uploads and of as many 1 MiB raw byte
    answers in the bare window: {"write": .., "read": ..}."""
    r = _run(bare, env, [bridge.harness_path()], BARE, mib, WARM_UP)
    return {"write": mib / r["writeSeconds"], "read": mib / r["readSeconds"], "read_json": mib / r["jsonSeconds"]}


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
    """One round of bench/run-all (round `i`): ours and the floor, in an
    order that alternates with the round, into `table`'s spill rows."""
    mib = record_mib(quick)
    steps = [("spill", lambda: run_app(app, env, mib)), ("bare", lambda: run_bare(bare, env, mib))]
    try:
        r = {k: f() for k, f in (steps if i % 2 == 0 else reversed(steps))}
    except Exception as e:  # noqa: BLE001 - a failed launch leaves the round's rows short
        log(f"round {i + 1}: spill failed: {e}")
        return
    log(f"round {i + 1}: spill write {r['spill']['write']:.1f} MiB/s (its finish {r['spill']['finish_s']:.3f} s), "
        f"read {r['spill']['read']:.1f} MiB/s; bare raw body {r['bare']['write']:.1f} MiB/s, 1 MiB answers "
        f"{r['bare']['read']:.1f} MiB/s raw, {r['bare']['read_json']:.1f} MiB/s JSON")
    table["spill_write"].add(r["spill"]["write"], r["bare"]["write"])
    table["spill_read"].add(r["spill"]["read"], r["bare"]["read"])
    table["spill_read_json"].add(r["spill"]["read"], r["bare"]["read_json"])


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
