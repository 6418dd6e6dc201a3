#!/usr/bin/env python3
"""Summary and plot of a benchmark run.

Usage: bench/plot.py RESULTS_JSON PNG

Reads the JSON that vrnic_benchmarks wrote (--benchmark_out), prints the figures as the
tables of docs/performance.md have them, and draws the cost per frame against the frame
size for the transmit and receive paths and their memcpy floors into PNG, with gnuplot.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

NAME = re.compile(r"^(\w+)(?:/(.*?))?(/manual_time)?$")


def arguments(text):
    """{"bytes": "60", "tagged": "0"} from "bytes:60/tagged:0"."""
    return dict(part.split(":", 1) for part in text.split("/") if ":" in part)


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    results = []
    for run in runs:
        if run.get("run_type") == "aggregate" or "error_occurred" in run:
            continue
        match = NAME.match(run["name"])
        if match:
            results.append((match.group(1), arguments(match.group(2) or ""), run))
    return results


def print_tables(results):
    print("| path | bytes | tagged | ns per frame | memcpy floor ns | x floor |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, args, run in results:
        if name in ("Transmit", "Receive"):
            print("| %s | %s | %s | %.1f | %.1f | %.2f |" %
                  (name, args["bytes"], args.get("tagged", "-"), run["ns_per_frame"],
                   run["floor_ns"], run["x_floor"]))
    print()
    print("| lookup | rules | wildcard | ns | memcpy floor ns |")
    print("|---|---:|---:|---:|---:|")
    for name, args, run in results:
        if name == "FindPriorityRule":
            print("| TarvoFindPriorityRule | %s | %s | %.1f | %.1f |" %
                  (args["rules"], args["wildcard"], run["real_time"], run["floor_ns"]))
        if name == "QueryStatistics":
            print("| OID_GEN_XMIT_OK query | - | - | %.1f | %.1f |" %
                  (run["real_time"], run["floor_ns"]))
    print()
    print("| simulation | bytes | frames/s | x line rate |")
    print("|---|---:|---:|---:|")
    for name, args, run in results:
        if name == "Simulation":
            print("| two adapters | %s | %.0f | %.2f |" %
                  (args["bytes"], run["frames_per_s"], run["x_line_rate"]))


def plot(results, png):
    series = {}
    for name, args, run in results:
        if name == "Transmit" and args["tagged"] == "0":
            series.setdefault("tx", []).append((int(args["bytes"]), run["ns_per_frame"],
                                                run["floor_ns"]))
        if name == "Receive":
            series.setdefault("rx", []).append((int(args["bytes"]), run["ns_per_frame"],
                                                run["floor_ns"]))
    with tempfile.TemporaryDirectory() as work:
        files = {}
        for key, points in series.items():
            files[key] = os.path.join(work, key + ".dat")
            with open(files[key], "w") as f:
                for point in sorted(points):
                    f.write("%d %f %f\n" % point)
        script = """
set terminal pngcairo size 900,560 font ",11"
set output '%(png)s'
set title 'Cost per frame against frame size'
set xlabel 'frame size (bytes, without FCS)'
set ylabel 'ns per frame'
set key top left
set grid
set xrange [0:1600]
set yrange [0:*]
plot '%(tx)s' using 1:2 with linespoints lw 2 title 'transmit (TarvoSendPackets)', \\
     '%(tx)s' using 1:3 with linespoints dt 2 title 'transmit floor (memcpy)', \\
     '%(rx)s' using 1:2 with linespoints lw 2 title 'receive (interrupt to indication)', \\
     '%(rx)s' using 1:3 with linespoints dt 2 title 'receive floor (memcpy)', \\
     67 with lines dt 3 lc rgb 'red' title 'target at 60 bytes: 67 ns'
""" % {"png": png, "tx": files["tx"], "rx": files["rx"]}
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results = load(sys.argv[1])
    print_tables(results)
    plot(results, sys.argv[2])


if __name__ == "__main__":
    main()
