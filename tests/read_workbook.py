#!/usr/bin/env python3
"""Reads workbooks with openpyxl and prints what a test checks, as JSON.

    read_workbook.py BOOK.xlsx...

One object per workbook, in the order given:
  sheets   names of the sheets
  freeze   the first sheet's frozen cell ("A2" for a frozen first row), or null
  created  the creation time, ISO 8601
  widths   {column number: width} of the columns given a width
  cells    [row, column, type, value, bold, number format] of every cell that
           holds something, rows and columns counted from 1; type "n" for a
           number (value a JSON number), "d" for a date (value "YYYY-MM-DD"),
           "t" for a time of day (value "HH:MM:SS"), "s" for text (value the
           text, with the _xHHHH_ escapes of OOXML decoded, which openpyxl
           leaves as stored)
"""
import datetime
import json
import re
import sys

import openpyxl
from openpyxl.utils import column_index_from_string

ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def describe(path):
    book = openpyxl.load_workbook(path)
    sheet = book.worksheets[0]
    cells = []
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is None:
                continue
            if isinstance(cell.value, datetime.datetime):
                if cell.value.time() != datetime.time(0):
                    raise ValueError(f"{cell.coordinate}: a date with a time of day")
                kind, value = "d", cell.value.date().isoformat()
            elif isinstance(cell.value, datetime.time):
                kind, value = "t", cell.value.isoformat()
            elif isinstance(cell.value, (int, float)) and not isinstance(cell.value, bool):
                kind, value = "n", cell.value
            else:
                kind, value = "s", ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), str(cell.value))
            cells.append([cell.row, cell.column, kind, value, bool(cell.font.b), cell.number_format])
    widths = {}
    for letter, dimension in sheet.column_dimensions.items():
        if dimension.customWidth:
            for column in range(column_index_from_string(letter), (dimension.max or 0) + 1):
                widths[str(column)] = dimension.width
    created = book.properties.created
    return {
        "sheets": book.sheetnames,
        "freeze": sheet.freeze_panes,
        "created": created.isoformat() if created else None,
        "widths": widths,
        "cells": cells,
    }


def main():
    json.dump([describe(path) for path in sys.argv[1:]], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
