#!/usr/bin/env python3
"""Turn one generated survey into several drives that see the same devices again.

Every row of BASE (a file written by ../shared/tools/gen_wigle_csv.py, made here when
absent) is written once per drive, its MAC replaced by one drawn from a fixed pool of about
DEVICES devices: Wi-Fi rows from one share of the pool, Bluetooth rows from another, cell rows
get cell identifiers from a third. So FILES drives of ROWS rows hold FILES x ROWS sightings of
about DEVICES distinct devices. The first REPEAT rows of each drive after the first are the
previous drive's rows unchanged (the same sightings logged twice), for the de-duplication.

Usage:
  gen_drives.py BASE.csv OUTDIR [--files 10] [--devices 1000000] [--repeat 10000] [--seed 1]

The same arguments always give the same bytes.
"""
import argparse
import os
import random
import subprocess
import sys

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "tools",
                         "gen_wigle_csv.py")
SHARES = {"wifi": 0.80, "bt": 0.13, "cell": 0.07}


def kind_of(type_text):
    if type_text == "WIFI":
        return "wifi"
    if type_text in ("BLE", "BT"):
        return "bt"
    return "cell"


def device_text(kind, number):
    if kind == "cell":
        return "310260_%d_%d" % (number % 65535 + 1, number)
    h = "%012x" % ((0x02 << 40) | (number if kind == "wifi" else (1 << 32) + number))
    return ":".join(h[i:i + 2] for i in range(0, 12, 2))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base")
    ap.add_argument("outdir")
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("--devices", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of BASE when it is made")
    a = ap.parse_args()
    if not os.path.exists(a.base):
        os.makedirs(os.path.dirname(os.path.abspath(a.base)), exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, str(a.rows), a.base], check=True)
    with open(a.base, encoding="utf-8", newline="") as f:
        preheader = f.readline()
        header = f.readline()
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    # Per row: the text after its MAC, and which pool it draws from.
    rests = []
    kinds = []
    for line in lines:
        cut = line.index(",")
        rests.append(line[cut:])
        kinds.append(kind_of(line[line.rindex(",") + 1:]))
    pools = {k: max(1, int(a.devices * s)) for k, s in SHARES.items()}
    os.makedirs(a.outdir, exist_ok=True)
    rng = random.Random(a.seed)
    previous = None
    for n in range(a.files):
        chosen = []
        for i, kind in enumerate(kinds):
            if previous is not None and i < a.repeat:
                chosen.append(previous[i])
            else:
                chosen.append(rng.randrange(pools[kind]))
        path = os.path.join(a.outdir, "drive-%02d.csv" % n)
        with open(path + ".part", "w", encoding="utf-8", newline="") as out:
            out.write(preheader)
            out.write(header)
            block = []
            for i, rest in enumerate(rests):
                block.append(device_text(kinds[i], chosen[i]) + rest)
                if len(block) >= 20000:
                    out.write("\n".join(block) + "\n")
                    block = []
            if block:
                out.write("\n".join(block) + "\n")
        os.replace(path + ".part", path)
        previous = chosen
    return 0


if __name__ == "__main__":
    sys.exit(main())
