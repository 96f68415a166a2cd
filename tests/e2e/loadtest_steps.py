"""The figures of one load test step, from what the load test saw: when each transfer
was handed over (or refused), when each node stored it (its block push), and the
nodes' CPU times. One row per step goes to the JSON-lines results file that
loadtest_plot.py draws.

A transfer lands when every node has stored it; its latency runs from its hand-over
to the last of those stores. A transfer counts in the step its hand-over fell in.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path

# Transfers of one step held, at most (200/s over a 60 s step is 12,000).
MAX_STEP_TRANSFERS = 1_000_000


def percentile(values: list[float], q: float) -> float | None:
    """The nearest-rank q-th percentile (0 < q <= 100); None for no value."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]


def process_cpu_seconds(pid: int) -> float | None:
    """User plus system CPU seconds of a running process; None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The name field may hold spaces and parentheses: the fields follow its last ")".
    fields = text[text.rindex(")") + 2:].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) / os.sysconf("SC_CLK_TCK")


def step_row(step: int, start: float, seconds: float, handed: dict[str, float], refused: int,
             stored: dict[str, dict[str, float]], cpu: dict[str, float]) -> dict:
    """The row of one step.

    handed: transfer hash -> hand-over time of the transfers of this step;
    refused: hand-overs the nodes refused in this step;
    stored: node name -> transfer hash -> store time, for every node of the chain;
    cpu: node name -> CPU seconds the node spent in this step.
    Hand-over and store times are seconds on one clock; `start` (the row's "t") is
    the step's start in seconds since the ramp began.
    """
    if len(handed) > MAX_STEP_TRANSFERS:
        raise ValueError(f"step {step}: more than {MAX_STEP_TRANSFERS} transfers")
    if seconds <= 0:
        raise ValueError(f"step {step}: a step of {seconds} s")
    latencies = []
    for tx_hash, at in handed.items():
        times = [by_hash.get(tx_hash) for by_hash in stored.values()]
        if stored and all(t is not None for t in times):
            latencies.append(max(0.0, max(times) - at))
    return {
        "step": step,
        "t": start,
        "seconds": seconds,
        "offered": (len(handed) + refused) / seconds,
        "landed": len(latencies) / seconds,
        "p50": percentile(latencies, 50),
        "p99": percentile(latencies, 99),
        "refused": refused,
        "never_stored": len(handed) - len(latencies),
        "cpu_s": dict(sorted(cpu.items())),
        "cpu_s_all": sum(cpu.values()),
    }


def append_row(results: Path, row: dict):
    with open(results, "a", encoding="utf-8") as f:
        f.write(json.dumps(row, sort_keys=True) + "\n")


def step_line(row: dict) -> str:
    def s(v):
        return "-" if v is None else f"{v:.1f}"
    return (f"step {row['step']}: offered {row['offered']:.1f}/s, landed {row['landed']:.1f}/s, "
            f"p50 {s(row['p50'])} s, p99 {s(row['p99'])} s, refused {row['refused']}, "
            f"never stored {row['never_stored']}, CPU {row['cpu_s_all']:.1f} s")
