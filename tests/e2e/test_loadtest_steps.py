"""The load test's per-step figures (loadtest_steps.py), from small made-up records; no lab."""

from __future__ import annotations

import json
import os

import pytest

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
    assert row["never_stored"] == 1     # d (c reached n1)
    assert (row["handed"], row["partly_stored"]) == (4, 1)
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


def test_the_cost_figures_of_a_step():
    handed = {"a": 100.0, "b": 101.0, "c": 102.0, "d": 103.0}
    stored = {"n1": {"a": 104.0, "b": 105.0, "c": 106.0}, "n2": {"a": 104.5, "b": 105.5}}
    # a and b landed in a 10 s step; c reached one node only; 30 checks at 100 us each.
    row = steps.step_row(3, 0.0, 10.0, handed, 0, stored, {"n1": 0.004, "n2": 0.002},
                         verifications=30, verify_s=100e-6)
    assert (row["landed"], row["never_stored"], row["partly_stored"]) == (0.2, 1, 1)
    assert row["cpu_per_landed_s"] == pytest.approx(0.003)
    assert row["verifications_per_landed"] == 15.0
    assert row["ed25519_verify_s"] == 100e-6
    assert row["ed25519_cpu_s"] == pytest.approx(0.003)
    assert row["ed25519_cpu_share"] == pytest.approx(0.5)
    assert row["ed25519_cpu_per_landed_s"] == pytest.approx(0.0015)
    assert row["cpu_per_ed25519"] == pytest.approx(2.0)
    line = steps.step_line(row)
    assert "CPU/landed 3.00 ms" in line and "15.0 checks/landed" in line and "(50.0% of the step's)" in line
    assert "1.50 ms/landed" in line and "over Ed25519 CPU/landed 2.00" in line


@pytest.mark.parametrize("change, undefined", [
    # No raw verification cost measured: the checks are counted, their CPU is not.
    ({"verify_s": None}, {"ed25519_cpu_s", "ed25519_cpu_share", "ed25519_cpu_per_landed_s", "cpu_per_ed25519"}),
    # A node's count missing: nothing of the checks.
    ({"verifications": None}, {"verifications", "verifications_per_landed", "ed25519_cpu_s", "ed25519_cpu_share",
                               "ed25519_cpu_per_landed_s", "cpu_per_ed25519"}),
    # Hand-overs known only from their stores: no refusals, offered rate or never stored.
    ({"refused": None}, {"refused", "offered", "never_stored"}),
    # Nothing landed: no figure per landed transfer.
    ({"stored": {"n1": {}}}, {"cpu_per_landed_s", "verifications_per_landed", "ed25519_cpu_per_landed_s",
                              "p50", "p99"}),
    # No CPU measured: no share of it (the checks' own CPU still stands).
    ({"cpu": {"n1": 0.0}}, {"ed25519_cpu_share"}),
])
def test_a_figure_without_its_inputs_is_undefined_and_printed_as_a_dash(change, undefined):
    args = {"handed": {"a": 1.0}, "refused": 2, "stored": {"n1": {"a": 2.0}}, "cpu": {"n1": 1.0},
            "verifications": 20, "verify_s": 1e-4}
    args.update(change)
    row = steps.step_row(1, 0.0, 1.0, args["handed"], args["refused"], args["stored"], args["cpu"],
                         args["verifications"], args["verify_s"])
    figures = ("offered", "refused", "never_stored", "p50", "p99", "cpu_per_landed_s", "verifications",
               "verifications_per_landed", "ed25519_cpu_s", "ed25519_cpu_share", "ed25519_cpu_per_landed_s",
               "cpu_per_ed25519")
    assert {k for k in figures if row[k] is None} == undefined
    line = steps.step_line(row)
    assert "None" not in line and "-" in line


