#!/usr/bin/python3
# The reference reader: openpyxl's read-only mode, touching every cell of the CreateUser sheet.
import sys
import time

import openpyxl

start = time.monotonic()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = 0
for row in wb["CreateUser"].iter_rows(values_only=True):
    for value in row:
        cells += 1
print("cells %d read %.3f s" % (cells, time.monotonic() - start))
