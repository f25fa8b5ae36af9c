#!/usr/bin/env python3
"""Directory listing against its floor, side by side in one run.

Builds a directory of 20,000 files (mixed-case names, some non-ASCII) inside a
folder grant, then times, as medians of repeated runs:
  - files_list, first page of 200, through files_driver (one process, one
    command per line, so process start-up is not counted);
  - the floor: `ls -U` of the same directory (one readdir pass, no sorting,
    no metadata), and `ls` (reads and sorts every name);
  - a full paging of the directory in pages of 200.
and prints each figure with its ratio to the floor.

usage: list_bench.py BUILD_DIR   (BUILD_DIR holds tools/files_driver/files_driver)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ENTRIES = 20_000
RUNS = 15


def median_ms(fn, runs=RUNS):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) * 1000)
    return statistics.median(samples)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/files"
    driver_bin = os.path.join(build, "tools/files_driver/files_driver")
    root = tempfile.mkdtemp(prefix="qova-list-bench-")
    try:
        grant = os.path.join(root, "g")
        big = os.path.join(grant, "big")
        os.makedirs(big)
        for i in range(ENTRIES):
            name = ("Report-%05d.md" if i % 3 == 0 else "note-%05d.txt" if i % 3 == 1 else "Ébauche-%05d") % i
            open(os.path.join(big, name), "w").close()
        data = os.path.join(root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "app-file-grants.v1.json"), "w") as f:
            json.dump({"version": 1, "grants": [{"id": "00000000-0000-4000-8000-000000000001", "path": grant,
                                                 "displayName": "g", "write": False, "createdAt": 0}]}, f)

        driver = subprocess.Popen([driver_bin, "--data-dir", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)

        def command(payload):
            driver.stdin.write(json.dumps({"command": "files_list", "payload": payload}) + "\n")
            driver.stdin.flush()
            answer = json.loads(driver.stdout.readline())
            assert answer["success"], answer
            return answer["data"]

        def first_page():
            command({"path": big, "limit": 200})

        def full_paging():
            cursor, seen = None, 0
            while True:
                page = command({"path": big, "limit": 200, "cursor": cursor})
                seen += len(page["entries"])
                cursor = page["nextCursor"]
                if cursor is None:
                    break
            assert seen == ENTRIES, seen

        def ls_unsorted():
            subprocess.run(["ls", "-U", big], stdout=subprocess.DEVNULL, check=True)

        def ls_sorted():
            subprocess.run(["ls", big], stdout=subprocess.DEVNULL, check=True)

        first_page()  # warm the cache
        floor = median_ms(ls_unsorted)
        rows = [
            ("ls -U (floor: one readdir pass)", floor),
            ("ls (reads and sorts all names)", median_ms(ls_sorted)),
            ("files_list first page of 200", median_ms(first_page)),
            ("files_list all 100 pages of 200", median_ms(full_paging, runs=3)),
        ]
        print(f"{ENTRIES} entries, medians")
        for label, ms in rows:
            print(f"  {label:38s} {ms:9.2f} ms   x{ms / floor:6.2f} of the floor")
        driver.stdin.close()
        driver.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
