#!/usr/bin/env python3
"""Text recognition of a large noisy picture in the real program, on the test desktop.

A 6000 x 6000 picture of black and white noise (36 megapixels) is copied. While it is recognised, the
resident memory of the program and of its recognition helper is sampled every 50 ms; the
peaks are printed, with how the recognition ended (its log line). Then a second noisy
picture is copied and the program is sent SIGTERM once the helper is at work: the time to
exit is printed, and whether a new start right after is refused as a second instance.

Usage: bench/recognition.py <path to morvane> [--runs N]
"""
import os
import signal
import statistics
import subprocess
import sys
import time

from desktop_bench import Program, row_count, rss_mb, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_desktop import cpu_seconds, helper_of  # noqa: E402


def noise_png(path, side):
    # Grey noise would not fit the capture's 32 MB limit as a PNG; this one is 4.5 MB.
    subprocess.run(["convert", "-size", f"{side}x{side}", "xc:gray", "+noise", "Random", "-colorspace", "gray",
                    "-threshold", "50%", "-depth", "1", path], check=True)


def log_text(program):
    try:
        with open(program.log, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def one_run(binary, pictures):
    program = Program(binary)
    owners = []

    def copy(path):
        owners.append(subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    result = {}
    try:
        program.wait_launched()
        time.sleep(1.0)
        pid = program.proc.pid
        start_rss = rss_mb(pid)
        copy(pictures[0])
        wait_for(lambda: row_count(program.db) > 0, 30, 0.05)
        peak_main, peak_helper = start_rss, 0.0
        began = time.monotonic()
        # Over when the helper has answered and let its engine go (2 s idle), or was ended.
        seen = False
        while time.monotonic() - began < 300:
            peak_main = max(peak_main, rss_mb(pid))
            helper = helper_of(pid)
            if helper:
                seen = True
                try:
                    peak_helper = max(peak_helper, rss_mb(helper))
                except OSError:
                    pass
            elif seen:
                break
            time.sleep(0.05)
        text = row_count(program.db, "SELECT count(*) FROM ClipItem WHERE ocrText IS NOT NULL")
        result["main_peak_growth"] = peak_main - start_rss
        result["helper_peak"] = peak_helper
        result["recognition_s"] = time.monotonic() - began
        result["line"] = next((l for l in log_text(program).splitlines() if "Text recognition" in l),
                              "text stored" if text else "no text found")

        copy(pictures[1])
        wait_for(lambda: row_count(program.db) > 1, 30, 0.05)
        wait_for(lambda: helper_of(pid) and cpu_seconds(helper_of(pid)) > 1.0, 60, 0.05)
        started = time.monotonic()
        program.proc.send_signal(signal.SIGTERM)
        program.proc.wait()
        result["quit_s"] = time.monotonic() - started
        second = subprocess.Popen([binary], env=program.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        launches = log_text(program).count("App launched")
        wait_for(lambda: log_text(program).count("App launched") > launches or "already running" in log_text(program),
                 20, 0.05)
        result["refused_after_quit"] = "already running" in log_text(program)
        second.terminate()
        second.wait()
    finally:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()
        for owner in owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        subprocess.run(["rm", "-rf", program.home])
    return result


def main():
    args = sys.argv[1:]
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(HERE, "..", "scripts", "test-desktop.sh"),
                 ["test-desktop.sh", sys.executable, os.path.abspath(__file__), *args])
    binary = os.path.realpath(args[0])
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 1
    folder = subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip()
    pictures = [os.path.join(folder, f"noise{i}.png") for i in range(2)]
    for path in pictures:
        noise_png(path, 6000)
    results = [one_run(binary, pictures) for _ in range(runs)]
    subprocess.run(["rm", "-rf", folder])
    for r in results:
        print(f"program's peak growth {r['main_peak_growth']:.1f} MB, helper's peak {r['helper_peak']:.1f} MB, "
              f"recognition {r['recognition_s']:.1f} s: {r['line']}")
        print(f"quit during a recognition: {r['quit_s']:.2f} s; new start refused: {r['refused_after_quit']}")
    if runs > 1:
        print(f"median quit {statistics.median(r['quit_s'] for r in results):.2f} s, median helper peak "
              f"{statistics.median(r['helper_peak'] for r in results):.1f} MB")


if __name__ == "__main__":
    main()
