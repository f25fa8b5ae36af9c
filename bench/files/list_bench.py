#!/usr/bin/env python3
"""Directory listing against its floor, side by side in one run.

Builds a directory of 20,000 files (mixed-case names, some non-ASCII) inside a
folder grant, then times, as medians of repeated runs:
  - files_list, first page of 200, through files_driver (one process, one
    command per line, so process start-up is not counted);
  - the floor: `ls -U` of the same directory (one readdir pass, no sorting,
    no metadata), and `ls` (reads and sorts every name);
  - a full paging of the directory in pages of 200;
and prints each figure with its ratio to the floor. paging() pages a
100,000-entry directory to the end against `ls -U | sort` (one pass and a
sort of every name, which is what a paging costs at best).

usage: list_bench.py BUILD_DIR   (BUILD_DIR holds tools/files_driver/files_driver)
bench/run-all calls interleaved(BUILD_DIR, runs).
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
PAGING_ENTRIES = 100_000
RUNS = 15
# A directory changed within the last two seconds is passed over afresh
# for every page: the paging rounds wait this long after each change.
SETTLE_S = 3.1


def median_ms(fn, runs=RUNS):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) * 1000)
    return statistics.median(samples)


class ListBench:
    """The generated directory of `entries` files inside a folder grant, and
    a files_driver over it; use it in a `with` block. Each method makes one
    measured call."""

    def __init__(self, build, entries=ENTRIES):
        self.driver_bin = os.path.join(build, "tools/files_driver/files_driver")
        self.entries = entries

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="qova-list-bench-")
        grant = os.path.join(self.root, "g")
        self.big = os.path.join(grant, "big")
        os.makedirs(self.big)
        for i in range(self.entries):
            name = ("Report-%05d.md" if i % 3 == 0 else "note-%05d.txt" if i % 3 == 1 else "Ébauche-%05d") % i
            open(os.path.join(self.big, name), "w").close()
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "app-file-grants.v1.json"), "w") as f:
            json.dump({"version": 1, "grants": [{"id": "00000000-0000-4000-8000-000000000001", "path": grant,
                                                 "displayName": "g", "write": False, "createdAt": 0}]}, f)
        self.driver = subprocess.Popen([self.driver_bin, "--data-dir", data], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
        self.first_page()  # warm the cache
        return self

    def __exit__(self, *exc):
        self.driver.stdin.close()
        self.driver.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def command(self, payload):
        self.driver.stdin.write(json.dumps({"command": "files_list", "payload": payload}) + "\n")
        self.driver.stdin.flush()
        answer = json.loads(self.driver.stdout.readline())
        assert answer["success"], answer
        return answer["data"]

    def first_page(self):
        self.command({"path": self.big, "limit": 200})

    def full_paging(self):
        cursor, seen = None, 0
        while True:
            page = self.command({"path": self.big, "limit": 200, "cursor": cursor})
            seen += len(page["entries"])
            cursor = page["nextCursor"]
            if cursor is None:
                break
        assert seen == self.entries, seen

    def ls_unsorted_sorted(self):
        ls = subprocess.Popen(["ls", "-U", self.big], stdout=subprocess.PIPE)
        subprocess.run(["sort"], stdin=ls.stdout, stdout=subprocess.DEVNULL, check=True)
        ls.stdout.close()
        assert ls.wait() == 0

    def touch_and_settle(self):
        """Changes the directory (so that no pass of it is still kept) and
        waits until it is still long enough for a pass to be kept."""
        marker = os.path.join(self.big, ".bench-marker")
        open(marker, "w").close()
        os.remove(marker)
        time.sleep(SETTLE_S)

    def ls_unsorted(self):
        subprocess.run(["ls", "-U", self.big], stdout=subprocess.DEVNULL, check=True)

    def ls_sorted(self):
        subprocess.run(["ls", self.big], stdout=subprocess.DEVNULL, check=True)


def interleaved(build, runs, entries=ENTRIES, calls=5):
    """The first page of 200 against `ls -U`, alternately: per round the
    median of `calls` of each, {"first_page_ms": [..], "ls_u_ms": [..]}."""
    out = {"first_page_ms": [], "ls_u_ms": []}
    with ListBench(build, entries) as b:
        for _ in range(runs):
            out["first_page_ms"].append(median_ms(b.first_page, calls))
            out["ls_u_ms"].append(median_ms(b.ls_unsorted, calls))
    return out


def paging(build, runs, entries=PAGING_ENTRIES):
    """A paging to the end in pages of 200 against `ls -U | sort`, per round
    after a change to the directory: {"paging_ms": [..], "ls_sort_ms": [..]}."""
    out = {"paging_ms": [], "ls_sort_ms": []}
    with ListBench(build, entries) as b:
        for _ in range(runs):
            b.touch_and_settle()
            out["paging_ms"].append(median_ms(b.full_paging, 1))
            out["ls_sort_ms"].append(median_ms(b.ls_unsorted_sorted, 1))
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/files"
    with ListBench(build) as b:
        floor = median_ms(b.ls_unsorted)
        rows = [
            ("ls -U (floor: one readdir pass)", floor),
            ("ls (reads and sorts all names)", median_ms(b.ls_sorted)),
            ("files_list first page of 200", median_ms(b.first_page)),
            ("files_list all 100 pages of 200", median_ms(b.full_paging, runs=3)),
        ]
        print(f"{ENTRIES} entries, medians")
        for label, ms in rows:
            print(f"  {label:38s} {ms:9.2f} ms   x{ms / floor:6.2f} of the floor")
    d = paging(build, 3)
    ours, floor = statistics.median(d["paging_ms"]), statistics.median(d["ls_sort_ms"])
    print(f"{PAGING_ENTRIES} entries, medians of 3")
    print(f"  {'ls -U | sort':38s} {floor:9.2f} ms")
    print(f"  {'files_list all pages of 200':38s} {ours:9.2f} ms   x{ours / floor:6.2f} of the floor")


if __name__ == "__main__":
    main()