@pytest.mark.parametrize("before, after, rise", [
    ({"n1": 10, "n2": 5}, {"n1": 25, "n2": 5}, 15),
    ({"n1": 10, "n2": None}, {"n1": 25, "n2": 7}, None),   # a node without the count
    ({"n1": 10, "n2": 5}, {"n1": 25, "n2": None}, None),   # a node that did not answer
    ({"n1": 10}, {"n1": 25, "n2": 3}, None),               # not the same nodes
    ({"n1": 30}, {"n1": 25}, None),                        # restarted: the count began again
    ({}, {}, None),
])
def test_the_checks_of_a_step_are_the_rise_summed_over_the_nodes(before, after, rise):
    assert steps.counter_rise(before, after) == rise


def test_every_counter_rises_on_its_own_over_the_nodes():
    before = {"n1": {"sent": 10, "dropped": 0, "refused": 2}, "n2": {"sent": 5, "dropped": 1, "refused": None}}
    after = {"n1": {"sent": 30, "dropped": 2, "refused": 2}, "n2": {"sent": 9, "dropped": 1, "refused": 4}}
    # One node's refusals not read spoils that figure alone.
    assert steps.counter_rises(before, after) == {"sent": 24, "dropped": 2, "refused": None}
    # A counter one node does not name at all (its answer lacked it) is not known for
    # the step, not taken as 0.
    before["n1"]["skipped"], before["n2"]["skipped"], after["n1"]["skipped"] = 0, 0, 3
    assert steps.counter_rises(before, after)["skipped"] is None
    after["n2"]["skipped"] = 0
    assert steps.counter_rises(before, after)["skipped"] == 3


def _row(step, offered, landed, p99=None, cpu=None, rate=None, share=None):
    return {"step": step, "offered": offered, "landed": landed, "p99": p99, "cpu_per_landed_s": cpu,
            "rate": rate, "ed25519_cpu_share": share}


def test_the_best_step_and_two_runs_side_by_side():
    off = [_row(1, None, 9.5, 8.0, 0.012, 10, 0.2), _row(2, None, 30.0, 9.25, 0.01, 40, 0.25),
           _row(3, None, 30.0, 20.0, 0.02, 80)]
    debug = [_row(1, 10.0, 9.0, 9.0, 0.02, 10), _row(2, 39.0, 20.0, 12.0, None, 40)]
    # The most landed per second; the first of equals.
    assert steps.best_line(off) == "best step 2: offered -, landed 30.0/s, p99 9.2 s, CPU/landed 10.00 ms"
    assert steps.best_line(debug) == "best step 2: offered 39.0/s, landed 20.0/s, p99 12.0 s, CPU/landed - ms"
    assert steps.best_line([_row(1, 5.0, 0.0)]) == steps.best_line([]) == "best step: none, nothing landed"
    lines = steps.side_by_side({"OFF": off, "debug": debug})
    assert len(lines) == 3
    assert lines[0] == ("step 1 (asked 10.0/s) | OFF: offered -, landed 9.5/s, p99 8.0 s, CPU/landed 12.00 ms, "
                        "Ed25519 20.0% of CPU | debug: offered 10.0/s, landed 9.0/s, p99 9.0 s, "
                        "CPU/landed 20.00 ms, Ed25519 -% of CPU")
    assert lines[2].endswith("| debug: -")


# Four transfers of a 2 s step on two nodes: a and b landed, c reached n1 only, d no node.
GEN_HANDED = {"a": 1.0, "b": 1.0, "c": 1.0, "d": 1.0}
GEN_STORED = {"n1": {"a": 2.0, "b": 2.0, "c": 2.0}, "n2": {"a": 2.5, "b": 2.5}}
LOSS_FIGURES = ("offered", "handed", "refused", "skipped", "never_stored", "dropped", "lost")


