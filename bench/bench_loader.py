#!/usr/bin/env python3
"""Loader benchmark: skevlin-table against pandas on the same 1M- and 10M-row WiGLE files.

Usage: bench_loader.py BUILD_DIR [--rows N[,N...]] [--repeat K] [--before OTHER_BUILD_DIR]
                        [--no-text]

Generates each file (and its .gz) under bench/data/ when absent, then loads each K times with
skevlin-table --time and with pandas (Debian's python3-pandas) doing the work as a user would
write it: read_csv past the pre-header line with its default type guessing, alias detection of
the columns, to_numeric(errors="coerce") on the numeric columns and dropping rows without valid
coordinates. The same with every field read as text (as the loader reads it: a text column
keeps "007" as written) is reported beside it, for information. Each side runs in its own
process, the runs interleaved; the best time of K runs is kept and the speed is reported as a
ratio. Without pandas the comparison is skipped. --before loads each file with another build's
skevlin-table too, in the same interleaved runs, for a comparison side by side; --no-text leaves
out the pandas run with fields as text (information only, and slow at 10M rows). Exits 1 when a
target is missed.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(os.path.dirname(ROOT), "shared", "tools", "gen_wigle_csv.py")

TARGET_SPEED = 25.0   # times faster than pandas guessing types, plain file
TARGET_GZIP = 1.5     # the .gz file's load time, as a multiple of the plain file's
TARGET_MEMORY = 1.5   # peak memory of the load, as a multiple of the file size

PANDAS_WORK = r"""
import resource, sys, time
import pandas as pd
path, mode = sys.argv[1], sys.argv[2]
LAT = ["latitude", "lat", "currentlatitude", "current_latitude"]
LON = ["longitude", "lon", "lng", "currentlongitude", "current_longitude"]
OPTIONAL = {"bssid": ["bssid", "mac", "ap_mac"], "ssid": ["ssid", "network", "name"],
            "channel": ["channel", "ch"],
            "encryption": ["encryption", "authmode", "auth", "capabilities"],
            "signal": ["rssi", "signal", "strength"], "first_seen": ["firstseen", "first_seen"],
            "last_seen": ["lastseen", "last_seen"], "type": ["type"],
            "vendor": ["vendor", "manufacturer", "oui"]}
start = time.perf_counter()
df = pd.read_csv(path, skiprows=1, dtype=str) if mode == "text" else pd.read_csv(path, skiprows=1)
lookup = {}
for c in df.columns:
    lookup[str(c).strip().lower().replace(" ", "_")] = c
pick = lambda aliases: next((lookup[a] for a in aliases if a in lookup), None)
mapping = {"lat": pick(LAT), "lon": pick(LON)}
for key, aliases in OPTIONAL.items():
    found = pick(aliases)
    if found is not None:
        mapping[key] = found
out = pd.DataFrame({key: df[col] for key, col in mapping.items()})
for key in ("lat", "lon", "channel", "signal"):
    if key in out:
        out[key] = pd.to_numeric(out[key], errors="coerce")
