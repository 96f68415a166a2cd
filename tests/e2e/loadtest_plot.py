"""The two pictures of a load test, drawn by gnuplot as PNG images:

- throughput: from the load test's JSON-lines results, one row per step ("t" seconds
  since the ramp began, "offered" and "landed" transfers per second, "p50" and "p99"
  seconds from hand-over to stored on every node), the offered and landed rates over
  time with each step's p50 and p99 on the second axis; below it, where the rows
  carry it, the landed rate and the CPU per landed transfer (all nodes, and the part
  the Ed25519 checks take) against the offered rate (the asked "rate" of a step whose
  hand-overs were not all seen);
- stages: from a node's "benchmark2.json", the stage times of each block the node
  recorded, in the order of the blocks' times.

A series without a row is refused with a message (an empty picture says nothing).
Run as a program: loadtest_plot.py throughput RESULTS.jsonl OUT.png, or
loadtest_plot.py stages benchmark2.json OUT.png.
"""

from __future__ import annotations

import json
import math
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

# The size of both pictures, in pixels.
PNG_WIDTH = 1280
PNG_HEIGHT = 720
GNUPLOT_TIMEOUT_S = 60
# The rows of one results file or block list read, at most (a ramp of 60 s steps
# has tens of rows; a node's summary some thousands of blocks).
MAX_ROWS = 100_000
# The stage times of a block object drawn, with their legend texts.
STAGES = [
    ("BuildBlockSuccessTime", "first transfer handled to block built"),
    ("BuildBlockTime", "building"),
    ("BroadcastSaveBlockTime", "built to signatures complete"),
    ("TxVerifyTime_5", "builder's own check"),
    ("SearchNodeTime", "choice of the next nodes"),
    ("BlockPendingTime", "pending before the build"),
]
THROUGHPUT_COLUMNS = ("t", "offered", "landed", "p50", "p99")
# The cost panel: per step its offered rate, landed rate and CPU milliseconds per
# landed transfer, all and Ed25519's.
COST_COLUMNS = ("offered", "landed", "cpu_per_landed_s", "ed25519_cpu_per_landed_s")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class EmptySeries(ValueError):
    """Raised for a series without a row to draw."""


def gnuplot() -> str | None:
    return shutil.which("gnuplot")


