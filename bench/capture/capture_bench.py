#!/usr/bin/env python3
"""CPU time of a meeting recording in the app's processes against what the
same work takes without the app: two parecord at the same latency, and a
bare WebKitGTK window whose page hears a level ten times a second.

  capture_bench.py --app <qova-desktop-app> [--bare <qova_bench_bare_webview>]
                   [--runs N] [--seconds S] [--json] [--no-listener] [--no-extension]

Each round, in an order that turns from round to round: (1) the app under WebKitWebDriver, its page
listening to "meeting-capture://level", records S seconds
(start_meeting_capture .. stop_meeting_capture); the CPU time of the UI
process and of every WebKit process below it is read from
/proc/<pid>/task/*/stat over the recording; (2) two parecord of 20 ms
fragments, the microphone and the played stream's monitor, write WAV files
for the same S seconds. Both record the same sources: a sine source as the
default microphone and a sine played into the default sink. With --bare,
(3) the bare window (--ticks) under WebKitWebDriver, its page counting the
levels it is handed, for the same S seconds: the CPU of its UI and WebKit
processes is the floor of the page's share (the app's page draws its level
meter from the same ten events a second), so the peer of our total is
parecord's and the bare window's together.

Reports CPU-seconds per minute of recording (ours, parecord's, the bare
window's, the ratio of ours to their sum), our main thread's share, the
level events the page received per second, and per thread where our time
went.

Then, each round, the alignment of the two channels: clicks played at the
same instants into a pipe source made the default microphone and, through a
20 ms pacat, into the default sink, while the app records and two plain
pacat --record of the two sources run beside it (click_player.py of the
capture tests). Reports by how much the spool's system channel trails its
microphone channel, the same for the plain recorders, and the difference
click by click, its median (target: within 100 ms) and its largest.

Needs PULSE_SERVER and a display (scripts/with-services).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402
import run_bridge_bench as bridge  # noqa: E402

LATENCY_MS = 20
CLICK_PLAYER = os.path.join(HERE, "..", "..", "tests", "app", "meetings", "meeting_capture", "click_player.py")

LISTEN = """
const done = arguments[arguments.length - 1];
window.__captureLevels = 0;
window.__QOVA__.listen("meeting-capture://level", () => { window.__captureLevels++; })
  .then(() => done(true), (e) => done({error: String(e)}));
"""


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout.strip()


class Sources:
    """A sine source made the default microphone and a sine played into the
    default sink, for as long as the context lasts."""

    def __enter__(self):
        self.modules = [pactl("load-module", "module-sine-source", "source_name=bench_mic", "rate=48000",
                              "frequency=440")]
        sink = pactl("get-default-sink")
        self.modules.append(pactl("load-module", "module-sine", f"sink={sink}", "frequency=1000"))
        pactl("set-default-source", "bench_mic")
        self.monitor = sink + ".monitor"
        self.sink_input = None
        for line in pactl("list", "short", "sink-inputs").splitlines():
            self.sink_input = line.split()[0]
        return self

    def __exit__(self, *exc):
        for m in reversed(self.modules):
            subprocess.run(["pactl", "unload-module", m], capture_output=True)


def process_tree(pid):
    out, todo = [pid], [pid]
    while todo:
        for child in wd._children(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def thread_times(pids):
    """{(pid, process comm, tid, thread comm): CPU seconds} of every thread
    (schedstat: nanoseconds on a CPU)."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                pcomm = f.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    comm = f.read().strip()
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
            except OSError:
                continue
            out[(pid, pcomm, int(tid), comm)] = ns / 1e9
    return out


def cpu_seconds(pids):
    return sum(thread_times(pids).values())


