"""The figures of one load test step, from what the load test saw: when each transfer
was handed over (or refused), when each node stored it (its block push), and the
nodes' CPU times. One row per step goes to the JSON-lines results file that
loadtest_plot.py draws.

A transfer lands when every node has stored it; its latency runs from its hand-over
to the last of those stores. A transfer counts in the step its hand-over fell in.

The cost side: the nodes' CPU seconds per landed transfer, and the Ed25519 signature
checks the nodes made in the step (the rise of each node's count in "/pub" over the
step and its drain, summed) per landed transfer, with the CPU they take at the cost of
one raw verification measured on this machine (bench_tx_verify's bound, one thread).
A figure whose inputs were not measured is None, never a guess.

The losses: each node's "/pub" counts, since its start, the transfers its generator
handed on ("generator_sent"), the hand-overs refused ("generator_refused"), the
transfers it skipped at its thread bound ("generator_skipped"), and the drops of the
transactions it accepted as their issuing node ("tx_dropped", one per drop line). Their
rises over the step and its drain, summed over the nodes, give a generators' step
"handed", "refused", "skipped", "offered" and "dropped" at every log level; "never_stored"
is the handed-over transfers no node stored, and "lost" those of them no drop record
accounts for (never_stored - dropped - intake_refused, at least 0: "intake_refused",
each node's "tx_intake_refused", counts the hand-overs the issuing node they were sent
to refused, which it never accepted). Counted so, a drop of a transfer
that was stored after all, or of one handed over in another step, covers a loss it is
not: "lost" is a lower bound. Where the hand-overs' hashes are known (the generators'
result lines at debug, or the wallet's own answers) and the drop lines are read,
"lost_hashes" names the handed-over transfers stored on no node and dropped nowhere,
exactly (at most MAX_LOST_HASHES kept, "lost_hashes_count" all of them).
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path

# Transfers of one step held, at most (200/s over a 60 s step is 12,000).
MAX_STEP_TRANSFERS = 1_000_000
# The lost transfers a row names, at most (its count is of all of them).
MAX_LOST_HASHES = 20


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


def counter_rise(before: dict[str, int | None], after: dict[str, int | None]) -> int | None:
    """The rise of one count of the nodes (node name -> count) from before to after,
    summed; None when a node's count is missing from either (a node that does not
    report it, or did not answer) or fell (the node restarted)."""
    if not before or set(before) != set(after):
        return None
    if any(before[n] is None or after[n] is None or after[n] < before[n] for n in before):
        return None
    return sum(after[n] - before[n] for n in before)


def counter_rises(before: dict[str, dict[str, int | None]],
                  after: dict[str, dict[str, int | None]]) -> dict[str, int | None]:
    """Node name -> counter name -> count, before and after -> counter name -> its rise
    summed over the nodes (counter_rise), for every counter any node named."""
    names = {c for counts in (*before.values(), *after.values()) for c in counts}
    return {c: counter_rise({n: v.get(c) for n, v in before.items()}, {n: v.get(c) for n, v in after.items()})
            for c in sorted(names)}


def _ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def step_row(step: int, start: float, seconds: float, handed: dict[str, float], refused: int | None,
             stored: dict[str, dict[str, float]], cpu: dict[str, float],
             verifications: int | None = None, verify_s: float | None = None,
             generated: dict[str, int | None] | None = None, dropped: int | None = None,
             dropped_hashes: set[str] | None = None) -> dict:
    """The row of one step.

    handed: transfer hash -> hand-over time of the transfers of this step (those seen:
    from the blocks alone, only the ones stored somewhere);
    refused: hand-overs refused in this step when `handed` holds every hand-over (the
    wallet's); None when the hand-overs are known only from the blocks that hold them:
    then, without `generated`, the refusals, the offered rate and the transfers never
    stored are not known either;
    stored: node name -> transfer hash -> store time, for every node of the chain;
    cpu: node name -> CPU seconds the node spent in this step;
    verifications: the Ed25519 checks all nodes made in the step (counter_rise);
    verify_s: CPU seconds of one raw Ed25519 verification on this machine;
    generated: the generators' counts over the step and its drain, summed over the
    nodes, "sent", "refused" and "skipped" (None each when a node's was not read),
    and "intake_refused", the hand-overs the issuing nodes they were sent to refused
    ("intake_parked", those they parked for a retry, shown only: a parked hand-over is
    stored, dropped or refused later):
    given, they are the step's hand-overs, and `refused` is not looked at;
    dropped: the drops the nodes recorded over the step and its drain (None: not read);
    dropped_hashes: the hashes of those drops and of the issuing nodes' refusals,
    where their log lines were read.
    Hand-over and store times are seconds on one clock; `start` (the row's "t") is
    the step's start in seconds since the ramp began.

    "never_stored" is the hand-overs less those stored on every node and those stored
    on some: below 0 when more were stored than the generators counted as handed on
    (a hand-over counted as refused that went through after all).
    """
    if len(handed) > MAX_STEP_TRANSFERS:
        raise ValueError(f"step {step}: more than {MAX_STEP_TRANSFERS} transfers")
    if seconds <= 0:
        raise ValueError(f"step {step}: a step of {seconds} s")
    latencies = []
    partly = 0
    for tx_hash, at in handed.items():
        times = [by_hash.get(tx_hash) for by_hash in stored.values()]
        if stored and all(t is not None for t in times):
            latencies.append(max(0.0, max(times) - at))
        elif any(t is not None for t in times):
            partly += 1
    landed = len(latencies)
    cpu_all = sum(cpu.values())
    ed25519_cpu = None if verifications is None or verify_s is None else verifications * verify_s
    if generated is not None:
        handed_n, refused, skipped = generated.get("sent"), generated.get("refused"), generated.get("skipped")
    else:
        handed_n, skipped = (None if refused is None else len(handed)), None
    never_stored = None if handed_n is None else handed_n - landed - partly
    # Hand-overs the issuing node refused (its own log line, its count) never were
    # accepted: neither stored nor dropped, and not lost. Where no issuing node is
    # between (the wallet's own submissions), none.
    intake_refused = generated.get("intake_refused", 0) if generated is not None else 0
    lost = (None if never_stored is None or dropped is None or intake_refused is None
            else max(0, never_stored - dropped - intake_refused))
    lost_hashes = None
    if dropped_hashes is not None:
        lost_hashes = sorted(h for h in handed
                             if h not in dropped_hashes and not any(h in by_hash for by_hash in stored.values()))
    return {
        "step": step,
        "t": start,
        "seconds": seconds,
        "offered": None if handed_n is None or refused is None else (handed_n + refused) / seconds,
        "landed": landed / seconds,
        "p50": percentile(latencies, 50),
        "p99": percentile(latencies, 99),
        "handed": handed_n,
        "refused": refused,
        "skipped": skipped,
        "never_stored": never_stored,
        "partly_stored": partly,
        "dropped": dropped,
        "intake_refused": intake_refused,
        "intake_parked": generated.get("intake_parked") if generated is not None else None,
        "lost": lost,
        "lost_hashes": None if lost_hashes is None else lost_hashes[:MAX_LOST_HASHES],
        "lost_hashes_count": None if lost_hashes is None else len(lost_hashes),
        "cpu_s": dict(sorted(cpu.items())),
        "cpu_s_all": cpu_all,
        "cpu_per_landed_s": _ratio(cpu_all, landed),
        "verifications": verifications,
        "verifications_per_landed": _ratio(verifications, landed),
        "ed25519_verify_s": verify_s,
        "ed25519_cpu_s": ed25519_cpu,
        "ed25519_cpu_share": _ratio(ed25519_cpu, cpu_all),
        "ed25519_cpu_per_landed_s": _ratio(ed25519_cpu, landed),
        # CPU per landed transfer over the Ed25519 CPU per landed transfer.
        "cpu_per_ed25519": _ratio(cpu_all, ed25519_cpu),
    }


def block_figures(blocks: list[dict], seconds: float) -> dict:
    """The blocks one node stored over a step and its drain (block views): how many,
    per second of the step, and the transactions they held on average. Every issuing
    node builds its own block on each pass, so their count, not only the transfers',
    sets what every node checks and saves."""
    txs = sum(len(b.get("tx") or []) for b in blocks)
    return {"blocks": len(blocks), "blocks_per_s": len(blocks) / seconds,
            "txs_per_block": _ratio(txs, len(blocks))}


def append_row(results: Path, row: dict):
    with open(results, "a", encoding="utf-8") as f:
        f.write(json.dumps(row, sort_keys=True) + "\n")


def shown(v, digits=1, scale=1.0) -> str:
    return "-" if v is None else f"{v * scale:.{digits}f}"


def step_line(row: dict) -> str:
    s = shown
    offered = "-" if row.get("offered") is None else f"{row['offered']:.1f}/s"
    notes = [] if row.get("lost_hashes_count") is None else [f"{row['lost_hashes_count']} by hash"]
    if row.get("drain_deadline"):
        notes.append("the drain ended at its deadline: in flight counts as lost")
    lost_notes = f" ({', '.join(notes)})" if notes else ""
    return (f"step {row['step']}: offered {offered}, landed {row['landed']:.1f}/s, "
            f"p50 {s(row['p50'])} s, p99 {s(row['p99'])} s, handed {s(row.get('handed'), 0)}, "
            f"refused {s(row['refused'], 0)}, skipped {s(row.get('skipped'), 0)}, "
            f"never stored {s(row['never_stored'], 0)}, dropped {s(row.get('dropped'), 0)}, "
            f"refused by the issuing node {s(row.get('intake_refused'), 0)}, "
            f"parked by it {s(row.get('intake_parked'), 0)}, "
            f"lost {s(row.get('lost'), 0)}{lost_notes}, CPU {row['cpu_s_all']:.1f} s, "
            f"CPU/landed {s(row.get('cpu_per_landed_s'), 2, 1e3)} ms; "
            f"Ed25519: {s(row.get('verifications_per_landed'))} checks/landed, "
            f"{s(row.get('ed25519_cpu_s'))} s CPU ({s(row.get('ed25519_cpu_share'), 1, 100)}% of the step's), "
            f"{s(row.get('ed25519_cpu_per_landed_s'), 2, 1e3)} ms/landed; "
            f"CPU/landed over Ed25519 CPU/landed {s(row.get('cpu_per_ed25519'), 2)}")


def best_line(rows: list[dict]) -> str:
    """The step with the most landed per second (the first of equals)."""
    if not rows or max(r["landed"] for r in rows) <= 0:
        return "best step: none, nothing landed"
    best = max(rows, key=lambda r: r["landed"])
    offered = "-" if best.get("offered") is None else f"{best['offered']:.1f}/s"
    return (f"best step {best['step']}: offered {offered}, landed {best['landed']:.1f}/s, "
            f"p99 {shown(best['p99'])} s, CPU/landed {shown(best.get('cpu_per_landed_s'), 2, 1e3)} ms")


def _steps(n: int) -> str:
    return f"{n} step" + ("" if n == 1 else "s")


def lost_line(rows: list[dict]) -> str:
    """The transfers handed over and never stored without a drop record, over all the
    steps (0 is the goal), and the steps where they could not be counted."""
    if not rows:
        return "lost without a drop record: no step ran"
    unknown = [str(r["step"]) for r in rows if r.get("lost") is None]
    if len(unknown) == len(rows):
        return "lost without a drop record: not counted (a node's counters were not read in any step)"
    text = (f"lost without a drop record: {sum(r['lost'] for r in rows if r.get('lost') is not None)} "
            f"transfers over {_steps(len(rows) - len(unknown))} (the goal is 0)")
    by_hash = [r["lost_hashes_count"] for r in rows if r.get("lost_hashes_count") is not None]
    if by_hash:
        text += f", {sum(by_hash)} by hash over {_steps(len(by_hash))}"
    if unknown:
        text += f"; not counted in step {', '.join(unknown)} (a node's counters were not read)"
    late = [str(r["step"]) for r in rows if r.get("drain_deadline")]
    if late:
        text += f"; the drain of step {', '.join(late)} ended at its deadline, what was in flight counted as lost"
    return text


def side_by_side(runs: dict[str, list[dict]]) -> list[str]:
    """One line per step of the runs named by their keys (e.g. the log levels), the
    rows of one step number side by side; a step one run lacks shows "-"."""
    steps = sorted({r["step"] for rows in runs.values() for r in rows})
    lines = []
    for step in steps:
        parts = []
        for name, rows in runs.items():
            row = next((r for r in rows if r["step"] == step), None)
            if row is None:
                parts.append(f"{name}: -")
                continue
            offered = "-" if row.get("offered") is None else f"{row['offered']:.1f}/s"
            parts.append(f"{name}: offered {offered}, landed {row['landed']:.1f}/s, p99 {shown(row['p99'])} s, "
                         f"CPU/landed {shown(row.get('cpu_per_landed_s'), 2, 1e3)} ms, "
                         f"Ed25519 {shown(row.get('ed25519_cpu_share'), 1, 100)}% of CPU")
        asked = next((r.get("rate") for rows in runs.values() for r in rows if r["step"] == step), None)
        lines.append(f"step {step} (asked {shown(asked)}/s) | " + " | ".join(parts))
    return lines