@pytest.mark.parametrize("generated, dropped, figures", [
    # The generators handed over 6 (2 of them never seen), refused 2, skipped 1; the
    # 3 never stored are all dropped.
    ({"sent": 6, "refused": 2, "skipped": 1}, 3, (4.0, 6, 2, 1, 3, 3, 0)),
    # Fewer drops than transfers never stored: the rest is lost.
    ({"sent": 6, "refused": 2, "skipped": 1}, 1, (4.0, 6, 2, 1, 3, 1, 2)),
    # More drops than never stored (one of another step): nothing lost, never below 0.
    ({"sent": 6, "refused": 0, "skipped": 0}, 5, (3.0, 6, 0, 0, 3, 5, 0)),
    # A node's drops not read: the losses are not known, the rest is.
    ({"sent": 6, "refused": 2, "skipped": 1}, None, (4.0, 6, 2, 1, 3, None, None)),
    # A node's hand-overs not read: neither the offered rate nor what became of them.
    ({"sent": None, "refused": 2, "skipped": 1}, 3, (None, None, 2, 1, None, 3, None)),
    # A node's refusals or skips not read: those figures alone.
    ({"sent": 6, "refused": None, "skipped": 1}, 3, (None, 6, None, 1, 3, 3, 0)),
    ({"sent": 6, "refused": 2, "skipped": None}, 3, (4.0, 6, 2, None, 3, 3, 0)),
    # Refused by the issuing nodes they were sent to: never accepted, so not lost.
    ({"sent": 6, "refused": 2, "skipped": 1, "intake_refused": 2}, 1, (4.0, 6, 2, 1, 3, 1, 0)),
    ({"sent": 6, "refused": 2, "skipped": 1, "intake_refused": 1}, 1, (4.0, 6, 2, 1, 3, 1, 1)),
    # Parked by them for a retry: not yet refused, so still lost when never stored.
    ({"sent": 6, "refused": 2, "skipped": 1, "intake_refused": 1, "intake_parked": 4}, 1, (4.0, 6, 2, 1, 3, 1, 1)),
    # The issuing nodes' refusals not read: the losses are not known.
    ({"sent": 6, "refused": 2, "skipped": 1, "intake_refused": None}, 1, (4.0, 6, 2, 1, 3, 1, None)),
])
def test_the_generators_counts_give_the_hand_overs_and_the_losses(generated, dropped, figures):
    # The `refused` argument (the wallet's) is not looked at beside the generators' counts.
    row = steps.step_row(1, 0.0, 2.0, GEN_HANDED, 99, GEN_STORED, {"n1": 1.0}, generated=generated, dropped=dropped)
    assert tuple(row[k] for k in LOSS_FIGURES) == figures
    assert (row["landed"], row["partly_stored"]) == (1.0, 1)
    line = steps.step_line(row)
    assert "None" not in line
    shown = {k: "-" if v is None else f"{v:.0f}" for k, v in zip(LOSS_FIGURES, figures)}
    for name, key in (("handed", "handed"), ("refused", "refused"), ("skipped", "skipped"),
                      ("never stored", "never_stored"), ("dropped", "dropped"), ("lost", "lost")):
        assert f"{name} {shown[key]}," in line, (name, line)
    parked = generated.get("intake_parked")
    assert row["intake_parked"] == parked
    assert f"parked by it {'-' if parked is None else parked}," in line


def test_the_wallet_s_own_hand_overs_give_the_losses_with_the_drops():
    row = steps.step_row(1, 0.0, 2.0, GEN_HANDED, 2, GEN_STORED, {"n1": 1.0}, dropped=0)
    assert tuple(row[k] for k in LOSS_FIGURES) == (3.0, 4, 2, None, 1, 0, 1)
    # Hand-overs seen only in blocks, without the generators' counts: nothing of it.
    row = steps.step_row(1, 0.0, 2.0, GEN_HANDED, None, GEN_STORED, {"n1": 1.0}, dropped=0)
    assert tuple(row[k] for k in LOSS_FIGURES) == (None, None, None, None, None, 0, None)


