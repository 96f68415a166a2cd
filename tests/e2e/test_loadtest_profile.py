"""The load test's perf profile of one step (loadtest_profile.py): its reading of perf's
report texts (recorded on this kind of machine) and the order of its records and
reports, with perf stood in for; no lab."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

import pytest

import loadtest_profile as profile

# `perf report --stdio --no-children --sort sym --percent-limit 0.5` of a system-wide
# record, cut down.
SYSTEM_REPORT = """\
# To display the perf.data header info, please use --header/--header-only options.
#
#
# Total Lost Samples: 0
#
# Samples: 2K of event 'cpu-clock:ppp'
# Event count (approx.): 30212120910
#
# Overhead  Symbol
# ........  ...........................................
#
     6.39%  [k] clear_page_erms
     3.88%  [.] push_to_top_level
     0.70%  [.] hash_table<named_decl_hash, false, xcallocator>::find_slot_with_hash
     0.67%  [.] __memset_avx2_unaligned_erms
     0.50%  [.] __libc_start_main_impl (inlined)
     0.50%  [.] 0x0000000000465afd


#
# (Tip: Treat branches as callchains: perf report --branch-history)
#
"""

# The same of a call-stack record with its call graph: the graph's lines (a share
# among them) are no entries.
CALLER_REPORT = """\
# Samples: 578  of event 'cpu-clock:ppp'
#
# Overhead  Symbol
# ........  ..............................
#
    86.33%  [.] leaf_b
            |
            ---mid_a
               main
               |--86.33%--leaf_b
               |
                --13.67%--leaf_c
    13.49%  [k] leaf_c
            |
            ---mid_a
"""


def test_self_symbols_are_the_report_s_entries_in_its_order():
    assert profile.self_symbols(SYSTEM_REPORT) == [
        (6.39, "[k]", "clear_page_erms"),
        (3.88, "[.]", "push_to_top_level"),
        (0.70, "[.]", "hash_table<named_decl_hash, false, xcallocator>::find_slot_with_hash"),
        (0.67, "[.]", "__memset_avx2_unaligned_erms"),
        (0.50, "[.]", "__libc_start_main_impl (inlined)"),
        (0.50, "[.]", "0x0000000000465afd"),
    ]
    assert profile.self_symbols(CALLER_REPORT) == [(86.33, "[.]", "leaf_b"), (13.49, "[k]", "leaf_c")]
    assert profile.self_symbols("") == []


@pytest.mark.parametrize("before, after, node", [
    ({"n1": 1.0, "n2": 5.0, "n3": 2.0}, {"n1": 9.0, "n2": 6.0, "n3": 2.5}, "n1"),
    ({"n1": None, "n2": 5.0}, {"n1": 100.0, "n2": 5.5}, "n2"),   # n1 was not measured at the start
    ({"n1": 1.0}, {"n1": None}, None),                         # gone by the end
    ({}, {}, None),
])
def test_the_node_profiled_is_the_one_that_spent_the_most_cpu(before, after, node):
    assert profile.hottest(before, after) == node


class _Perf:
    """Stands in for perf: a record writes its data file and spends the CPU of the
    nodes given; a report answers a fixed text."""

    def __init__(self, spend: dict[str, float]):
        self.spend = spend
        self.cpu = {101: 10.0, 102: 10.0, 103: 10.0}
        self.calls: list[list[str]] = []

    def __call__(self, args, **kw):
        self.calls.append(args)
        if args[1] == "record":
            Path(args[args.index("-o") + 1]).write_bytes(b"data")
            if "-a" in args:
                for pid, seconds in self.spend.items():
                    self.cpu[pid] += seconds
        text = SYSTEM_REPORT if args[1] == "report" and "--no-children" in args else ""
        return subprocess.CompletedProcess(args, 0, text, "")


def test_the_step_is_profiled_machine_wide_then_on_its_busiest_node(tmp_path, monkeypatch):
    monkeypatch.setattr(profile, "perf", lambda: "perf")
    fake = _Perf({101: 1.0, 102: 7.0, 103: 2.0})
    said = []
    started = time.time()
    p = profile.StepProfile(3, tmp_path, started, lambda: {"n1": 101, "n2": 102, "n3": 103}, fake.cpu.get,
                            say=said.append, run=fake, delay_s=0)
    got = p.report()
    system, node = fake.calls[0], fake.calls[1]
    assert system[:6] == ["perf", "record", "-a", "-F", str(profile.SYSTEM_HZ), "-o"]
    assert system[-3:] == ["--", "sleep", str(profile.SYSTEM_S)]
    assert node[node.index("-p") + 1] == "102" and f"dwarf,{profile.NODE_STACK_BYTES}" in node
    assert node[-3:] == ["--", "sleep", str(profile.NODE_S)]
    reports = fake.calls[2:]
    assert [r[1:4] for r in reports] == [["report", "-i", str(tmp_path / "perf-step3-all.data")],
                                         ["report", "-i", str(tmp_path / "perf-step3-node.data")],
                                         ["report", "-i", str(tmp_path / "perf-step3-node.data")]]
    assert reports[0][4:] == profile.SELF_REPORT and reports[1][4:] == profile.CALLEE_REPORT
    assert got["node"] == "n2" and got["problems"] == []
    assert got["files"] == [str(tmp_path / f"perf-step3-{k}.txt") for k in ("all", "node", "node-callers")]
    assert (tmp_path / "perf-step3-all.txt").read_text() == SYSTEM_REPORT
    assert got["top"][0] == [6.39, "[k]", "clear_page_erms"] and len(got["top"]) == 6
    assert any("clear_page_erms" in line for line in said) and any("n2" in line for line in said)


def test_without_perf_the_step_goes_on_and_says_why(tmp_path, monkeypatch):
    monkeypatch.setattr(profile, "perf", lambda: None)
    said = []
    p = profile.StepProfile(1, tmp_path, time.time(), lambda: {"n1": 1}, lambda pid: 1.0, say=said.append,
                            run=None, delay_s=0)
    got = p.report()
    assert got["files"] == [] and got["top"] == [] and got["node"] is None
    assert len(said) == 1 and "perf is not installed" in said[0]


def test_a_refused_record_is_said_and_leaves_no_report(tmp_path, monkeypatch):
    monkeypatch.setattr(profile, "perf", lambda: "perf")

    def refused(args, **kw):
        return subprocess.CompletedProcess(args, 255, "", "perf_event_paranoid setting is 4")
    said = []
    got = profile.StepProfile(2, tmp_path, time.time(), lambda: {"n1": 1}, lambda pid: 1.0, say=said.append,
                              run=refused, delay_s=0).report()
    assert got["files"] == [] and got["node"] is None
    assert "perf record failed (255): perf_event_paranoid setting is 4" in got["problems"][0]
    assert any("paranoid" in line for line in said)
