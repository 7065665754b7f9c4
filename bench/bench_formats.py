#!/usr/bin/env python3
"""Export benchmark: `skevlin --export` against GDAL's ogr2ogr on the same rows.

Usage: bench_formats.py BUILD_DIR [--repeat K] [--before SKEVLIN_TABLE]

Generates a 1,000,000-row and a 100,000-row WiGLE survey without the pre-header line under
bench/data/ when absent (ogr2ogr's CSV reader takes the first line as the header), then
converts them K times each, runs interleaved, best time kept:

  - 1M rows to GeoJSON and to GeoPackage, 100k rows to KMZ, with `skevlin --export OUT IN`
    (the whole command: read, write, exit);
  - the same rows with ogr2ogr from the CSV, as its users run it:
    `ogr2ogr -f GeoJSON|GPKG OUT IN -oo X_POSSIBLE_NAMES=CurrentLongitude
    -oo Y_POSSIBLE_NAMES=CurrentLatitude`. For KMZ the reference is GDAL's KML driver writing
    plain KML (less work than a KMZ): its LIBKML driver, the one that writes KMZ, had not
    finished 100k rows after 600 s on this machine.

Prints wall and processor time (user + system, every thread) of each side, the ratio
ogr2ogr / skevlin of both (above 1: skevlin is faster), and the export alone
(`skevlin-table IN --export OUT --time`: the write after the load, wall and processor time).
With `--before TOOL` (a skevlin-table of another build, such as main's before a change), the
write alone is also timed with it, interleaved, and the ratio before / now printed.
Exits 1 when a target is missed by the export alone, in wall time: GeoJSON under 5 s,
GeoPackage under 10 s, KMZ under 5 s. On a machine shared with other work the wall times
stretch; the processor times and the ratios much less.
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(os.path.dirname(ROOT), "shared", "tools", "gen_wigle_csv.py")
DATA = os.path.join(ROOT, "bench", "data")
REFERENCE_TIMEOUT = 600

# name, rows, our extension, ogr2ogr driver, its extension, target in seconds
CASES = [
    ("GeoJSON", 1_000_000, "geojson", "GeoJSON", "geojson", 5.0),
    ("GeoPackage", 1_000_000, "gpkg", "GPKG", "gpkg", 10.0),
    ("KMZ", 100_000, "kmz", "KML", "kml", 5.0),
]


def survey(rows):
    path = os.path.join(DATA, f"formats-{rows}.csv")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, str(rows), path, "--no-preheader"], check=True)
    return path


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, out, timeout=None):
    """(wall, cpu) seconds of one run; None when it did not finish in time."""
    remove(out)
    cpu = children_cpu()
    start = time.perf_counter()
    try:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=timeout)
    except subprocess.TimeoutExpired:
        remove(out)
        return None
    wall = time.perf_counter() - start
    if not os.path.exists(out):
        sys.exit(f"{command[0]} wrote no {out}")
    return wall, children_cpu() - cpu


def export_alone(table_tool, source, out):
    """(wall, cpu) seconds of the write alone, as skevlin-table reports them."""
    remove(out)
    result = subprocess.run([table_tool, source, "--export", out, "--time"], check=True,
                            capture_output=True, text=True)
    wall = re.search(r"^export seconds\t([0-9.]+)$", result.stdout, re.M)
    cpu = re.search(r"^export cpu seconds\t([0-9.]+)$", result.stdout, re.M)
    if not wall or not cpu:
        sys.exit("skevlin-table gave no export time:\n" + result.stdout + result.stderr)
    return float(wall.group(1)), float(cpu.group(1))


def best(runs):
    finished = [r for r in runs if r is not None]
    if not finished:
        return None
    return min(r[0] for r in finished), min(r[1] for r in finished)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="skevlin-table of another build, timed beside")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    skevlin = os.path.join(build, "skevlin")
    table_tool = os.path.join(build, "skevlin-table")
    if not shutil.which("ogr2ogr"):
        sys.exit("ogr2ogr (gdal-bin) is needed for the reference")
    work = os.path.join(DATA, "formats-out")
    os.makedirs(work, exist_ok=True)
    status = 0
    print(f"{'export':<10} {'rows':>9} | {'skevlin wall/cpu':>17} | {'ogr2ogr wall/cpu':>17} | "
          f"{'ratio wall/cpu':>14} | {'write alone wall/cpu':>20} | target")
    for name, rows, ext, driver, ref_ext, target in CASES:
        source = survey(rows)
        ours_out = os.path.join(work, f"skevlin.{ext}")
        ref_out = os.path.join(work, f"ogr2ogr.{ref_ext}")
        reference = ["ogr2ogr", "-f", driver, ref_out, source,
                     "-oo", "X_POSSIBLE_NAMES=CurrentLongitude", "-oo", "Y_POSSIBLE_NAMES=CurrentLatitude"]
        ours, theirs, alone, before = [], [], [], []
        for _ in range(args.repeat):
            ours.append(timed([skevlin, "--export", ours_out, source], ours_out))
            theirs.append(timed(reference, ref_out, REFERENCE_TIMEOUT))
            alone.append(export_alone(table_tool, source, ours_out))
            if args.before:
                before.append(export_alone(os.path.abspath(args.before), source, ours_out))
        o, t, a = best(ours), best(theirs), best(alone)
        met = a[0] < target
        status |= 0 if met else 1
        ref_text = f"{t[0]:7.2f}s/{t[1]:7.2f}s" if t else f"over {REFERENCE_TIMEOUT} s".rjust(17)
        ratio = f"{t[0] / o[0]:5.1f}x/{t[1] / o[1]:5.1f}x" if t else "-".rjust(14)
        print(f"{name:<10} {rows:>9} | {o[0]:7.2f}s/{o[1]:7.2f}s | {ref_text} | {ratio:>14} | "
              f"{a[0]:9.2f}s/{a[1]:8.2f}s | < {target:.0f} s {'ok' if met else 'MISSED'}")
        if before:
            b = best(before)
            print(f"{'':<10} {'':>9}   write alone before: {b[0]:.2f}s/{b[1]:.2f}s, "
                  f"before / now {b[0] / a[0]:.2f}x wall, {b[1] / a[1]:.2f}x cpu")
    shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
