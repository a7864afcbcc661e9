#!/usr/bin/env python3
"""Resident memory of our clipboard owner serving one large text to many readers at once.

A fresh bench_owner_serve owns a 20 MB text (the owner thread and the bytes as the program holds
them); the resident memory is read at rest, then while readers ask for STRING (a form made from
the text on request) and take every piece: 20 readers at once, 40 readers at once, and one
MULTIPLE request of 40 STRING pairs. Printed per case: resident memory at rest, the most it
reached (sampled every 5 ms, and the kernel's peak), the growth, how long the readers took, and
how many readers were told of a transfer, refused, and got every byte. Each case runs --runs
times; the medians are printed.

Run on the test desktop:
  scripts/test-desktop.sh python3 bench/owner_readers.py BUILD_DIR [--owner PATH] [--runs N] [--size BYTES]
BUILD_DIR holds bench/owner/bench_owner_serve and tests/e2e/platform/hostile_clipboard_peer;
--owner names another owner program (the same source built against other code).
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

from desktop_bench import peak_rss_mb, rss_mb

CASES = [
    ("20 readers", ["--readers", "20"]),
    ("40 readers", ["--readers", "40"]),
    ("MULTIPLE of 40", ["--multiple", "40"]),
]


def one_case(owner_bin, peer_bin, size, args, timeout_s):
    owner = subprocess.Popen([owner_bin, str(size)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        if owner.stdout.readline().strip() != b"ready":
            raise RuntimeError("the owner did not take the clipboard")
        time.sleep(1)  # what starting left behind settles
        rest = rss_mb(owner.pid)
        top = [rest]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    top[0] = max(top[0], rss_mb(owner.pid))
                except OSError:
                    return
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.monotonic()
        peer = subprocess.run([peer_bin, *args, "--timeout-ms", str(int(timeout_s * 1000)), "STRING"],
                              capture_output=True, timeout=timeout_s + 30)
        took = time.monotonic() - start
        stop.set()
        sampler.join()
        peak = peak_rss_mb(owner.pid)
        lines = peer.stdout.decode().splitlines()
        told = sum(1 for line in lines if line.startswith("told") and line.endswith("incr"))
        refused = sum(1 for line in lines if line.startswith("told") and line.endswith("refused"))
        complete = sum(1 for line in lines if line.startswith("reader") and int(line.split()[2]) > size // 2)
        return {"rest": rest, "top": top[0], "peak": peak, "growth": max(top[0], peak) - rest, "took": took,
                "told": told, "refused": refused, "complete": complete, "timeout": "timeout" in lines}
    finally:
        owner.stdin.close()
        owner.kill()
        owner.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--owner")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=20 * 1000 * 1000)
    parser.add_argument("--timeout", type=float, default=120)
    options = parser.parse_args()
    owner_bin = options.owner or os.path.join(options.build, "bench/owner/bench_owner_serve")
    peer_bin = os.path.join(options.build, "tests/e2e/platform/hostile_clipboard_peer")
    print(f"owner {owner_bin}; text {options.size} bytes; load average {os.getloadavg()[0]:.1f}")
    for name, args in CASES:
        runs = [one_case(owner_bin, peer_bin, options.size, args, options.timeout) for _ in range(options.runs)]
        med = {key: statistics.median(run[key] for run in runs) for key in runs[0] if key != "timeout"}
        print(f"{name}: rest {med['rest']:.0f} MB, most {med['top']:.0f} MB (kernel peak {med['peak']:.0f} MB), "
              f"growth {med['growth']:.0f} MB; {med['took']:.1f} s; told {med['told']:.0f}, "
              f"refused {med['refused']:.0f}, every byte {med['complete']:.0f}"
              f"{'; timed out in ' + str(sum(r['timeout'] for r in runs)) + ' runs' if any(r['timeout'] for r in runs) else ''}"
              f"; load {os.getloadavg()[0]:.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