def png_size(path: Path) -> tuple[int, int] | None:
    """(width, height) of a PNG image; None for anything else."""
    head = Path(path).read_bytes()[:24]
    if len(head) < 24 or head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def _number(value) -> str:
    """A figure as gnuplot reads it; NaN (an undefined point) for a missing one."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return "NaN"
    return repr(float(value))


def throughput_rows(results: Path) -> list[list[str]]:
    rows = []
    with open(results, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            if len(rows) >= MAX_ROWS:
                raise ValueError(f"{results}: more than {MAX_ROWS} rows")
            row = json.loads(line)
            if not isinstance(row, dict) or _number(row.get("t")) == "NaN":
                raise ValueError(f"{results}: a row without its time: {line.strip()[:200]}")
            rows.append([_number(row.get(c)) for c in THROUGHPUT_COLUMNS])
    if not rows:
        raise EmptySeries(f"{results}: no step rows, nothing to plot")
    return rows


def cost_rows(results: Path) -> list[list[str]]:
    """The cost panel's rows, by offered rate: offered (else the asked "rate"),
    landed, CPU ms per landed transfer, Ed25519 CPU ms per landed transfer. A row
    without either rate is left out."""
    rows = []
    with open(results, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            row = json.loads(line)
            x = row.get("offered") if _number(row.get("offered")) != "NaN" else row.get("rate")
            if _number(x) == "NaN":
                continue
            ms = [row.get(c) * 1e3 if _number(row.get(c)) != "NaN" else None for c in COST_COLUMNS[2:]]
            rows.append((float(x), [_number(x), _number(row.get("landed"))] + [_number(v) for v in ms]))
            if len(rows) > MAX_ROWS:
                raise ValueError(f"{results}: more than {MAX_ROWS} rows")
    return [r for _, r in sorted(rows, key=lambda xr: xr[0])]


def stage_rows(benchmark2: Path) -> list[list[str]]:
    array = json.loads(Path(benchmark2).read_text(encoding="utf-8"))
    if not isinstance(array, list):
        raise ValueError(f"{benchmark2}: not a JSON array")
    blocks = [o for o in array if isinstance(o, dict) and "BlockHash" in o]
    if len(blocks) > MAX_ROWS:
        raise ValueError(f"{benchmark2}: more than {MAX_ROWS} blocks")
    if not blocks:
        raise EmptySeries(f"{benchmark2}: no block records, nothing to plot")
    blocks.sort(key=lambda o: (o.get("BlockTime") or 0, str(o["BlockHash"])))
    return [[str(i)] + [_number(o.get(key)) for key, _ in STAGES] for i, o in enumerate(blocks)]


def _quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _kept(rows: list[list[str]], terms: list[tuple[int, str]]) -> list[tuple[int, str]]:
    """The terms whose column has a figure in some row (gnuplot refuses a curve
    without a point)."""
    return [(col, term) for col, term in terms if any(r[col - 1] != "NaN" for r in rows)]


def _draw(rows: list[list[str]], terms: list[tuple[int, str]], labels: str, out: Path) -> int:
    """Writes the rows to a data file and draws the plot terms (data column, term with
    DATA for the file); answers the rows drawn. A column undefined in every row is
    left out; none left is an empty series."""
    if not _kept(rows, terms):
        raise EmptySeries(f"{out}: no figure in any of the {len(rows)} rows, nothing to plot")
    _draw_panels([(rows, terms, labels)], out)
    return len(rows)


def _draw_panels(panels: list[tuple[list[list[str]], list[tuple[int, str]], str]], out: Path):
    """Draws the panels (rows, terms, labels) one above the other in one picture; a
    panel without a figure is left out. At least one must have one."""
    panels = [(rows, _kept(rows, terms), labels) for rows, terms, labels in panels if rows]
    panels = [p for p in panels if p[1]]
    if not panels:
        raise EmptySeries(f"{out}: no figure in any panel, nothing to plot")
    program = gnuplot()
    if program is None:
        raise RuntimeError("gnuplot is not installed (Debian package gnuplot-nox)")
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            f"set terminal png size {PNG_WIDTH},{PNG_HEIGHT}",
            f"set output {_quote(str(out))}",
        ]
        if len(panels) > 1:
            script.append(f"set multiplot layout {len(panels)},1")
        for i, (rows, terms, labels) in enumerate(panels):
            data = Path(tmp) / f"series{i}.tsv"
            data.write_text("".join("\t".join(r) + "\n" for r in rows), encoding="utf-8")
            plot = "plot " + ", ".join(term for _, term in terms)
            # A panel's settings must not leak into the next (reset keeps the terminal).
            script += ["reset"] if i else []
            script += ['set datafile separator "\\t"', "set grid", labels, plot.replace("DATA", _quote(str(data)))]
        if len(panels) > 1:
            script.append("unset multiplot")
        script.append("")
        done = subprocess.run([program], input="\n".join(script), capture_output=True, text=True,
                              timeout=GNUPLOT_TIMEOUT_S)
        if done.returncode != 0:
            raise RuntimeError(f"gnuplot failed: {done.stderr[-2000:]}")


def draw_throughput(results: Path, out: Path) -> int:
    """Both panels; answers the step rows drawn."""
    rows = throughput_rows(results)
    labels = "\n".join([
        "set title 'offered and landed transfers per second, and the steps'' p50 and p99'",
        "set xlabel 'seconds since the ramp began'",
        "set ylabel 'transfers per second'",
        "set y2label 'hand-over to stored on every node (s)'",
        "set ytics nomirror",
        "set y2tics",
        "set key top left",
    ])
    terms = [(2, "DATA using 1:2 with linespoints title 'offered'"),
             (3, "DATA using 1:3 with linespoints title 'landed'"),
             (4, "DATA using 1:4 axes x1y2 with steps title 'p50'"),
             (5, "DATA using 1:5 axes x1y2 with steps title 'p99'")]
    if not _kept(rows, terms):
        raise EmptySeries(f"{out}: no figure in any of the {len(rows)} rows, nothing to plot")
    cost_labels = "\n".join([
        "set title 'landed transfers and the nodes'' CPU per landed transfer, against the offered rate'",
        "set xlabel 'offered transfers per second (asked, where the hand-overs were not all seen)'",
        "set ylabel 'landed per second'",
        "set y2label 'CPU ms per landed transfer, all nodes'",
        "set ytics nomirror",
        "set y2tics",
        "set key top left",
    ])
    cost_terms = [(2, "DATA using 1:2 with linespoints title 'landed'"),
                  (3, "DATA using 1:3 axes x1y2 with linespoints title 'CPU per landed'"),
                  (4, "DATA using 1:4 axes x1y2 with linespoints title 'Ed25519 checks'' CPU per landed'")]
    # Without any CPU figure the cost panel would repeat the landed rate only.
    costs = cost_rows(results)
    cost_panel = [(costs, cost_terms, cost_labels)] if any(r[2] != "NaN" for r in costs) else []
    _draw_panels([(rows, terms, labels)] + cost_panel, out)
    return len(rows)


def draw_stages(benchmark2: Path, out: Path) -> int:
    rows = stage_rows(benchmark2)
    labels = "\n".join([
        "set title 'stage times of the blocks, in block order'",
        "set xlabel 'block (by block time)'",
        "set ylabel 'seconds'",
        "set key top left",
    ])
    terms = [(i + 2, f"DATA using 1:{i + 2} with linespoints title {_quote(title)}")
             for i, (_, title) in enumerate(STAGES)]
    return _draw(rows, terms, labels, out)


def main(argv: list[str]) -> int:
    kinds = {"throughput": draw_throughput, "stages": draw_stages}
    if len(argv) != 3 or argv[0] not in kinds:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    try:
        drawn = kinds[argv[0]](Path(argv[1]), Path(argv[2]))
    except (EmptySeries, ValueError, RuntimeError, OSError) as e:
        print(f"loadtest_plot: {e}", file=sys.stderr)
        return 1
    print(f"{argv[2]}: {drawn} rows drawn")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
