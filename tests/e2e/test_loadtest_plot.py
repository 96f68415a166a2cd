"""The load test's two pictures (loadtest_plot.py), drawn from small files; no lab."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import loadtest_plot as plot

needs_gnuplot = pytest.mark.skipif(plot.gnuplot() is None,
                                   reason="gnuplot is not installed (Debian package gnuplot-nox)")

STEPS = [
    {"t": 0, "offered": 10.0, "landed": 9.5, "p50": 4.1, "p99": 9.0},
    {"t": 60, "offered": 20.0, "landed": 18.0, "p50": 5.2, "p99": 12.5},
    {"t": 120, "offered": 40.0, "landed": 23.3, "p50": 9.9, "p99": None},  # no p99 measured
]
BLOCKS = [
    # The summary's first element also carries the per-height totals; a validator
    # object and a block of a verifying node (no build record) are in it as well.
    {"BlockHash": "bbbbbb", "BlockTime": 1800000002, "BuildBlockSuccessTime": 2.5, "BuildBlockTime": 0.25,
     "BroadcastSaveBlockTime": 1.0, "TxVerifyTime_5": 0.01, "SearchNodeTime": 0.002,
     "BlockPendingTime": 2.75, "Hight": 5, "HightTxNumber": 1},
    {"BlockHash": "aaaaaa", "BlockTime": 1800000001, "BuildBlockSuccessTime": 3.0, "BuildBlockTime": 0.5,
     "BroadcastSaveBlockTime": 1.5, "TxVerifyTime_5": 0.02, "SearchNodeTime": 0.001, "BlockPendingTime": 2.5},
    {"BlockHash": "cccccc", "BlockTime": 0, "BuildBlockSuccessTime": None, "SearchNodeTime": 0.003},
    {"VN_Hight": 5, "VN_TxNumber": 1, "VN_MemVerifyTime": 0.001, "VN_TxVerifyTime": 0.002},
]


def write_lines(path: Path, rows) -> Path:
    path.write_text("".join(json.dumps(r) + "\n" for r in rows))
    return path


def test_series_rows_come_from_every_row_and_missing_figures_stay_undefined(tmp_path):
    rows = plot.throughput_rows(write_lines(tmp_path / "r.jsonl", STEPS))
    assert [r[0] for r in rows] == ["0.0", "60.0", "120.0"]
    assert rows[2][4] == "NaN"
    benchmark2 = tmp_path / "benchmark2.json"
    benchmark2.write_text(json.dumps(BLOCKS))
    stages = plot.stage_rows(benchmark2)
    # The three block objects, ordered by block time; the validator object is no block.
    assert [r[0] for r in stages] == ["0", "1", "2"]
    assert stages[0][1:] == ["NaN", "NaN", "NaN", "NaN", "0.003", "NaN"]  # the verifier's block
    assert stages[1][1] == "3.0" and stages[2][1] == "2.5"


@pytest.mark.parametrize("kind,content", [
    ("throughput", ""),
    ("throughput", "\n\n"),
    ("stages", "[]"),
    ("stages", json.dumps([{"VN_Hight": 5}])),
])
def test_an_empty_series_is_refused_with_a_message(tmp_path, kind, content):
    source = tmp_path / "in"
    source.write_text(content)
    out = tmp_path / "out.png"
    done = subprocess.run([sys.executable, plot.__file__, kind, str(source), str(out)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "nothing to plot" in done.stderr
    assert not out.exists()


@needs_gnuplot
def test_both_pictures_are_pngs_of_the_stated_size(tmp_path):
    results = write_lines(tmp_path / "results.jsonl", STEPS)
    benchmark2 = tmp_path / "benchmark2.json"
    benchmark2.write_text(json.dumps(BLOCKS))
    for kind, source, rows in (("throughput", results, len(STEPS)), ("stages", benchmark2, 3)):
        out = tmp_path / f"{kind}.png"
        done = subprocess.run([sys.executable, plot.__file__, kind, str(source), str(out)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == f"{out}: {rows} rows drawn"
        assert plot.png_size(out) == (plot.PNG_WIDTH, plot.PNG_HEIGHT)


@needs_gnuplot
@pytest.mark.parametrize("kind,content", [
    # A ramp in which nothing landed: no latency in any step.
    ("throughput", "".join(json.dumps({"t": 30 * i, "offered": 0.4, "landed": 0.0, "p50": None, "p99": None}) + "\n"
                           for i in range(2))),
    # Blocks that only some stages recorded (a verifying node's).
    ("stages", json.dumps([{"BlockHash": "aaaaaa", "BlockTime": 1, "SearchNodeTime": 0.003},
                           {"BlockHash": "bbbbbb", "BlockTime": 2, "SearchNodeTime": 0.004}])),
])
def test_a_figure_missing_from_every_row_is_left_out_of_the_picture(tmp_path, kind, content):
    source = tmp_path / "in"
    source.write_text(content)
    out = tmp_path / "out.png"
    drawn = (plot.draw_throughput if kind == "throughput" else plot.draw_stages)(source, out)
    assert drawn == 2 and plot.png_size(out) == (plot.PNG_WIDTH, plot.PNG_HEIGHT)


def test_rows_without_any_figure_are_an_empty_series(tmp_path):
    source = tmp_path / "b2.json"
    source.write_text(json.dumps([{"BlockHash": "aaaaaa", "BlockTime": 1}]))
    with pytest.raises(plot.EmptySeries, match="no figure"):
        plot.draw_stages(source, tmp_path / "out.png")
    assert not (tmp_path / "out.png").exists()


COSTS = [
    {"t": 0, "rate": 10, "offered": 10.0, "landed": 9.5, "p50": 4.0, "p99": 9.0,
     "cpu_per_landed_s": 0.012, "ed25519_cpu_per_landed_s": 0.003},
    # Its hand-overs not all seen (no offered rate): drawn at its asked rate.
    {"t": 120, "rate": 80, "offered": None, "landed": 60.0, "p50": 7.0, "p99": 15.0,
     "cpu_per_landed_s": 0.02, "ed25519_cpu_per_landed_s": None},
    {"t": 60, "rate": 40, "offered": 39.0, "landed": 0.0, "p50": None, "p99": None, "cpu_per_landed_s": None},
    {"t": 180, "landed": 1.0},  # no rate of any kind: not in the cost panel
]


def test_cost_rows_are_by_offered_rate_in_milliseconds_per_landed_transfer(tmp_path):
    rows = plot.cost_rows(write_lines(tmp_path / "r.jsonl", COSTS))
    figures = [[None if v == "NaN" else float(v) for v in r] for r in rows]
    assert figures == [[10.0, 9.5, pytest.approx(12.0), pytest.approx(3.0)],
                       [39.0, 0.0, None, None],
                       [80.0, 60.0, pytest.approx(20.0), None]]
    # The time panel still draws every row.
    assert len(plot.throughput_rows(tmp_path / "r.jsonl")) == len(COSTS)


@needs_gnuplot
@pytest.mark.parametrize("rows, panels", [
    (COSTS, 2),
    # Rows of a results file without any CPU figure: the time panel alone.
    ([{k: v for k, v in r.items() if "cpu" not in k} for r in COSTS], 1),
])
def test_the_throughput_picture_adds_cpu_per_landed_against_the_offered_rate(tmp_path, monkeypatch, rows, panels):
    scripts = []
    run = plot.subprocess.run

    def recorded(args, input, **kw):
        # The panels' data files exist only while gnuplot runs.
        data = {p: open(p).read() for p in (w.strip("'") for w in input.split() if w.endswith(".tsv'"))}
        scripts.append((input, data))
        return run(args, input=input, **kw)
    monkeypatch.setattr(plot.subprocess, "run", recorded)
    out = tmp_path / "throughput.png"
    assert plot.draw_throughput(write_lines(tmp_path / "r.jsonl", rows), out) == len(COSTS)
    assert plot.png_size(out) == (plot.PNG_WIDTH, plot.PNG_HEIGHT)
    (script, data), = scripts
    assert script.count("\nplot ") == panels and ("multiplot layout 2,1" in script) == (panels == 2)
    if panels == 2:
        cost_data = [d for d in data.values() if d.startswith("10.0\t")]
        assert len(cost_data) == 1 and cost_data[0].splitlines()[2].startswith("80.0\t60.0\t")
        assert "using 1:3 axes x1y2 with linespoints title 'CPU per landed'" in script