def role(pid, app_pid, pcomm, tid, comm):
    kind = "ui" if pid == app_pid else {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(pcomm, pcomm)
    return f"{kind}:{'main' if tid == pid else comm}"


def measure(session, seconds, counted, during=None):
    """CPU per minute of the session's process and every process below it
    over `seconds`, per thread, and how fast the page's count `counted` (a
    script's return value) rose; during(pids, seconds), when given, runs in
    place of the wait (a profiler)."""
    pid = session.app_pid
    pids = process_tree(pid)
    count0 = session.execute(counted)
    t0, threads0 = time.monotonic(), thread_times(pids)
    (during or (lambda _, s: time.sleep(s)))(pids, seconds)
    t1, threads1 = time.monotonic(), thread_times(pids)
    count1 = session.execute(counted)
    wall = t1 - t0
    per_thread = {}
    for key, v in threads1.items():
        name = role(key[0], pid, key[1], key[2], key[3])
        per_thread[name] = per_thread.get(name, 0.0) + v - threads0.get(key, 0.0)
    per_min = 60.0 / wall
    return {"cpu_per_min": sum(per_thread.values()) * per_min,
            "main_per_min": per_thread.get("ui:main", 0.0) * per_min,
            "web_main_per_min": per_thread.get("web:main", 0.0) * per_min,
            "levels_per_s": (count1 - count0) / wall,
            "threads": {k: round(v * per_min, 3) for k, v in sorted(per_thread.items(), key=lambda kv: -kv[1])
                        if v > 0}}


def run_app(app, env, seconds, during=None, listen=True):
    """One recording of `seconds`; during(pids, seconds), when given, runs
    over the recording in place of the wait (a profiler). Without `listen`
    no page listens to the level event."""
    with bridge.launched(app, env) as (session, _):
        if not session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30):
            raise RuntimeError("the page did not load")
        r = session.execute_async(LISTEN) if listen else True
        if r is not True:
            raise RuntimeError(f"listen: {r}")
        time.sleep(3.0)  # let the first paint and start-up work settle
        ok, sources = session.invoke("start_meeting_capture")
        if ok != "ok":
            raise RuntimeError(f"start_meeting_capture: {sources}")
        if not (sources.get("mic") and sources.get("systemAudio")):
            raise RuntimeError(f"sources: {sources}")
        got = measure(session, seconds, "return window.__captureLevels || 0", during)
        ok, path = session.invoke("stop_meeting_capture")
        if ok != "ok":
            raise RuntimeError(f"stop_meeting_capture: {path}")
        return got


BARE_LISTEN = """
window.__bareLevels = 0;
window.__bareLevel = () => { window.__bareLevels++; };
return true;
"""


def run_bare(bare, env, seconds):
    """The bare window's figures, as the app's (UI and WebKit processes),
    while its page is handed a level ten times a second."""
    with bridge.launched(bare, env, [bridge.harness_path(), "--ticks"]) as (session, _):
        if not session.wait_for("return document.readyState === 'complete'", 30):
            raise RuntimeError("the bare page did not load")
        if session.execute(BARE_LISTEN) is not True:
            raise RuntimeError("the bare page did not take its listener")
        time.sleep(3.0)  # the same settling as the app's
        return measure(session, seconds, "return window.__bareLevels")


def run_parecord(src, out_dir, seconds):
    """CPU seconds per minute of two parecord: the microphone at its own
    format and the played stream's monitor as 16 kHz mono float."""
    common = ["parecord", f"--latency-msec={LATENCY_MS}", "--file-format=wav"]
    cmds = [common + ["-d", "bench_mic", os.path.join(out_dir, "mic.wav")],
            common + ["-d", src.monitor, "--rate=16000", "--channels=1", "--format=float32le"] +
            ([f"--monitor-stream={src.sink_input}"] if src.sink_input else []) +
            [os.path.join(out_dir, "system.wav")]]
    procs = [subprocess.Popen(c, stderr=subprocess.DEVNULL) for c in cmds]
    try:
        time.sleep(1.0)
        pids = [p.pid for p in procs]
        t0, c0 = time.monotonic(), cpu_seconds(pids)
        time.sleep(seconds)
        t1, c1 = time.monotonic(), cpu_seconds(pids)
        if any(p.poll() is not None for p in procs):
            raise RuntimeError("parecord ended early")
        return (c1 - c0) * 60.0 / (t1 - t0)
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def click_times(samples):
    """Where each click starts, in seconds: the first sample above a quarter
    of full scale, a quarter of a second at least after the one before."""
    out, i = [], 0
    while i < len(samples):
        if abs(samples[i]) > 8192:
            out.append(i / 16000)
            i += 4000
        else:
            i += 1
    return out


