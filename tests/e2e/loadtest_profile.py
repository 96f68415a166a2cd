"""A perf profile of one load test step ("--perf-step K"), taken on a thread of its own
so that the step's timing is unchanged.

PROFILE_DELAY_S after the step began, the whole machine is sampled for SYSTEM_S
seconds (perf-stepK-all.data, self symbols); the node process that spent the most
CPU in that span is then sampled with its call stacks for NODE_S seconds
(perf-stepK-node.data). After the step, report() writes perf-stepK-all.txt (self
symbols), perf-stepK-node.txt (each top function with the tree of its callees) and
perf-stepK-node-callers.txt (each top self function with its callers), and answers
the top self symbols of the whole machine. Without perf (or when it refuses), it
says why and the step goes on.
"""

from __future__ import annotations

import shutil
import subprocess
import threading
import time
from pathlib import Path

PROFILE_DELAY_S = 15
SYSTEM_S = 20
SYSTEM_HZ = 99
NODE_S = 8
NODE_HZ = 199
NODE_STACK_BYTES = 16384
TOP_SYMBOLS = 15
# What a perf command may take beyond its own span; a report of a call-stack record
# unwinds every sample and takes longer.
RECORD_SLACK_S = 60
REPORT_TIMEOUT_S = 600

SELF_REPORT = ["--stdio", "--no-children", "--sort", "sym", "--percent-limit", "0.5"]
# Caller order in the children view: each function's entry carries the tree of what
# it calls (a self-time view shows only the chain above a function).
CALLEE_REPORT = ["--stdio", "--children", "--sort", "sym", "-g", "caller,0.5", "--percent-limit", "2"]
CALLER_REPORT = ["--stdio", "--no-children", "--sort", "sym", "-g", "caller,0.5,callee", "--percent-limit", "2"]


def perf() -> str | None:
    return shutil.which("perf")


def self_symbols(text: str) -> list[tuple[float, str, str]]:
    """(percent, "[k]" kernel or "[.]" user, symbol) of each entry line of a
    `perf report --stdio --no-children --sort sym` text, in its order (the call-graph
    lines under an entry are not entries)."""
    out = []
    for line in text.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3 or line.startswith("#") or not fields[0].endswith("%"):
            continue
        try:
            share = float(fields[0][:-1])
        except ValueError:
            continue
        if fields[1] in ("[k]", "[.]", "[g]", "[u]", "[H]"):
            out.append((share, fields[1], fields[2].strip()))
    return out


def hottest(before: dict[str, float | None], after: dict[str, float | None]) -> str | None:
    """The name whose CPU seconds rose most from before to after; None when none was
    measured twice."""
    rises = {n: after[n] - before[n] for n in before
             if before.get(n) is not None and after.get(n) is not None}
    return max(rises, key=lambda n: (rises[n], n)) if rises else None


class StepProfile:
    """The profile of step `step`, begun at `start` (time.time()); nodes: name ->
    (pid, CPU seconds of the process, or None when it is gone) callables, read when
    the node record starts (a restarted node has a new pid)."""

    def __init__(self, step: int, out_dir: Path, start: float, pids, cpu_of, say=print,
                 run=subprocess.run, delay_s: float = PROFILE_DELAY_S):
        self.step = step
        self.out = Path(out_dir)
        self.start = start
        self.pids = pids          # () -> {node name: pid}
        self.cpu_of = cpu_of      # pid -> CPU seconds or None
        self.say = say
        self.run = run
        self.delay_s = delay_s
        self.all_data = self.out / f"perf-step{step}-all.data"
        self.node_data = self.out / f"perf-step{step}-node.data"
        self.node: str | None = None
        self.problems: list[str] = []
        self._thread = threading.Thread(target=self._record, name=f"perf-step{step}", daemon=True)
        self._thread.start()

    def _perf(self, args: list[str], timeout: float) -> subprocess.CompletedProcess | None:
        try:
            done = self.run([perf()] + args, capture_output=True, text=True, timeout=timeout)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.problems.append(f"perf {args[0]}: {e}")
            return None
        if done.returncode != 0:
            self.problems.append(f"perf {args[0]} failed ({done.returncode}): {done.stderr.strip()[-500:]}")
            return None
        return done

    def _record(self):
        if perf() is None:
            self.problems.append("perf is not installed (Debian package linux-perf): no profile")
            return
        self.out.mkdir(parents=True, exist_ok=True)
        time.sleep(max(0.0, self.start + self.delay_s - time.time()))
        pids = self.pids()
        before = {n: self.cpu_of(p) for n, p in pids.items()}
        if self._perf(["record", "-a", "-F", str(SYSTEM_HZ), "-o", str(self.all_data), "--", "sleep", str(SYSTEM_S)],
                      SYSTEM_S + RECORD_SLACK_S) is None:
            return
        self.node = hottest(before, {n: self.cpu_of(p) for n, p in pids.items()})
        if self.node is None:
            self.problems.append("no node process ran through the system record: no node record")
            return
        self._perf(["record", "-F", str(NODE_HZ), "--call-graph", f"dwarf,{NODE_STACK_BYTES}",
                    "-p", str(pids[self.node]), "-o", str(self.node_data), "--", "sleep", str(NODE_S)],
                   NODE_S + RECORD_SLACK_S)

    def report(self) -> dict:
        """Waits for the records, writes the reports; answers what the row keeps:
        the node recorded, the files written, the top self symbols of the whole
        machine ("top": [[percent, kind, symbol]]) and what went wrong."""
        self._thread.join()
        written = []
        top: list[tuple[float, str, str]] = []
        for data, name, args in ((self.all_data, "all", SELF_REPORT),
                                 (self.node_data, "node", CALLEE_REPORT),
                                 (self.node_data, "node-callers", CALLER_REPORT)):
            if not data.exists():
                continue
            done = self._perf(["report", "-i", str(data)] + args, REPORT_TIMEOUT_S)
            if done is None:
                continue
            text_file = self.out / f"perf-step{self.step}-{name}.txt"
            text_file.write_text(done.stdout)
            written.append(str(text_file))
            if name == "all":
                top = self_symbols(done.stdout)[:TOP_SYMBOLS]
        for problem in self.problems:
            self.say(f"loadtest: step {self.step} profile: {problem}")
        if top:
            self.say(f"loadtest: step {self.step}: top {len(top)} self symbols of the whole machine "
                     f"(perf, {SYSTEM_S} s from {self.delay_s:.0f} s into the step):")
            for share, kind, symbol in top:
                self.say(f"loadtest:   {share:6.2f}%  {kind} {symbol[:160]}")
        if self.node:
            self.say(f"loadtest: step {self.step}: node record of {self.node} (the most CPU in the system record)")
        return {"node": self.node, "files": written, "top": [list(t) for t in top], "problems": list(self.problems)}
