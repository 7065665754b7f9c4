#!/usr/bin/env python3
"""Export benchmark: `skevlin --export` against GDAL's ogr2ogr on the same rows.

Usage: bench_formats.py BUILD_DIR [--repeat K]

Generates a 1,000,000-row and a 100,000-row WiGLE survey without the pre-header line under
bench/data/ when absent (ogr2ogr's CSV reader takes the first line as the header), then
converts them K times each, runs interleaved, best time kept:

  - 1M rows to GeoJSON and to GeoPackage, 100k rows to KMZ, with `skevlin --export OUT IN`
    (the whole command: read, write, exit);
  - the same rows with ogr2ogr from the CSV, as its users run it:
    `ogr2ogr -f GeoJSON|GPKG|LIBKML OUT IN -oo X_POSSIBLE_NAMES=CurrentLongitude
    -oo Y_POSSIBLE_NAMES=CurrentLatitude` (the KML driver when GDAL has no LIBKML).

Prints each time, the ratio ogr2ogr / skevlin (above 1: skevlin is faster) and the time of
the export alone (`skevlin-table IN --export OUT --time`, the write after the load). Exits 1
when a target is missed: GeoJSON under 5 s, GeoPackage under 10 s, KMZ under 5 s, for the
export itself.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(os.path.dirname(ROOT), "shared", "tools", "gen_wigle_csv.py")
DATA = os.path.join(ROOT, "bench", "data")

# name, rows, extension, ogr2ogr driver, target in seconds
CASES = [
    ("GeoJSON", 1_000_000, "geojson", "GeoJSON", 5.0),
    ("GeoPackage", 1_000_000, "gpkg", "GPKG", 10.0),
    ("KMZ", 100_000, "kmz", "LIBKML", 5.0),
]


def survey(rows):
    path = os.path.join(DATA, f"formats-{rows}.csv")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, str(rows), path, "--no-preheader"], check=True)
    return path


def has_driver(name):
    out = subprocess.run(["ogrinfo", "--formats"], capture_output=True, text=True).stdout
    return re.search(rf"^\s*{re.escape(name)} -", out, re.M) is not None


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def timed(command, out):
    remove(out)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if not os.path.exists(out):
        sys.exit(f"{command[0]} wrote no {out}")
    return seconds


def export_alone(table_tool, source, out):
    """Seconds of the write alone, as skevlin-table reports it."""
    remove(out)
    result = subprocess.run([table_tool, source, "--export", out, "--time"], check=True,
                            capture_output=True, text=True)
    found = re.search(r"^export seconds\t([0-9.]+)$", result.stdout, re.M)
    if not found:
        sys.exit("skevlin-table gave no export time:\n" + result.stdout + result.stderr)
    return float(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    skevlin = os.path.join(build, "skevlin")
    table_tool = os.path.join(build, "skevlin-table")
    if not shutil.which("ogr2ogr"):
        sys.exit("ogr2ogr (gdal-bin) is needed for the reference")
    work = os.path.join(DATA, "formats-out")
    os.makedirs(work, exist_ok=True)
    status = 0
    print(f"{'export':<11} {'rows':>9} {'skevlin':>9} {'ogr2ogr':>9} {'ratio':>7} {'write alone':>12} target")
    for name, rows, ext, driver, target in CASES:
        source = survey(rows)
        if driver == "LIBKML" and not has_driver("LIBKML"):
            driver = "KML"
        ours_out = os.path.join(work, f"skevlin.{ext}")
        ref_out = os.path.join(work, f"ogr2ogr.{ext}")
        reference = ["ogr2ogr", "-f", driver, ref_out, source,
                     "-oo", "X_POSSIBLE_NAMES=CurrentLongitude", "-oo", "Y_POSSIBLE_NAMES=CurrentLatitude"]
        ours, theirs, alone = [], [], []
        for _ in range(args.repeat):
            ours.append(timed([skevlin, "--export", ours_out, source], ours_out))
            theirs.append(timed(reference, ref_out))
            alone.append(export_alone(table_tool, source, ours_out))
        best, ref, write = min(ours), min(theirs), min(alone)
        met = write < target
        status |= 0 if met else 1
        print(f"{name:<11} {rows:>9} {best:>8.2f}s {ref:>8.2f}s {ref / best:>6.1f}x {write:>11.2f}s "
              f"< {target:.0f} s {'ok' if met else 'MISSED'}")
    shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