def run_offset(app, env, seconds=6.5):
    """One recording of clicks: by how much the spool's right channel trails
    its left one, per click, beside what two plain recorders saw."""
    root = env["XDG_CACHE_HOME"]
    fifo = os.path.join(root, "clicks.fifo")
    module = pactl("load-module", "module-pipe-source", "source_name=bench_clicks", f"file={fifo}",
                   "format=s16le", "rate=16000", "channels=1")
    previous = pactl("get-default-source")
    try:
        pactl("set-default-source", "bench_clicks")
        sink = pactl("get-default-sink")
        out = os.path.join(root, "clicks.json")
        with bridge.launched(app, env) as (session, _):
            if not session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30):
                raise RuntimeError("the page did not load")
            ok, sources = session.invoke("start_meeting_capture")
            if ok != "ok" or not (sources.get("mic") and sources.get("systemAudio")):
                raise RuntimeError(f"start_meeting_capture: {sources}")
            subprocess.run([sys.executable, CLICK_PLAYER, os.environ["PULSE_SERVER"], fifo, "bench_clicks", sink,
                            sink + ".monitor", out, str(seconds)], check=True, timeout=120)
            ok, path = session.invoke("stop_meeting_capture")
            if ok != "ok":
                raise RuntimeError(f"stop_meeting_capture: {path}")
    finally:
        subprocess.run(["pactl", "set-default-source", previous], capture_output=True)
        subprocess.run(["pactl", "unload-module", module], capture_output=True)
    spool = next((os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs
                  if os.path.join(d, f).endswith(path)), None)
    if not spool:
        raise RuntimeError(f"no spool {path}")
    with wave.open(spool) as w:
        frames = w.readframes(w.getnframes())
    samples = memoryview(frames).cast("h")
    left, right = click_times(samples[0::2]), click_times(samples[1::2])
    with open(out) as f:
        plain = json.load(f)
    n = len(plain["played"])
    if not (len(left) == len(right) == len(plain["mic"]) == len(plain["monitor"]) == n):
        raise RuntimeError(f"clicks found: {len(left)} left, {len(right)} right, {n} played")
    ours = [(r - l) * 1000 for l, r in zip(left, right)]
    theirs = [(m - c) * 1000 for c, m in zip(plain["mic"], plain["monitor"])]
    differences = [abs(o - t) for o, t in zip(ours, theirs)]
    return {"offset_ms": statistics.median(ours), "plain_offset_ms": statistics.median(theirs),
            "difference_ms": statistics.median(differences), "worst_difference_ms": max(differences),
            "ours": ours, "theirs": theirs}


def rounds(app, runs, seconds, log=lambda m: print(m, file=sys.stderr, flush=True), listen=True, offsets=True,
           bare=None):
    """Per round our figures, parecord's and (`bare`) the bare window's, in
    an order that turns each round, then (`offsets`) the channels' alignment
    beside the plain recorders'."""
    out = []
    with Sources() as src:
        for i in range(runs):
            root = tempfile.mkdtemp(prefix="qova-capture-bench-")
            env = wd.app_environment(root)
            got = {}
            steps = [("app", lambda: run_app(app, env, seconds, listen=listen)),
                     ("parecord", lambda: run_parecord(src, root, seconds))]
            if bare:
                steps.append(("bare", lambda: run_bare(bare, env, seconds)))
            for kind, step in steps[i % len(steps):] + steps[:i % len(steps)]:
                try:
                    got[kind] = step()
                except Exception as e:  # noqa: BLE001 - a failed round leaves its rows short
                    log(f"[capture] round {i + 1}: {kind} failed: {e}")
            subprocess.run(["rm", "-rf", root])
            log(f"[capture] round {i + 1}: {json.dumps(got)}")
            out.append(got)
    # Without the sines, whose tones would hide the clicks.
    for i in range(runs if offsets else 0):
        root = tempfile.mkdtemp(prefix="qova-capture-bench-")
        try:
            out[i]["offset"] = run_offset(app, wd.app_environment(root))
            log(f"[capture] alignment {i + 1}: {json.dumps(out[i]['offset'])}")
        except Exception as e:  # noqa: BLE001 - a failed round leaves its row short
            log(f"[capture] alignment {i + 1} failed: {e}")
        subprocess.run(["rm", "-rf", root])
    return out


