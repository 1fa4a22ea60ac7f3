#!/usr/bin/python3
# Runs one command and prints its wall time, its processor time (less swayed by other load on the machine) and
# peak resident memory, then its own output. With MEASURE_LOG set, also appends "name<TAB>wall<TAB>cpu<TAB>output"
# to that file, for the ratio lines; with MEASURE_RECORD set,
# appends "name<TAB>wall<TAB>cpu<TAB>MB" to that file, for the ratio lines of the calling script.
import os
import subprocess
import sys
import time

start = time.monotonic()
process = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
output = process.stdout.read().decode().strip()
_, status, usage = os.wait4(process.pid, 0)
seconds = time.monotonic() - start
cpu = usage.ru_utime + usage.ru_stime
print("%-38s %7.3f s %7.3f s %8.1f MB   %s" % (sys.argv[1], seconds, cpu, usage.ru_maxrss / 1024.0,
                                           output.replace("\n", " | ")))
if os.environ.get("MEASURE_LOG"):
    with open(os.environ["MEASURE_LOG"], "a") as log:
        log.write("%s\t%.3f\t%.3f\t%s\n" % (sys.argv[1], seconds, cpu, output.replace("\n", " | ")))
record = os.environ.get("MEASURE_RECORD")
if record:
    with open(record, "a") as out:
        out.write("%s\t%.3f\t%.3f\t%.1f\n" % (sys.argv[1], seconds, cpu, usage.ru_maxrss / 1024.0))
if status != 0:
    sys.exit(1)
