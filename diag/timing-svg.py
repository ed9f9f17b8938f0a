#!/usr/bin/env python3
"""Draws one capture printed by kestrix_diag as an SVG timing diagram.

Reads the diagnostic's output (a file, or stdin), takes the first capture (or --capture N), and
draws the line level from its "changes (us):" list: the 14 bit cells of 1778 us from the anchor,
the two sample instants of each cell (a quarter and three quarters in), the bit each cell reads
as, and the capture's verdict as the title.

    python3 diag/timing-svg.py diag-output.txt > docs/decoded-frame.svg
"""
import argparse
import re
import sys
from xml.sax.saxutils import escape

BIT_US = 1778.0
FIRST_US = 444.5
SECOND_US = 1333.5
CELLS = 14
FIELDS = ["S", "S", "T"] + ["A"] * 5 + ["C"] * 6
FIELD_NAMES = {"S": "start", "T": "toggle", "A": "address", "C": "command"}


def read_capture(lines, wanted):
    """The changes and verdict lines of capture number `wanted` (1-based)."""
    number = 0
    changes = None
    for line in lines:
        text = line.strip()
        if re.match(r"capture \d+:$", text):
            number += 1
            changes = None
            continue
        if number != wanted:
            continue
        if text.startswith("changes (us):"):
            changes = [float(v) for v in text.split(":", 1)[1].split()]
        elif changes is not None and (text.startswith("word ") or text.startswith("frame rejected")):
            return changes, text
    sys.exit(f"timing-svg: no complete capture {wanted} in the input")


def level_at(changes, t):
    """1 (burst) or 0: each change at or before t toggles the level, which starts at 0."""
    return sum(1 for c in changes if c <= t) % 2


def draw(changes, verdict):
    scale = 0.04  # pixels per microsecond
    left, top = 60, 50
    width = CELLS * BIT_US * scale
    high, low = top + 40, top + 110
    out = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 30:.0f}" height="300" '
        'font-family="sans-serif" font-size="12">')
    add('<rect width="100%" height="100%" fill="white"/>')
    add(f'<text x="{left}" y="24" font-size="15" font-weight="bold">{escape(verdict)}</text>')
    add(f'<text x="8" y="{high + 4}">burst</text><text x="8" y="{low + 4}">idle</text>')

    for cell in range(CELLS + 1):
        x = left + cell * BIT_US * scale
        add(f'<line x1="{x:.1f}" y1="{top + 25}" x2="{x:.1f}" y2="{low + 60}" stroke="#bbb"/>')
    for cell in range(CELLS):
        x0 = left + cell * BIT_US * scale
        mid = x0 + BIT_US * scale / 2
        field = FIELDS[cell]
        colour = {"S": "#eef", "T": "#efe", "A": "#ffe", "C": "#fee"}[field]
        add(f'<rect x="{x0:.1f}" y="{low + 15}" width="{BIT_US * scale:.1f}" height="45" '
            f'fill="{colour}" stroke="#bbb"/>')
        add(f'<text x="{mid:.1f}" y="{low + 30}" text-anchor="middle">{cell}</text>')
        add(f'<text x="{mid:.1f}" y="{low + 46}" text-anchor="middle" fill="#555">'
            f'{field}</text>')
        if cell == 0:
            add(f'<text x="{mid:.1f}" y="{low + 76}" text-anchor="middle" fill="#555">'
                'anchor</text>')
            continue
        first = level_at(changes, cell * BIT_US + FIRST_US)
        second = level_at(changes, cell * BIT_US + SECOND_US)
        for offset, level in ((FIRST_US, first), (SECOND_US, second)):
            x = left + (cell * BIT_US + offset) * scale
            y = high if level else low
            add(f'<circle cx="{x:.1f}" cy="{y}" r="3.5" fill="#c00"/>')
        bit = str(second) if first != second else "×"
        add(f'<text x="{mid:.1f}" y="{top + 20}" text-anchor="middle" font-weight="bold" '
            f'fill="{"#000" if first != second else "#c00"}">{bit}</text>')

    # The level, as the receiver saw it.
    points = []
    level = 0
    x_end = left + width
    points.append((left, low))
    for change in changes:
        x = min(left + change * scale, x_end)
        y_before = high if level else low
        level ^= 1
        points.append((x, y_before))
        points.append((x, high if level else low))
    points.append((x_end, high if level else low))
    path = " ".join(f"{x:.1f},{y}" for x, y in points)
    add(f'<polyline points="{path}" fill="none" stroke="#036" stroke-width="2"/>')

    legend_y = low + 100
    add(f'<circle cx="{left + 5}" cy="{legend_y - 4}" r="3.5" fill="#c00"/>')
    add(f'<text x="{left + 14}" y="{legend_y}">sample instants (1/4 and 3/4 of each 1778 us cell); '
        'the bit read is the level at 3/4, × when both samples agree</text>')
    add(f'<text x="{left}" y="{legend_y + 18}" fill="#555">cells: S start bit, T toggle, '
        'A address (5 bits), C command (6 bits), most significant first; time runs left to right '
        'from the anchor, one bit period before the first burst ends</text>')
    add("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", help="the diagnostic's output (default: stdin)")
    parser.add_argument("--capture", type=int, default=1, help="which capture (default 1)")
    args = parser.parse_args()
    text = open(args.input, encoding="utf-8").read() if args.input else sys.stdin.read()
    changes, verdict = read_capture(text.splitlines(), args.capture)
    sys.stdout.write(draw(changes, verdict))


if __name__ == "__main__":
    main()
