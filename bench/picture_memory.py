#!/usr/bin/env python3
"""Resident memory the real program keeps per large copy, on the test desktop.

After a few text copies (so what any copy needs is already there), a 10 MB picture is copied
twice (two different pictures; with --text, two 10 MB texts). For each, the resident memory is read before the copy and
5 s after its row is committed. Every run starts a fresh program; the medians are printed.

Usage: bench/picture_memory.py <path to morvane> [--runs N] [--maps] [--settle S] [--text]
  --maps: also list, for the first copy, the mappings whose resident size changed (libraries
          by file, anonymous regions together; the median over the runs), and the anonymous
          regions that changed most in the first run.
  --settle S: seconds to wait after the row is committed (default 5).
  --text: copy 10 MB texts instead of pictures.
"""
import os
import re
import statistics
import subprocess
import sys
import time

from desktop_bench import Program, png_bytes, row_count, rss_mb, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))






HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def mappings(pid):
    """Resident kB per mapping, keyed by what stays the same across the copy: the file and
    permissions, or the start of an anonymous region (an arena grows from its start)."""
    result = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HEADER.match(line)
            if m:
                start, _, perms, path = m.groups()
                current = f"{path or '[anon @' + start + ']'} {perms}"
                result.setdefault(current, 0)
            elif line.startswith("Rss:") and current:
                result[current] += int(line.split()[1])
    return result






def text_bytes(size):
    # Letters only: runs of digits would look like card numbers and the copy would be skipped.
    words = ["".join(chr(97 + b % 26) for b in os.urandom(7)) for _ in range(5000)]
    out = []
    total = 0
    while total < size:
        line = " ".join(words[(total + i) % len(words)] for i in range(12)) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()


def one_run(binary, settle, with_maps, text):
    program = Program(binary)
    home, db, proc = program.home, program.db, program.proc
    owners = []

    def copy(path, mime=None):
        rows = row_count(db)
        args = ["xclip", "-selection", "clipboard", "-quiet"] + (["-t", mime] if mime else []) + ["-i", path]
        owners.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return wait_for(lambda: row_count(db) > rows, 20)

    growth = []
    maps = None
    try:
        program.wait_launched()
        time.sleep(1.0)
        for i in range(5):
            path = os.path.join(home, f"text{i}.txt")
            with open(path, "w") as f:
                f.write(f"warm-up text {i} {time.time()}")
            copy(path)
            time.sleep(0.3)
        time.sleep(3.0)
        for i in range(2):
            path = os.path.join(home, f"copy{i}")
            with open(path, "wb") as f:
                f.write(text_bytes(10_000_000) if text else png_bytes(1840))
            before_maps = mappings(proc.pid) if with_maps and i == 0 else None
            before = rss_mb(proc.pid)
            if not copy(path, None if text else "image/png"):
                print("copy NOT stored", file=sys.stderr)
            time.sleep(settle)
            growth.append(rss_mb(proc.pid) - before)
            if before_maps is not None:
                after_maps = mappings(proc.pid)
                maps = {k: after_maps.get(k, 0) - before_maps.get(k, 0) for k in set(before_maps) | set(after_maps)}
    finally:
        proc.terminate()
        proc.wait()
        for owner in owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        subprocess.run(["rm", "-rf", home])
    return growth, maps


def main():
    args = [a for a in sys.argv[1:]]
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(HERE, "..", "scripts", "test-desktop.sh"),
                 ["test-desktop.sh", sys.executable, os.path.abspath(__file__), *args])
    binary = os.path.realpath(args[0])
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 3
    settle = float(args[args.index("--settle") + 1]) if "--settle" in args else 5.0
    with_maps = "--maps" in args
    text = "--text" in args
    what = "text" if text else "picture"

    firsts, seconds = [], []
    all_maps = []
    for run in range(runs):
        growth, maps = one_run(binary, settle, with_maps, text)
        print(f"run {run + 1}: first {what} {growth[0]:+.1f} MB, second {what} {growth[1]:+.1f} MB", flush=True)
        firsts.append(growth[0])
        seconds.append(growth[1])
        if maps:
            all_maps.append(maps)
    print(f"resident memory {settle:.0f} s after a 10 MB {what} copy, median of {runs}: "
          f"first {statistics.median(firsts):+.1f} MB, second {statistics.median(seconds):+.1f} MB")
    if all_maps:
        # Anonymous regions move between runs: they are summed; libraries keep their names.
        by_name = []
        for maps in all_maps:
            grouped = {}
            for key, value in maps.items():
                name = key.rsplit(" ", 1)[0]
                if "/" not in name and name != "[heap]":
                    name = "anonymous regions"
                grouped[name] = grouped.get(name, 0) + value
            by_name.append(grouped)
        names = set().union(*by_name)
        median = {n: statistics.median(g.get(n, 0) for g in by_name) for n in names}
        files = sum(v for n, v in median.items() if "/" in n)
        print(f"first {what} by mapping, median kB: libraries and files {files:+.0f}, "
              f"[heap] {median.get('[heap]', 0):+.0f}, other anonymous {median.get('anonymous regions', 0):+.0f}")
        for name, value in sorted(median.items(), key=lambda kv: -abs(kv[1])):
            if abs(value) >= 16:
                print(f"  {value:+8.0f} kB  {name}")
        print("largest anonymous changes of the first run:")
        for key, value in sorted(all_maps[0].items(), key=lambda kv: -abs(kv[1]))[:12]:
            if "/" not in key and abs(value) >= 64:
                print(f"  {value:+8d} kB  {key}")

if __name__ == "__main__":
    main()
