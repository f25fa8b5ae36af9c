"""The release download through the app's release path beside its floor.

  bench/release/release_bench.py --exe build/bench/bench/release/release_bench [--runs N] [--quick]

Makes a signed release package of 256 MiB (random bytes, so gzip keeps
the size; 32 MiB with --quick) with a bundle's Info.plist, a minisign key,
a catalog and a manifest naming it, and serves them over HTTPS from a
Python server on 127.0.0.1. Then, in N rounds, alternately:
  ours   release_bench: release check, download with its signature check
         and install through the release channel module (its own clock for
         check + download + verify, and its peak RSS above idle including
         the install);
  floor  curl of the same package from the same server to a file, then
         minisign -V of that file (wall time of the two).
run(opts, rows, Row, exe) fills the rows of bench/run-all; run alone it
prints them.
"""
import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "releases.bench.test"
VERSION = "0.89.0"
MIB = 1 << 20

SERVER = r"""
import http.server, os, shutil, ssl, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def copyfile(self, source, outputfile):
        shutil.copyfileobj(source, outputfile, 1 << 20)
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key>
  <string>{}</string>
</dict>
</plist>
"""


def log(message):
    print(f"[release] {message}", file=sys.stderr, flush=True)


def _run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def prepare(root, size):
    """The served tree under root/www, the key, the certificate; returns
    the paths and settings a round needs."""
    www = os.path.join(root, "www")
    src = os.path.join(root, "src", "Qova.app", "Contents")
    os.makedirs(os.path.join(src, "MacOS"))
    with open(os.path.join(src, "Info.plist"), "w") as f:
        f.write(PLIST.format(VERSION))
    with open(os.path.join(src, "MacOS", "qova-desktop-app"), "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n
    pkg_dir = os.path.join(www, "pkg")
    os.makedirs(pkg_dir)
    package = os.path.join(pkg_dir, "Qova.app.tar.gz")
    with open(package, "wb") as out:
        tar = subprocess.Popen(["tar", "-C", os.path.join(root, "src"), "-cf", "-", "Qova.app"],
                               stdout=subprocess.PIPE)
        subprocess.run(["gzip", "-1"], stdin=tar.stdout, stdout=out, check=True)
        tar.wait()
    shutil.rmtree(os.path.join(root, "src"))
    pub, sec = os.path.join(root, "release.pub"), os.path.join(root, "release.sec")
    _run(["minisign", "-G", "-W", "-p", pub, "-s", sec])
    sig = package + ".minisig"
    _run(["minisign", "-S", "-s", sec, "-m", package, "-x", sig, "-t", f"release {VERSION}"])
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={HOST}",
          "-addext", f"subjectAltName=DNS:{HOST},IP:127.0.0.1"])
    manifest_dir = os.path.join(www, "qova-desktop", "releases", VERSION)
    os.makedirs(manifest_dir)
    with open(sig, "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    with open(os.path.join(manifest_dir, "latest.json"), "w") as f:
        json.dump({"version": VERSION, "platforms": {"linux-x86_64": {
            "url": f"https://{HOST}/pkg/Qova.app.tar.gz", "signature": signature}}}, f)
    reference = {"releaseId": VERSION, "version": VERSION,
                 "manifestUrl": f"https://{HOST}/qova-desktop/releases/{VERSION}/latest.json"}
    with open(os.path.join(www, "qova-desktop", "channels.json"), "w") as f:
        json.dump({"schemaVersion": 1, "revision": 1, "channels": {"stable": reference}}, f)
    with open(pub) as f:
        key_setting = base64.b64encode(f.read().encode()).decode()
    return {"www": www, "package": package, "sig": sig, "pub": pub, "cert": cert, "key": key,
            "key_setting": key_setting, "size": os.path.getsize(package)}


def round_ours(exe, p, port, root, i):
    install = os.path.join(root, f"installed-{i}", "Qova.app")
    os.makedirs(os.path.join(install, "Contents", "MacOS"))
    downloads = os.path.join(root, "downloads")
    os.makedirs(downloads, exist_ok=True)
    try:
        out = subprocess.run([exe, "--host", HOST, "--port", str(port), "--ca", p["cert"], "--key", p["key_setting"],
                              "--install-dir", install, "--download-dir", downloads],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.strip())
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(os.path.dirname(install), ignore_errors=True)


def round_floor(p, port, root):
    target = os.path.join(root, "curl.bin")
    started = time.monotonic()
    _run(["curl", "-sf", "--cacert", p["cert"], "--resolve", f"{HOST}:{port}:127.0.0.1", "-o", target,
          f"https://{HOST}:{port}/pkg/Qova.app.tar.gz"])
    _run(["minisign", "-V", "-q", "-p", p["pub"], "-m", target, "-x", p["sig"]])
    elapsed = (time.monotonic() - started) * 1000
    os.unlink(target)
    return elapsed


def run(opts, rows, Row, exe):
    size = 32 * MIB if opts.quick else 256 * MIB
    label = f"{size // MIB} MiB"
    # The check's requests before the download are a fixed cost that a small
    # package does not spread out: the target is the full size's.
    rows["release_time"] = Row(f"release check + download + verify, {label}", "ms", "curl + minisign -V", "<= 1.0",
                               scales=True)
    rows["release_peak"] = Row("  peak RSS above idle, with the install", "MiB", None, "<= 32", "(ours)")
    rows["release_install"] = Row("  install from the downloaded file", "ms", None, "", "(ours)")
    root = tempfile.mkdtemp(prefix="qova-release-bench-")
    server = None
    try:
        log(f"making a signed {label} package in {root}")
        p = prepare(root, size)
        server = subprocess.Popen([sys.executable, "-c", SERVER, p["www"], p["cert"], p["key"]],
                                  stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        for i in range(opts.runs):
            got = {}
            steps = [("ours", lambda: round_ours(exe, p, port, root, i)), ("floor", lambda: round_floor(p, port, root))]
            for name, step in steps if i % 2 == 0 else reversed(steps):
                try:
                    got[name] = step()
                except Exception as e:  # noqa: BLE001 - a failed round leaves its rows short
                    log(f"round {i + 1}: {name} failed: {e}")
            ours = got.get("ours")
            log(f"round {i + 1}: ours {json.dumps(ours)}, floor {got.get('floor')}")
            if ours:
                rows["release_time"].add(ours["check_download_ms"], got.get("floor"))
                rows["release_peak"].add(ours["peak_above_idle_kib"] / 1024)
                rows["release_install"].add(ours["install_ms"])
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--quick", action="store_true")
    opts = ap.parse_args()

    class Row:
        def __init__(self, name, unit, peer, target="", alone="", scales=False):
            self.name, self.peer, self.ours, self.theirs = name, peer, [], []

        def add(self, ours, theirs=None):
            if ours is not None and (self.peer is None or theirs):
                self.ours.append(ours)
                self.theirs.append(theirs)

    rows = {}
    run(opts, rows, Row, os.path.abspath(opts.exe))
    for row in rows.values():
        r = sorted(o if t is None else o / t for o, t in zip(row.ours, row.theirs))
        if r:
            print(f"{row.name:45} median {statistics.median(r):.3f}  min-max {r[0]:.3f}-{r[-1]:.3f}  "
                  f"(ours median {statistics.median(row.ours):.1f})")


if __name__ == "__main__":
    main()
