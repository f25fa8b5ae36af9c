#!/usr/bin/env python3
"""End-to-end checks of streamed exports on the real app.

Usage: files_export_e2e.py --app <qova-desktop-app (test build)>

From the main page, through the page's real bridge: begin an export (the
save dialog answered by QOVA_TEST_SAVE_DIR), post raw-body chunks with the
two export headers, finish, and compare the file byte for byte; an
out-of-order chunk and a chunk from another webview get their sentences;
no ".qova-save-" temporary file is left after a cancel or a finish.
Exits 77 (skipped) without a display or WebKitWebDriver, or when this build
does not register the export commands.
"""
import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import qova_webdriver as wd  # noqa: E402

# The page's content: byte i of the export is (i * 7 + (i >> 11)) & 255.
PAGE_HELPERS = """
window.__qovaExport = {
  bytes(offset, size) {
    const b = new Uint8Array(size);
    for (let k = 0; k < size; k++) { const i = offset + k; b[k] = (i * 7 + Math.floor(i / 2048)) & 255; }
    return b;
  },
  chunk(handle, offset, body) {
    return window.__QOVA__.invoke("append_file_export_chunk", body,
      {headers: {"x-qova-export-handle": handle, "x-qova-export-offset": String(offset)}});
  },
};
"""

SEND = """
const done = arguments[arguments.length - 1];
const [handle, sizes] = [arguments[0], arguments[1]];
(async () => {
  const x = window.__qovaExport;
  let offset = 0;
  for (const size of sizes) {
    await x.chunk(handle, offset, x.bytes(offset, size));
    offset += size;
  }
  return offset;
})().then(v => done(["ok", v]), e => done(["err", String(e)]));
"""

ONE = """
const done = arguments[arguments.length - 1];
const [handle, offset, size] = [arguments[0], arguments[1], arguments[2]];
window.__qovaExport.chunk(handle, offset, window.__qovaExport.bytes(offset, size))
  .then(v => done(["ok", v]), e => done(["err", String(e)]));
"""


def expected_bytes(size):
    return bytes(((i * 7 + (i >> 11)) & 255) for i in range(size))


def temps(folder, settle=0.0):
    """The temporary files in `folder`, waiting up to `settle` seconds for
    a background clean-up to remove them."""
    deadline = time.time() + settle
    while True:
        found = [n for n in os.listdir(folder) if n.startswith(".qova-save-")]
        if not found or time.time() >= deadline:
            return found
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    opts = ap.parse_args()
    wd.require_display()

    root = tempfile.mkdtemp(prefix="qova-e2e-export-")
    env = wd.app_environment(root)
    out = os.path.join(root, "out")
    os.makedirs(out)
    env["QOVA_TEST_SAVE_DIR"] = out
    binary = wd.make_bundle(opts.app, root)
    checks = wd.Checks()
    driver = wd.Driver(env)
    try:
        session = wd.Session(driver, binary)
        try:
            session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'", 30)
            status, handle = session.invoke("begin_file_export", {"suggestedName": " e2e/export.bin "})
            if status != "ok" and "not found" in str(handle).lower():
                wd.skip(f"this build does not register the export commands ({handle})")
            checks.equal("begin answers a handle", (status, isinstance(handle, str) and len(handle) == 36), ("ok", True))
            session.execute(PAGE_HELPERS)
            sizes = [1 << 20] * 5 + [12345, 1, 1 << 20]
            total = sum(sizes)
            checks.equal("chunks from the page", tuple(session.execute_async(SEND, handle, sizes, timeout=60)),
                         ("ok", total))
            checks.equal("a repeated offset", tuple(session.execute_async(ONE, handle, 0, 10)),
                         ("err", "The file chunks arrived out of order."))
            checks.equal("an offset ahead", tuple(session.execute_async(ONE, handle, total + 1, 10)),
                         ("err", "The file chunks arrived out of order."))

            # Another webview may not touch it.
            checks.equal("open a launcher window",
                         session.invoke("e2e_open_window", {"label": "launcher", "url": "launcher.html"}), ("ok", None))
            main_handle = session.cmd("GET", "/window")
            others = [h for h in session.cmd("GET", "/window/handles") if h != main_handle]
            if others:
                session.cmd("POST", "/window", {"handle": others[0]})
                session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'")
                session.execute(PAGE_HELPERS)
                checks.equal("a foreign label's chunk", tuple(session.execute_async(ONE, handle, total, 10)),
                             ("err", "The file export is no longer active."))
                checks.equal("a foreign label's finish", session.invoke("finish_file_export", {"handle": handle}),
                             ("err", "The file export is no longer active."))
                session.cmd("POST", "/window", {"handle": main_handle})
            checks.check("a temporary file while the export runs", len(temps(out)) == 1, str(os.listdir(out)))

            dest = os.path.join(out, "e2e_export.bin")
            checks.equal("finish answers the destination", session.invoke("finish_file_export", {"handle": handle}),
                         ("ok", dest))
            with open(dest, "rb") as f:
                data = f.read()
            checks.equal("the file is byte-identical", hashlib.sha256(data).hexdigest(),
                         hashlib.sha256(expected_bytes(total)).hexdigest())
            checks.equal("no temporary file after finish", temps(out), [])

            status, second = session.invoke("begin_file_export", {"suggestedName": "cancelled.bin"})
            session.execute_async(ONE, second, 0, 1000)
            checks.equal("cancel", session.invoke("cancel_file_export", {"handle": second}), ("ok", None))
            checks.equal("no temporary file after cancel", temps(out), [])
            checks.check("nothing at the cancelled destination", not os.path.exists(os.path.join(out, "cancelled.bin")))

            # A page load cancels the page's exports.
            status, third = session.invoke("begin_file_export", {"suggestedName": "reloaded.bin"})
            session.execute("location.reload()")
            session.wait_for("return !!window.__QOVA__ && document.readyState === 'complete'", 30)
            checks.equal("a reload cancels the export", session.invoke("finish_file_export", {"handle": third}),
                         ("err", "The file export is no longer active."))
            checks.equal("no temporary file after the reload", temps(out, settle=3), [])
        finally:
            session.close()
    finally:
        driver.stop()
        shutil.rmtree(root, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    main()
