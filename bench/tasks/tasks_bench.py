"""The task store's rows of bench/run-all (section "tasks").

  run(opts, rows, build_dir, binary, Row)

tasks_store_bench (store_bench.cpp) gives, per round: one change to a store
of 1,000 and of 10,000 tasks answered once it is on disk, beside a plain
write+fsync of the same bytes and an atomic replace of them; the tasks_list
answer built as JSON text; and 1,000 tasks due at once against a loopback
peer that answers at once, beside the same requests sent straight to the
peer three at a time.
Then, per round, one launch of the app with 1,000 and one with 10,000 tasks
in its task file: tasks_list called through the page (invoke to the
resolved value, JSON parsed), the median of its calls, beside the bare
window answering a JSON string of the same size (the bridge's floor), and
beside JSON.parse of the same text in the same page (the page's own floor:
no way of answering gives the page the list faster than parsing it).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..")))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "tests", "e2e")))
import qova_webdriver as wd  # noqa: E402
import run_bridge_bench as bridge  # noqa: E402

TARGET = ("tasks_store_bench", "bench/tasks/tasks_store_bench")
CALLS = 15

_LIST = """
const [calls] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const q = window.__QOVA__;
  const times = [];
  let count = 0, bytes = 0, text = "";
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    const list = await q.invoke("tasks_list");
    times.push(performance.now() - t0);
    count = list.length;
    if (i === 0) text = JSON.stringify(list), bytes = text.length;
  }
  // The page's own floor: parsing the same text, back to back as above.
  const parses = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    if (JSON.parse(text).length !== count) throw new Error("the text parses to another list");
    parses.push(performance.now() - t0);
  }
  done({times, count, bytes, parses});
})().catch((e) => done({error: String(e)}));
"""

# The bare window's floor: a JSON answer of the same size (a string value).
_FLOOR = """
const [n, calls] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    const value = await readJson(n);
    times.push(performance.now() - t0);
    if (typeof value !== "string") throw new Error("not a string");
  }
  done({times});
})().catch((e) => done({error: String(e)}));
"""


def log(message):
    print(f"[tasks] {message}", file=sys.stderr, flush=True)


def task_record(i):
    prompt = ("Summarise what changed in the project this week, with links. " * 6)[:300]
    return {
        "id": f"00000000-0000-4000-8000-{i:012d}", "title": f"Weekly report number {i}", "prompt": prompt,
        "agentId": "agent-7f3c2a", "model": None, "orgId": "org-42", "userId": "bench-user",
        "schedule": {"kind": "recurring", "rule": {"freq": "daily", "atTime": "09:00", "tz": "Europe/Berlin"}},
        "enabled": True, "nextRunAt": "2030-01-01T08:00:00+00:00",
        "lastRun": {"at": "2026-12-01T08:00:00.123+00:00", "status": "success", "summary": "s" * 160,
                    "threadId": f"task-00000000-0000-4000-8000-{i:012d}"},
        "suggestionId": None, "runCount": 12, "consecutiveFailures": 0, "consecutiveClarifications": 0,
        "source": "chat", "devMode": False, "createdAt": "2026-11-01T10:00:00.456+00:00",
        "updatedAt": "2026-11-01T10:00:00.456+00:00", "schemaVersion": 1,
    }


def _median_after_warm_up(times):
    return statistics.median(times[1:] or times)


def page_list_ms(app, bare, n, calls):
    """One launch of the app with n tasks stored and one of the bare window:
    the median ms of tasks_list through the page, of JSON.parse of the same
    text in the same page, and of the bare window's JSON answer of the same
    size."""
    root = tempfile.mkdtemp(prefix="qova-tasks-bench-")
    try:
        env = wd.app_environment(root)
        data = os.path.join(env["XDG_DATA_HOME"], bridge.IDENTIFIER)
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "scheduled-tasks.json"), "w") as f:
            json.dump([task_record(i) for i in range(n)], f, indent=2)
        with bridge.launched(app, env) as (session, _):
            if not session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30):
                raise RuntimeError("the page did not load")
            r = session.execute_async(_LIST, calls, timeout=300)
        if "error" in r or r["count"] != n:
            raise RuntimeError(f"tasks_list: {r.get('error', r.get('count'))}")
        with bridge.launched(bare, env, [bridge.harness_path()]) as (session, _):
            if not session.wait_for("return document.readyState === 'complete'", 30):
                raise RuntimeError("the bare page did not load")
            f = session.execute_async(_FLOOR, r["bytes"], calls, timeout=300)
        if "error" in f:
            raise RuntimeError(f"bare JSON answer: {f['error']}")
        return (_median_after_warm_up(r["times"]), _median_after_warm_up(f["times"]),
                _median_after_warm_up(r["parses"]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def add_rows(rows, Row, quick):
    big = 2000 if quick else 10000
    burst = 200 if quick else 1000
    rows.update({
        "tasks_write_1k": Row("task store write, 1,000 tasks", "ms", "write+fsync"),
        "tasks_write_big": Row(f"task store write, {big:,} tasks", "ms", "write+fsync"),
        "tasks_write_1k_atomic": Row("task store write, 1,000 tasks", "ms", "atomic replace"),
        "tasks_write_big_atomic": Row(f"task store write, {big:,} tasks", "ms", "atomic replace"),
        "tasks_list_build": Row(f"  tasks_list answer built, {big:,}", "ms", None, "", "(off the main thread)"),
        "tasks_list_1k": Row("tasks_list in the page, 1,000 tasks", "ms", "bare JSON answer"),
        "tasks_list_big": Row(f"tasks_list in the page, {big:,} tasks", "ms", "bare JSON answer"),
        # Each call's fixed cost weighs more beside the parse of a shorter list.
        "tasks_list_big_parse": Row(f"tasks_list in the page, {big:,} tasks", "ms", "JSON.parse of it", "<= 1.1",
                                    scales=True),
        "tasks_burst": Row(f"{burst:,} tasks due at once, all run", "ms", "3 at a time to peer", "<= 3"),
    })
    return big


def run(opts, rows, build_dir, binary, Row):
    big = add_rows(rows, Row, opts.quick)
    cmd = [binary(build_dir, TARGET[0]), "--runs", str(opts.runs), "--json"]
    if opts.quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    sys.stderr.write(out.stderr)
    if out.returncode != 0 or not lines:
        log(f"tasks_store_bench failed ({out.returncode})")
    else:
        d = json.loads(lines[-1])
        for i in range(len(d["write_1000_ms"])):
            rows["tasks_write_1k"].add(d["write_1000_ms"][i], d["fsync_1000_ms"][i])
            rows["tasks_write_big"].add(d["write_big_ms"][i], d["fsync_big_ms"][i])
            rows["tasks_write_1k_atomic"].add(d["write_1000_ms"][i], d["atomic_1000_ms"][i])
            rows["tasks_write_big_atomic"].add(d["write_big_ms"][i], d["atomic_big_ms"][i])
            rows["tasks_list_build"].add(d["list_build_big_ms"][i])
            rows["tasks_burst"].add(d["burst_ms"][i], d["burst_floor_ms"][i])
    app, bare = binary(build_dir, "qova-desktop-app"), binary(build_dir, "qova_bench_bare_webview")
    calls = 5 if opts.quick else CALLS
    for i in range(opts.runs):
        for key, n in (("tasks_list_1k", 1000), ("tasks_list_big", big)):
            try:
                ms, floor, parse = page_list_ms(app, bare, n, calls)
                log(f"round {i + 1}: tasks_list of {n} in the page {ms:.1f} ms (bare JSON answer {floor:.1f} ms, "
                    f"JSON.parse of it {parse:.1f} ms)")
                rows[key].add(ms, floor)
                if key == "tasks_list_big":
                    rows["tasks_list_big_parse"].add(ms, parse)
            except Exception as e:  # noqa: BLE001 - a failed launch leaves its row short
                log(f"round {i + 1}: tasks_list of {n} failed: {e}")
