#!/usr/bin/env python3
"""Plays clicks at the same instants into a pipe source (the microphone) and,
through a 20 ms pacat, into a sink, while two plain pacat recorders record
the pipe source and the sink's monitor; writes what each recorder saw.

  click_player.py SERVER FIFO SOURCE SINK MONITOR OUT SECONDS [--detach]
                  [--mic-gaps MS,MS,...]

FIFO is the pipe of the pipe source named SOURCE.

With --mic-gaps the microphone drops out after every click: from 200 ms
after it, for the next of the listed lengths in turn, nothing is written
into the pipe (the sink still gets every sample), as a source that loses
audio does.

With --detach the player first leaves the caller's process tree, so that
its pacat is no descendant of the caller (whose own sound a system audio
tap leaves out). OUT gets one JSON object: "played", the monotonic times
the clicks were due, "written", the times their first samples were written
(later than due when the player falls behind), and for "mic" and "monitor"
the times each recorder received them; it appears whole, when everything
has ended.
"""
import json
import os
import struct
import subprocess
import sys
import threading
import time

RATE = 16000
SPACING = 0.7
AMPLITUDE = 26000


def detach():
    if os.fork():
        os._exit(0)
    middle = os.getpid()
    if os.fork():
        os._exit(0)
    while os.getppid() == middle:
        time.sleep(0.001)


def recorder(env, source):
    """A plain recorder of `source`: every chunk it hands over, with the
    time it came."""
    p = subprocess.Popen(["pacat", "--record", "-d", source, "--raw", "--format=s16le", f"--rate={RATE}",
                          "--channels=1", "--latency-msec=20"], stdout=subprocess.PIPE, env=env, bufsize=0)
    chunks = []

    def read():
        while True:
            b = p.stdout.read(4096)
            if not b:
                break
            chunks.append((time.monotonic(), b))
    t = threading.Thread(target=read, daemon=True)
    t.start()
    return p, chunks, t


def arrivals(chunks):
    """When each click reached the recorder: the time of the chunk that
    held it, less the samples after it in that chunk."""
    data = bytearray()
    ends = []
    for ts, b in chunks:
        data += b
        ends.append((len(data) // 2, ts))
    samples = struct.unpack("<%dh" % (len(data) // 2), bytes(data[: len(data) // 2 * 2]))
    found, i = [], 0
    while i < len(samples):
        if abs(samples[i]) > AMPLITUDE // 3:
            found.append(i)
            i += RATE // 4
        else:
            i += 1
    out = []
    for f in found:
        for end, ts in ends:
            if end > f:
                out.append(ts - (end - f) / RATE)
                break
    return out


def main():
    server, fifo, source, sink, monitor, out_path, seconds = sys.argv[1:8]
    seconds = float(seconds)
    options = sys.argv[8:]
    gaps = []
    if "--mic-gaps" in options:
        gaps = [int(ms) for ms in options[options.index("--mic-gaps") + 1].split(",")]
    if "--detach" in options:
        detach()
    env = dict(os.environ, PULSE_SERVER=server)
    # The monitor first: a sink that nobody listened to renders in long
    # blocks, and a player started then would build up a backlog of seconds.
    recs = {"monitor": recorder(env, monitor)}
    until = time.monotonic() + 10
    while not recs["monitor"][1] and time.monotonic() < until:
        time.sleep(0.01)
    recs["mic"] = recorder(env, source)
    player = subprocess.Popen(["pacat", "--playback", "-d", sink, "--raw", "--format=s16le", f"--rate={RATE}",
                               "--channels=1", "--latency-msec=20"], stdin=subprocess.PIPE, env=env, bufsize=0)
    fd = os.open(fifo, os.O_WRONLY)
    time.sleep(0.5)
    clicks = [1.0 + SPACING * k for k in range(int((seconds - 1.5) / SPACING))]
    starts = {int(c * RATE) for c in clicks}
    silent = []
    for k, c in enumerate(clicks):
        if gaps:
            begin = int((c + 0.2) * RATE)
            silent.append((begin, begin + gaps[k % len(gaps)] * RATE // 1000))
    t0 = time.monotonic()
    written = 0
    written_at = {}
    # Both get the same samples at the same moments, paced by the clock.
    while time.monotonic() - t0 < seconds:
        due = int((time.monotonic() - t0) * RATE)
        if due > written:
            buf, mic = bytearray(), bytearray()
            for i in range(written, due):
                on = any(s <= i < s + RATE // 1000 for s in starts)
                sample = struct.pack("<h", AMPLITUDE if on else 0)
                buf += sample
                if not any(b <= i < e for b, e in silent):
                    mic += sample
            now = time.monotonic()
            for k, c in enumerate(clicks):
                if written <= int(c * RATE) < due:
                    written_at[k] = now
            if mic:
                os.write(fd, bytes(mic))
            player.stdin.write(bytes(buf))
            written = due
        time.sleep(0.002)
    # Until both recorders have heard the last click.
    until = time.monotonic() + 10
    while time.monotonic() < until and any(len(arrivals(r[1])) < len(clicks) for r in recs.values()):
        time.sleep(0.1)
    for p, _, _ in recs.values():
        p.terminate()
    player.stdin.close()
    player.terminate()
    for p, _, t in recs.values():
        p.wait()
        t.join()
    player.wait()
    os.close(fd)
    result = {"played": [t0 + c for c in clicks], "written": [written_at.get(k) for k in range(len(clicks))]}
    for name, (_, chunks, _) in recs.items():
        result[name] = arrivals(chunks)
    with open(out_path + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
