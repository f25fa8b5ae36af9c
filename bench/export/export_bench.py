#!/usr/bin/env python3
"""A 1 GiB streamed export through the real bridge against its two floors.

  export_bench.py --app <qova-desktop-app (test build)> --bare <qova_bench_bare_webview> [--runs 3]

In the same run and alternately: (1) the real app: begin_file_export (the
dialog answered by QOVA_TEST_SAVE_DIR), 1024 raw-body chunks of 1 MiB from
the page, finish_file_export (full flush and rename), timed from the first
chunk to the finish's answer; (2) `dd if=/dev/zero bs=1M count=1024
conv=fsync` into the same folder; (3) the bare WebKitGTK window's 1 MiB
raw-body throughput (bench/harness.js). Reports MiB/s and the app's share
of the lower floor (target at least 70%). Needs a display.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import qova_webdriver as wd  # noqa: E402
import run_bridge_bench  # noqa: E402

CHUNKS = 1024

EXPORT = """
const done = arguments[arguments.length - 1];
const chunks = arguments[0];
(async () => {
  const q = window.__QOVA__;
  const handle = await q.invoke("begin_file_export", {suggestedName: "bench-export.bin"});
  const chunk = new Uint8Array(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 7) & 255;
  const a = performance.now();
  let offset = 0;
  for (let i = 0; i < chunks; i++) {
    await q.invoke("append_file_export_chunk", chunk,
      {headers: {"x-qova-export-handle": handle, "x-qova-export-offset": String(offset)}});
    offset += chunk.length;
  }
  const path = await q.invoke("finish_file_export", {handle});
  return {seconds: (performance.now() - a) / 1000, path};
})().then(done, (e) => done({error: String(e)}));
"""


def run_export(app, env, out, chunks=CHUNKS):
    """MiB/s of one export of `chunks` MiB through a fresh launch of `app`;
    env must set QOVA_TEST_SAVE_DIR to `out`."""
    driver = wd.Driver(env)
    try:
        session = wd.Session(driver, app)
        try:
            session.wait_for("return document.readyState === 'complete' && !!window.__QOVA__", 30)
            r = session.execute_async(EXPORT, chunks, timeout=600)
            if "error" in r:
                raise RuntimeError(r["error"])
            size = os.path.getsize(r["path"])
            if size != chunks << 20:
                raise RuntimeError(f"exported {size} bytes")
            os.unlink(r["path"])
            return chunks / r["seconds"]
        finally:
            session.close()
    finally:
        driver.stop()


def run_dd(out, chunks=CHUNKS):
    """MiB/s of dd writing `chunks` MiB into `out`, fsync'd."""
    target = os.path.join(out, "dd.bin")
    t0 = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={chunks}", "conv=fsync"],
                   check=True, capture_output=True)
    seconds = time.monotonic() - t0
    os.unlink(target)
    return chunks / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("[bench] needs a display (scripts/with-services or xvfb-run)")
    root = tempfile.mkdtemp(prefix="qova-bench-export-")
    out = os.path.join(root, "out")
    os.makedirs(out)
    env = wd.app_environment(root)
    env["QOVA_TEST_SAVE_DIR"] = out
    app, dd, bare = [], [], []
    try:
        for i in range(opts.runs):
            bare.append(run_bridge_bench.run_bare(opts.bare, env)["mib_per_s"])
            dd.append(run_dd(out))
            app.append(run_export(opts.app, env, out))
            print(f"[bench] run {i + 1}: export {app[-1]:.1f} MiB/s, dd {dd[-1]:.1f} MiB/s, "
                  f"bare raw body {bare[-1]:.1f} MiB/s", file=sys.stderr)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    a, d, b = statistics.median(app), statistics.median(dd), statistics.median(bare)
    floor = min(d, b)
    print(f"{'1 GiB export, 1 MiB chunks, fsync (MiB/s)':44} {a:10.1f}")
    print(f"{'dd bs=1M conv=fsync (MiB/s)':44} {d:10.1f}")
    print(f"{'bare WebKitGTK 1 MiB raw bodies (MiB/s)':44} {b:10.1f}")
    print(f"{'export / lower floor':44} {a / floor:10.2f}  (target at least 0.70)")


if __name__ == "__main__":
    main()
