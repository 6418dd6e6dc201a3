#!/usr/bin/env python3
"""Instruction counts per frame of the driver's transmit and receive paths, by callgrind.

Usage: bench/callgrind.py VRNIC_FRAMES OUTPUT_DIR

Runs vrnic_frames under callgrind for each path and frame size, once with N frames and once
with 2N, counting only inside the host call that runs the path: the send-packets call for
transmit, the interrupt service with the deferred and enable handlers for receive. The
difference of the two runs divided by N is the count per frame, with every cost paid once
per run (bring-up, the first pass through cold code) cancelled out.

Each count is split by where the instructions ran: in the driver image (its own code: the
image is loaded from memory, so callgrind knows it as "???"), in the C library (memcpy,
memmove, malloc: the driver's copies and the host's allocations) and in the host program
(the platform's services and the hardware models behind the register accesses).
"""
import os
import re
import subprocess
import sys

FRAMES = 2048
CASES = [("tx", 60), ("tx", 1514), ("rx", 60), ("rx", 1514)]
TOGGLE = {
    "tx": "vr::ndis::NdisLibrary::SendPacketsToMiniport*",
    "rx": "vr::ndis::NdisLibrary::RunInterruptService*",
}
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")
OBJECT = re.compile(r"\[([^\]]*)\]\s*$")


def annotate(out_file):
    """Ir of the run: (total, driver image, C library), from callgrind_annotate."""
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100", out_file],
        check=True, capture_output=True, text=True).stdout
    total = None
    image = 0
    library = 0
    for line in text.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        what = match.group(2)
        if what.startswith("PROGRAM TOTALS"):
            total = count
            continue
        where = OBJECT.search(what)
        if where is None:
            continue  # code inlined into a host function
        if where.group(1) == "???":
            image += count
        elif "/libc.so" in where.group(1) or "/libstdc++.so" in where.group(1):
            library += count
    if total is None:
        raise RuntimeError(out_file + ": no program totals")
    return total, image, library


def run(frames_program, out_dir, path, length, frames):
    out_file = os.path.join(out_dir, "callgrind.%s.%d.%d" % (path, length, frames))
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=no",
         "--toggle-collect=" + TOGGLE[path], "--callgrind-out-file=" + out_file,
         frames_program, path, str(length), str(frames)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return annotate(out_file)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    frames_program, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    print("%-4s %6s %10s %10s %10s %10s" %
          ("path", "bytes", "Ir/frame", "driver", "C library", "host"))
    for path, length in CASES:
        once = run(frames_program, out_dir, path, length, FRAMES)
        twice = run(frames_program, out_dir, path, length, 2 * FRAMES)
        total, image, library = [(b - a) / FRAMES for a, b in zip(once, twice)]
        print("%-4s %6d %10.0f %10.0f %10.0f %10.0f" %
              (path, length, total, image, library, total - image - library))


if __name__ == "__main__":
    main()
