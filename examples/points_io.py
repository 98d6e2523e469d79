# SPDX-License-Identifier: MIT
"""Reading point files for the examples.

A point file holds one point per line.  Fields are separated by commas or by
blanks (whichever the first point uses), '#' starts a comment, blank lines are
skipped, and the first line may be a header of column names such as ``x,y``.
Every field is a coordinate, so the number of columns is the dimension, unless
the caller picks columns (``--columns 2,3`` or ``--columns lat,lon``: numbers
from 1, as cut counts them, or names of the header): then only those are read,
in that order, and the other fields may hold anything, such as names or
codes, quoted where they hold commas, as a CSV writer quotes them.  Every
problem is reported as an InputError whose text starts with ``line K:``.
Rows may repeat; distinct_points() leaves the repeats out where a caller needs
distinct points.
"""

import argparse
import csv

import numpy as np

COLUMNS_HELP = ("the columns that hold the coordinates, by number from 1 or by header name, "
                "e.g. 2,3 or lat,lon (default: every column)")


class InputError(Exception):
    """A problem with the user's input, reported as one line."""


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _decode(path):
    """The lines of the file as text; a bad byte is reported on its own line."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise InputError(f"line 1: cannot read: {e.strerror or e}") from None
    try:
        return raw.decode("utf-8-sig").splitlines()
    except UnicodeDecodeError as e:
        line = raw.count(b"\n", 0, e.start) + 1
        raise InputError(f"line {line}: cannot read: not UTF-8 text") from None


def _data_lines(lines):
    """(line number, text without comment) of the lines that hold something."""
    out = []
    for number, text in enumerate(lines, 1):
        text = text.split("#", 1)[0].strip()
        if text:
            out.append((number, text))
    return out


def column_list(text):
    """The value of --columns: column numbers (from 1) or header names, separated by commas."""
    out = []
    for part in (x.strip() for x in text.split(",")):
        if not part:
            raise argparse.ArgumentTypeError(f"an empty column in {text!r}")
        if part.isdigit() and int(part) < 1:
            raise argparse.ArgumentTypeError("columns are numbered from 1")
        out.append(int(part) if part.isdigit() else part)
    if len(set(out)) < len(out):
        raise argparse.ArgumentTypeError(f"a column is named twice in {text!r}")
    return out


def _split_rows(numbered, delimiter):
    """(line number, fields) of every line; a comma-separated file may quote fields."""
    if delimiter == ",":
        rows = csv.reader([text for _, text in numbered], skipinitialspace=True)
        return [(number, [x.strip() for x in fields]) for (number, _), fields in zip(numbered, rows)]
    return [(number, text.split()) for number, text in numbered]


def _read_columns(numbered, delimiter, header, columns):
    picks = _column_indices(numbered, delimiter, header, columns)
    try:  # fast path; on any complaint the slow path finds the line at fault
        xy = np.loadtxt([text for _, text in numbered], delimiter=delimiter, comments=None, usecols=picks,
                        quotechar='"', ndmin=2)
        if xy.shape != (len(numbered), len(picks)):
            raise ValueError("shape")
    except ValueError:
        xy = _parse_slowly(_pick_fields(numbered, delimiter, picks), len(picks))
    return xy


def _column_indices(numbered, delimiter, header, columns):
    """The 0-based indices of `columns`, named by number from 1 or by the header's names."""
    names = _split_rows([header], delimiter)[0][1] if header is not None else None
    picks = []
    for c in columns:
        if isinstance(c, int):
            picks.append(c - 1)
        elif names is None:
            raise InputError(f"line {numbered[0][0]}: no header line to find the column {c!r} in")
        elif c not in names:
            raise InputError(f"line {header[0]}: no column named {c!r}; the header names {', '.join(names)}")
        else:
            picks.append(names.index(c))
    return picks


def _pick_fields(numbered, delimiter, picks):
    """(line number, the fields at `picks`) of every point line."""
    need = max(picks) + 1
    out = []
    for number, fields in _split_rows(numbered, delimiter):
        if len(fields) < need:
            raise InputError(f"line {number}: expected at least {need} fields, got {len(fields)}")
        out.append((number, [fields[i] for i in picks]))
    return out