@pytest.mark.parametrize("dropped_hashes, lost", [
    (None, None),                 # no drop line read: not matched by hash
    (set(), ["d"]),               # c reached a node: only d is lost
    ({"d"}, []),
    ({"c", "d", "other"}, []),    # a drop of a transfer stored somewhere covers nothing else
])
def test_the_lost_transfers_are_named_where_the_drop_lines_are_read(dropped_hashes, lost):
    row = steps.step_row(1, 0.0, 2.0, GEN_HANDED, None, GEN_STORED, {}, generated={"sent": 4, "refused": 0,
                         "skipped": 0}, dropped=0 if dropped_hashes is None else len(dropped_hashes),
                         dropped_hashes=dropped_hashes)
    assert row["lost_hashes"] == lost
    assert row["lost_hashes_count"] == (None if lost is None else len(lost))
    assert ("by hash" in steps.step_line(row)) == (lost is not None)


def test_a_step_names_its_first_lost_transfers_and_counts_all():
    handed = {f"{k:02d}": 1.0 for k in range(steps.MAX_LOST_HASHES + 5)}
    row = steps.step_row(1, 0.0, 1.0, handed, 0, {"n1": {}}, {}, dropped=0, dropped_hashes=set())
    assert row["lost_hashes"] == sorted(handed)[:steps.MAX_LOST_HASHES]
    assert row["lost_hashes_count"] == row["lost"] == steps.MAX_LOST_HASHES + 5
    assert f"lost {steps.MAX_LOST_HASHES + 5} ({steps.MAX_LOST_HASHES + 5} by hash)," in steps.step_line(row)
    assert "deadline" not in steps.step_line(row)
    row["drain_deadline"] = True
    assert (f"lost {steps.MAX_LOST_HASHES + 5} ({steps.MAX_LOST_HASHES + 5} by hash, the drain ended at its "
            "deadline: in flight counts as lost),") in steps.step_line(row)


@pytest.mark.parametrize("rows, line", [
    ([], "lost without a drop record: no step ran"),
    ([{"step": 1, "lost": 0}, {"step": 2, "lost": 0}],
     "lost without a drop record: 0 transfers over 2 steps (the goal is 0)"),
    ([{"step": 1, "lost": 0, "lost_hashes_count": 1}, {"step": 2, "lost": 3, "lost_hashes_count": 4}],
     "lost without a drop record: 3 transfers over 2 steps (the goal is 0), 5 by hash over 2 steps"),
    ([{"step": 1, "lost": 2}, {"step": 2, "lost": None}, {"step": 3, "lost": None}],
     "lost without a drop record: 2 transfers over 1 step (the goal is 0); not counted in step 2, 3 "
     "(a node's counters were not read)"),
    ([{"step": 1, "lost": None}],
     "lost without a drop record: not counted (a node's counters were not read in any step)"),
    ([{"step": 1, "lost": 0, "drain_deadline": False}, {"step": 2, "lost": 7, "drain_deadline": True},
      {"step": 3, "lost": 9, "drain_deadline": True}],
     "lost without a drop record: 16 transfers over 3 steps (the goal is 0); the drain of step 2, 3 ended "
     "at its deadline, what was in flight counted as lost"),
])
def test_the_run_s_losses_are_summed_over_its_steps(rows, line):
    assert steps.lost_line(rows) == line


@pytest.mark.parametrize("txs_each, seconds, figures", [
    ([], 60.0, (0, 0.0, None)),                  # no block: no mean
    ([3, 1, 0], 2.0, (3, 1.5, 4 / 3)),           # an empty block counts as a block
    ([None, 5], 1.0, (2, 2.0, 2.5)),             # a view with "tx" null holds none
])
def test_the_block_figures_count_every_block_and_its_transactions(txs_each, seconds, figures):
    blocks = [{"block": {"height": 7}, "tx": None if n is None else [{"txHash": "0x0"}] * n} for n in txs_each]
    got = steps.block_figures(blocks, seconds)
    assert (got["blocks"], got["blocks_per_s"]) == figures[:2]
    if figures[2] is None:
        assert got["txs_per_block"] is None
    else:
        assert got["txs_per_block"] == pytest.approx(figures[2])
