#!/usr/bin/python3
# Prints one line per goal of the workbook benchmarks from the log that measure.py wrote: the best (least) processor
# time of each task over its rounds, as the machine's load only ever adds to it. Usage: ratios.py measure.log
import re
import sys

best = {}
own = {}
for line in open(sys.argv[1]):
    name, wall, cpu, output = line.rstrip("\n").split("\t")
    task = re.sub(r" #\d+$", "", name)
    best[task] = min(best.get(task, float("inf")), float(cpu))
    # The writers report the processor time of the write alone: "write 1.234 s (CPU 1.100 s)".
    match = re.search(r"\(CPU ([0-9.]+) s\)", output)
    if match:
        own[task] = min(own.get(task, float("inf")), float(match.group(1)))


def line(goal, ratio, bound, holds):
    print("%-66s %6.2fx  (goal %s)  %s" % (goal, ratio, bound, "holds" if holds else "MISSED"))


reader, inflate, openpyxl = best.get("our reader"), best.get("bare inflate (unzip -p)"), best.get(
    "openpyxl read-only reader")
print("\ngoals, on the best processor time of each task:")
if reader and inflate:
    line("reader / bare inflate (processor time)", reader / inflate, "<= 2x", reader <= 2 * inflate)
if reader and openpyxl:
    line("openpyxl read-only / reader (processor time)", openpyxl / reader, ">= 30x", openpyxl >= 30 * reader)
# Not a goal: how far the reader is above the least it can take, the same parts inflated through libzip.
floor = best.get("libzip inflate alone")
if reader and floor:
    print("%-66s %6.2fx  (floor, not a goal)" % ("reader / libzip inflate alone (processor time)", reader / floor))
ours, plain = own.get("our writer (read + write)"), own.get("plain libxlsxwriter (load + write)")
if ours and plain:
    line("our writer / plain libxlsxwriter, the write alone (processor time)", ours / plain, "<= 1.1x",
         ours <= 1.1 * plain)