out = out.dropna(subset=["lat", "lon"])
out = out[(out["lat"] >= -90) & (out["lat"] <= 90) & (out["lon"] >= -180) & (out["lon"] <= 180)]
out = out.reset_index(drop=True)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(f"{len(out)} {seconds:.3f} {peak:.1f}")
"""


def pandas_python():
    for exe in (sys.executable, "/usr/bin/python3"):
        if exe and os.path.exists(exe) and subprocess.run(
                [exe, "-c", "import pandas"], capture_output=True).returncode == 0:
            return exe
    return None


def run_skevlin(tool, path):
    """Rows, load seconds, peak MB, the load's processor time, and the whole process's user and
    system time (startup and exit included)."""
    proc = subprocess.Popen([tool, path, "--time"], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, tool)
    rows = int(re.search(r"^(\d+) rows", out, re.M).group(1))
    seconds = float(re.search(r"^load seconds\t([\d.]+)", out, re.M).group(1))
    peak = float(re.search(r"^peak memory MB\t([\d.]+)", out, re.M).group(1))
    cpu = re.search(r"^load cpu seconds\t([\d.]+)", out, re.M)   # not printed by older builds
    return rows, seconds, peak, float(cpu.group(1)) if cpu else None, usage.ru_utime, usage.ru_stime


def run_pandas(exe, path, mode):
    out = subprocess.run([exe, "-c", PANDAS_WORK, path, mode], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), float(out[1]), float(out[2])


def best(runs):
    return min(runs, key=lambda r: r[1])


def least_cpu(runs):
    """The least processor time of the runs, which a busy machine stretches less than the wall."""
    cpu = [r[3] for r in runs if r[3] is not None]
    return min(cpu) if cpu else None


def processor(runs):
    """The processor time of the fastest run: the load's, then the whole process's by kind."""
    r = best(runs)
    load = f"load {r[3]:.3f} s, " if r[3] is not None else ""
    return f"processor time {load}process user {r[4]:.2f} s + system {r[5]:.2f} s"


def measure(tool, exe, rows, repeat, missed, before=None, text=True):
    """Loads one size plain and gzip, pandas interleaved; appends missed targets."""
    data = os.path.join(ROOT, "bench", "data")
    os.makedirs(data, exist_ok=True)
    plain = os.path.join(data, f"wigle_{rows}.csv")
    packed = plain + ".gz"
    for path, extra in ((plain, []), (packed, ["--gzip"])):
        if not os.path.exists(path):
            subprocess.run([sys.executable, GENERATOR, str(rows), path] + extra, check=True)
    size_mb = os.path.getsize(plain) / 2**20
    print(f"file: {rows:,} rows, {size_mb:.1f} MiB plain, "
          f"{os.path.getsize(packed) / 2**20:.1f} MiB gzip; best of {repeat}")
    times = {}
    cpu = {}
    before_times = {}
    for label, path in (("plain", plain), ("gzip", packed)):
        runs = {"ours": [], "text": [], "infer": [], "before": []}
        for _ in range(repeat):
            if before:
                runs["before"].append(run_skevlin(before, path))
            runs["ours"].append(run_skevlin(tool, path))
            if exe:
                if text:
                    runs["text"].append(run_pandas(exe, path, "text"))
                runs["infer"].append(run_pandas(exe, path, "infer"))
        ours = best(runs["ours"])
        times[label] = ours[1]
        cpu[label] = least_cpu(runs["ours"])
        if before:
            theirs = best(runs["before"])
            before_times[label] = theirs[1]
            line = f"{label:5}  before {theirs[1]:.3f} s, peak {theirs[2]:.0f} MB; {processor(runs['before'])}"
            if label == "gzip":
                line += f" ({theirs[1] / before_times['plain']:.2f}x the plain file's time)"
            print(line)
        line = f"{label:5}  skevlin {ours[1]:.3f} s, peak {ours[2]:.0f} MB; {processor(runs['ours'])}"
        if label == "plain":
            ratio = ours[2] / size_mb
            line += f" ({ratio:.2f}x file size, target <= {TARGET_MEMORY}x)"
            if ratio > TARGET_MEMORY:
                missed.append(f"{rows} memory")
        else:
            slower = ours[1] / times["plain"]
            line += f" ({slower:.2f}x the plain file's time, target <= {TARGET_GZIP}x)"
            if cpu["plain"] and cpu["gzip"]:
                line += (f"\n       processor time of the load {cpu['gzip']:.3f} s against"
                         f" {cpu['plain']:.3f} s plain: {cpu['gzip'] / cpu['plain']:.2f}x")
            if slower > TARGET_GZIP:
                missed.append(f"{rows} gzip")
        if exe:
            guessing = best(runs["infer"])
            if guessing[0] != ours[0] or (text and best(runs["text"])[0] != ours[0]):
                print(f"row counts differ: skevlin {ours[0]}, pandas {guessing[0]}")
                missed.append(f"{rows} {label} rows")
            speed = guessing[1] / ours[1]
            line += (f"\n       pandas guessing types {guessing[1]:.3f} s, peak {guessing[2]:.0f} MB:"
                     f" skevlin {speed:.1f}x faster"
                     + (f" (target >= {TARGET_SPEED:.0f}x)" if label == "plain" else ""))
            if before:
                line += f"; before {guessing[1] / before_times[label]:.1f}x"
            if text:
                theirs = best(runs["text"])
                line += (f"\n       pandas, fields as text {theirs[1]:.3f} s, peak {theirs[2]:.0f} MB:"
                         f" skevlin {theirs[1] / ours[1]:.1f}x faster")
            if label == "plain" and speed < TARGET_SPEED:
                missed.append(f"{rows} {label}")
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rows", default="1000000,10000000",
                    help="comma-separated sizes (default 1M and 10M rows)")
    ap.add_argument("--repeat", type=int, default=5,
                    help="runs per file; files of 5M rows or more take at most 3")
    ap.add_argument("--before", help="another build to load each file with, side by side")
    ap.add_argument("--no-text", action="store_true",
                    help="leave out pandas reading fields as text")
    a = ap.parse_args()
    tool = os.path.join(os.path.abspath(a.build), "skevlin-table")
    before = os.path.join(os.path.abspath(a.before), "skevlin-table") if a.before else None
    for t in (tool, before):
        if t and not os.path.exists(t):
            print(f"bench_loader: {t} is not built", file=sys.stderr)
            return 1
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "unknown CPU")
    print(f"machine: {os.cpu_count()} cores, {cpu}; load average {os.getloadavg()[0]:.1f}")
    exe = pandas_python()
    if exe is None:
        print("pandas is not installed (Debian: python3-pandas): comparison skipped")
    missed = []
    for rows in (int(r) for r in a.rows.split(",")):
        measure(tool, exe, rows, min(a.repeat, 3) if rows >= 5_000_000 else a.repeat, missed,
                before, not a.no_text)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")
    if missed:
        print("missed: " + ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
