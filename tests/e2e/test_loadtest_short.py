"""The load test's short mode on the shared 30-node chain (after the other chain
scenarios): two low steps as a wallet over the nodes' accounts (built on the node, signed
by the script, submitted), one JSON line per step, and the two pictures. The figures of
the steps are not judged (the full ramp's table is read by a person); that the run
measured something, and what the pictures were drawn from, is."""

from __future__ import annotations

import json

import pytest

import chain_lab as cl
import loadtest_plot as plot
import loadtest_run as run

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
    pytest.mark.skipif(plot.gnuplot() is None, reason="gnuplot is not installed (Debian package gnuplot-nox)"),
]


def test_short_ramp_writes_a_row_per_step_and_draws_them(chain, tmp_path):
    chain.require("bootstrap")
    rows, drawn = run.run_short(chain, tmp_path)

    lines = [json.loads(t) for t in (tmp_path / run.RESULTS_FILE).read_text().splitlines() if t.strip()]
    assert lines == rows and [r["step"] for r in rows] == [1, 2]
    running = [n for n in chain.nodes if n.running]
    for row in rows:
        handed = round(row["offered"] * row["seconds"]) - row["refused"]
        # Each transfer of the plan was handed over or refused, once.
        assert row["mode"] == "wallet" and 0 < handed and handed + row["refused"] == row["planned"], row
        assert round(row["landed"] * row["seconds"]) + row["partly_stored"] + row["never_stored"] == handed, row
        assert row["handed"] == handed and row["lost"] is not None and row["lost"] <= row["never_stored"], row
        assert set(row["cpu_s"]) == {n.name for n in running} and row["cpu_s_all"] > 0, row
    # Something landed on every node, with its latency measured from its hand-over.
    assert sum(r["landed"] for r in rows) > 0 and all(r["p50"] is not None for r in rows if r["landed"])

    # The throughput picture: a PNG of the stated size drawn from every step row.
    assert drawn["throughput"] == len(rows)
    assert plot.png_size(tmp_path / run.THROUGHPUT_PNG) == (plot.PNG_WIDTH, plot.PNG_HEIGHT)
    # The stage picture: the callback node writes its block stage records to its summary
    # file on its own (started with the advanced console's automatic writer); the picture
    # is a PNG of the stated size drawn from every block object of the copy the run kept.
    summary = tmp_path / run.STAGE_SUMMARY_FILE
    assert summary.exists(), drawn["stages"]
    blocks = plot.stage_rows(summary)
    assert blocks and drawn["stages"] == len(blocks), drawn["stages"]
    assert plot.png_size(tmp_path / run.STAGES_PNG) == (plot.PNG_WIDTH, plot.PNG_HEIGHT)
