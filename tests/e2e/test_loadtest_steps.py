"""The load test's per-step figures (loadtest_steps.py), from small made-up records; no lab."""

from __future__ import annotations

import json
import os

import loadtest_plot
import loadtest_steps as steps


def test_percentiles_are_nearest_rank():
    values = [float(v) for v in range(1, 101)]
    assert steps.percentile(values, 50) == 50.0
    assert steps.percentile(values, 99) == 99.0
    assert steps.percentile([7.0], 99) == 7.0
    assert steps.percentile([3.0, 1.0, 2.0], 50) == 2.0
    assert steps.percentile([], 50) is None


def test_a_transfer_lands_when_the_last_node_stored_it():
    handed = {"a": 100.0, "b": 101.0, "c": 102.0, "d": 103.0}
    stored = {
        "n1": {"a": 104.0, "b": 103.0, "c": 110.0},
        "n2": {"a": 105.0, "b": 111.0},           # c never reached n2
        "n3": {"a": 106.0, "b": 102.0, "x": 1.0},  # x: a transfer of another step
    }
    row = steps.step_row(2, 120.0, 2.0, handed, 1, stored, {"n2": 1.5, "n1": 2.0})
    assert row["offered"] == 2.5        # 4 handed over and 1 refused in 2 s
    assert row["landed"] == 1.0         # a and b
    assert row["never_stored"] == 2     # c, d
    assert row["refused"] == 1
    assert (row["p50"], row["p99"]) == (6.0, 10.0)  # a: 106 - 100, b: 111 - 101
    assert row["cpu_s"] == {"n1": 2.0, "n2": 1.5} and row["cpu_s_all"] == 3.5
    assert "landed 1.0/s" in steps.step_line(row)

    empty = steps.step_row(0, 0.0, 60.0, {}, 0, stored, {})
    assert (empty["landed"], empty["p50"], empty["never_stored"]) == (0.0, None, 0)
    assert "p50 - s" in steps.step_line(empty)


def test_rows_are_what_the_throughput_picture_reads(tmp_path):
    results = tmp_path / "results.jsonl"
    stored = {"n1": {"a": 3.0}}
    steps.append_row(results, steps.step_row(0, 0.0, 60.0, {"a": 1.0}, 0, stored, {}))
    steps.append_row(results, steps.step_row(1, 60.0, 60.0, {"b": 61.0}, 0, stored, {}))
    assert [json.loads(line)["step"] for line in results.read_text().splitlines()] == [0, 1]
    rows = loadtest_plot.throughput_rows(results)
    assert rows[0] == ["0.0", repr(1 / 60), repr(1 / 60), "2.0", "2.0"]
    assert rows[1][3:] == ["NaN", "NaN"]


def test_cpu_seconds_of_a_process():
    own = steps.process_cpu_seconds(os.getpid())
    assert own is not None and own >= 0
    assert steps.process_cpu_seconds(2 ** 22 + 12345) is None
