"""Stand-in for the host's live statistics window: a one-line live status in the
terminal while the session plays, and the balance curve drawn to a PNG at the end."""
import os
import struct
import sys
import zlib
from pathlib import Path


class LiveGraph:
    def __init__(self, title, strategy, icon_path, initial_balance):
        self.title = title
        self.strategy = strategy
        self.initial_balance = initial_balance
        self.counts, self.balances, self.stake = [0], [initial_balance], 0
        self.out = Path(os.environ.get("TARVOLEN_OUT", "out"))

    def update_graph(self, strategy, counts, balances, stake):
        self.counts, self.balances, self.stake = list(counts), list(balances), stake
        if sys.stdout.isatty():
            sys.stdout.write(f"\r[{self.title}] results {self.counts[-1]:4d}  balance {self.balances[-1]:>10}  "
                             f"stake {stake:>8}")
            sys.stdout.flush()

    def keep_alive(self):
        pass

    def run(self):
        if sys.stdout.isatty():
            sys.stdout.write("\n")
        self.out.mkdir(parents=True, exist_ok=True)
        write_chart(self.out / "balance_chart.png", [float(b) for b in self.balances],
                    float(self.initial_balance))


def write_chart(path, values, baseline, width=640, height=320):
    """The balance curve as a PNG (white ground, grey baseline, blue curve)."""
    pixels = [[(255, 255, 255)] * width for _ in range(height)]
    lo, hi = min(values + [baseline]), max(values + [baseline])
    span = (hi - lo) or 1.0
    margin = 10

    def y_of(v):
        return height - 1 - margin - int((v - lo) / span * (height - 2 * margin - 1))

    def x_of(i):
        return margin + (int(i * (width - 2 * margin - 1) / max(len(values) - 1, 1)))
    for x in range(width):
        pixels[y_of(baseline)][x] = (180, 180, 180)
    for i in range(len(values) - 1):
        x0, y0, x1, y1 = x_of(i), y_of(values[i]), x_of(i + 1), y_of(values[i + 1])
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for s in range(steps + 1):
            x = x0 + (x1 - x0) * s // steps
            y = y0 + (y1 - y0) * s // steps
            for dy in (0, 1):
                if 0 <= y + dy < height:
                    pixels[y + dy][x] = (30, 90, 200)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    Path(path).write_bytes(png)