def summary(results):
    def spread(xs):
        return {"median": statistics.median(xs), "min": min(xs), "max": max(xs)} if xs else None
    both = [r for r in results if "app" in r and "parecord" in r]
    whole = [r for r in both if "bare" in r]
    return {"cpu_per_min": spread([r["app"]["cpu_per_min"] for r in both]),
            "parecord_per_min": spread([r["parecord"] for r in both]),
            "ratio_to_parecord": spread([r["app"]["cpu_per_min"] / r["parecord"] for r in both]),
            "bare_per_min": spread([r["bare"]["cpu_per_min"] for r in whole]),
            "bare_levels_per_s": spread([r["bare"]["levels_per_s"] for r in whole]),
            "ratio": spread([r["app"]["cpu_per_min"] / (r["parecord"] + r["bare"]["cpu_per_min"]) for r in whole]),
            "main_per_min": spread([r["app"]["main_per_min"] for r in both]),
            "main_share": spread([r["app"]["main_per_min"] / r["app"]["cpu_per_min"] for r in both]),
            "levels_per_s": spread([r["app"]["levels_per_s"] for r in both]),
            "offset_ms": spread([r["offset"]["offset_ms"] for r in results if "offset" in r]),
            "plain_offset_ms": spread([r["offset"]["plain_offset_ms"] for r in results if "offset" in r]),
            "difference_ms": spread([r["offset"]["difference_ms"] for r in results if "offset" in r]),
            "worst_difference_ms": spread([r["offset"]["worst_difference_ms"] for r in results if "offset" in r])}


def run_section(opts, rows, app, bare, Row):
    """bench/run-all's "capture" section: adds its rows to `rows` and fills
    them from opts.runs interleaved rounds (10 s recordings with --quick,
    60 s otherwise)."""
    rows["capture"] = Row("meeting capture, CPU per minute", "s",
                          "2 parecord + bare page", "<= 1.0")
    rows["capture_parecord"] = Row("  the same, recording alone", "s", f"2 parecord {LATENCY_MS} ms", "")
    rows["capture_page"] = Row("  the app apart from its capture thread", "s", "bare page, 10 levels/s", "")
    rows["capture_abs"] = Row("  CPU per minute of recording", "s", None, "", "(ours)")
    rows["capture_main"] = Row("  UI main thread's CPU per minute", "s", None, "", "(ours)")
    rows["capture_share"] = Row("  UI main thread's share", "x", None, "", "(ours)")
    rows["capture_offset"] = Row("  system after microphone, beyond plain recorders", "ms", None, "<= 100",
                                 "(median click)")
    log = lambda m: print(f"[run-all] {m}", file=sys.stderr, flush=True)  # noqa: E731
    for r in rounds(app, opts.runs, 10.0 if opts.quick else 60.0, log, bare=bare):
        if "app" in r and "parecord" in r:
            a = r["app"]
            if "bare" in r:
                rows["capture"].add(a["cpu_per_min"], r["parecord"] + r["bare"]["cpu_per_min"])
                rows["capture_page"].add(a["cpu_per_min"] - a["threads"].get("ui:meeting-capture", 0.0),
                                         r["bare"]["cpu_per_min"])
            rows["capture_parecord"].add(a["cpu_per_min"], r["parecord"])
            rows["capture_abs"].add(a["cpu_per_min"])
            rows["capture_main"].add(a["main_per_min"])
            rows["capture_share"].add(a["main_per_min"] / a["cpu_per_min"])
        if "offset" in r:
            rows["capture_offset"].add(r["offset"]["difference_ms"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", help="the bare window (qova_bench_bare_webview), whose page floor joins the peer")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--json", action="store_true", help="end with one JSON line of every figure")
    ap.add_argument("--no-listener", action="store_true", help="no page listens to the level event")
    ap.add_argument("--no-extension", action="store_true",
                    help="without the web-process extension: the page reads its events as answers of the scheme")
    opts = ap.parse_args()
    if not os.environ.get("PULSE_SERVER") or not os.environ.get("DISPLAY"):
        sys.exit("capture_bench.py needs PULSE_SERVER and DISPLAY (run it under scripts/with-services)")
    app = opts.app
    if opts.no_extension:
        # The executable alone in a folder of its own: no web-extensions/ beside it.
        alone = tempfile.mkdtemp(prefix="qova-capture-bench-app-")
        app = shutil.copy2(app, alone)
    results = rounds(app, opts.runs, opts.seconds, listen=not opts.no_listener, bare=opts.bare)
    if opts.no_extension:
        shutil.rmtree(alone, ignore_errors=True)
    s = summary(results)
    for key, value in s.items():
        if value:
            print(f"{key:18} median {value['median']:.3f}  min-max {value['min']:.3f}-{value['max']:.3f}")
    if opts.json:
        print(json.dumps({"summary": s, "rounds": results}))


if __name__ == "__main__":
    main()