def _parse_slowly(split, width, hint=""):
    """Rows of floats from (line number, fields), checked line by line so that an error names its
    line; `hint` follows the complaint about a field that is not a number."""
    rows = []
    for number, fields in split:
        if len(fields) != width:
            raise InputError(f"line {number}: expected {width} numbers, got {len(fields)}")
        bad = next((x for x in fields if not _is_number(x)), None)
        if bad is not None:
            raise InputError(f"line {number}: not a number: {bad!r}{hint}")
        rows.append([float(x) for x in fields])
    return np.array(rows, dtype=float).reshape(len(rows), width)


def read_points(path, columns=None):
    """The points of the file at `path` as an (n, d) float array; with `columns` (a list of
    column numbers from 1 and header names) only those columns, in that order.

    Raises InputError for a file that cannot be read, is not UTF-8, holds no
    points, has rows of differing length (without `columns`) or too short for
    `columns`, a column name the header lacks, fields that are not numbers or
    values that are not finite.
    """
    lines = _decode(path)
    numbered = _data_lines(lines)
    if not numbered:
        raise InputError(f"line {max(len(lines), 1)}: no points in file")

    header = None
    first_fields = numbered[0][1].replace(",", " ").split()
    if not any(_is_number(x) for x in first_fields):
        header, numbered = numbered[0], numbered[1:]
        if not numbered:
            raise InputError(f"line {max(len(lines), 1)}: no points in file")
    delimiter = "," if "," in numbered[0][1] else None
    if columns:
        xy = _read_columns(numbered, delimiter, header, columns)
    else:
        xy = _read_every_column(numbered, delimiter, header)

    finite = np.isfinite(xy).all(axis=1)
    if not finite.all():
        number, text = numbered[int(np.argmin(finite))]
        raise InputError(f"line {number}: coordinates must be finite, got {text!r}")
    return xy


def _read_every_column(numbered, delimiter, header):
    width = len(_split_rows(numbered[:1], delimiter)[0][1])
    if header is not None and len(_split_rows([header], delimiter)[0][1]) != width:
        names = len(_split_rows([header], delimiter)[0][1])
        raise InputError(f"line {header[0]}: the header names {names} columns, the points have {width}")
    try:  # fast path; on any complaint the slow path finds the line at fault
        xy = np.loadtxt([text for _, text in numbered], delimiter=delimiter, comments=None, ndmin=2)
        if xy.shape != (len(numbered), width):
            raise ValueError("shape")
    except ValueError:
        xy = _parse_slowly(_split_rows(numbered, delimiter), width,
                           " (--columns picks the columns that hold the coordinates)")
    return xy


def repeated_rows(xy):
    """(index of each row's first equal row, the rows that repeat an earlier one)."""
    # 0.0 and -0.0 are the same point; adding 0.0 makes their bytes equal too.
    rows = np.ascontiguousarray(xy + 0.0)
    keys = rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()
    _, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    earlier = first[inverse.ravel()]
    return earlier, np.flatnonzero(earlier != np.arange(len(rows)))


def distinct_points(xy):
    """(the rows of xy less those that repeat an earlier row, the row number in xy of each row kept)."""
    earlier, _ = repeated_rows(xy)
    kept = np.flatnonzero(earlier == np.arange(len(xy)))
    return xy[kept], kept


def repeats_note(total, distinct, numbers=False):
    """The line an example prints when it leaves repeated rows out, or None if there were none;
    `numbers`: the example names points by number."""
    if total == distinct:
        return None
    return (f"note: {total - distinct} of the {total} rows repeat an earlier row and are left out "
            "(the decomposition needs distinct points)"
            + ("; point numbers count the rows of the input from 0" if numbers else ""))


def refusal(prog, source, err):
    """The line an example prints when its points are refused: by the reader (InputError, which
    names the line) or by lumo (ValueError, its message on one line)."""
    if isinstance(err, InputError):
        return f"{prog}: {source} {err}"
    return f"{prog}: {source}: {' '.join(str(err).split())}"
