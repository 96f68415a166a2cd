"""The throughput benchmark of the 30-node lab chain (scripts/loadtest).

It bootstraps the chain with the chain scenario's code (chain_lab.Net), gives every
node extra accounts (key files written before the node starts) and funds them from
the node's investor with fan-out transfers, then raises the offered rate step by
step through the nodes' own transfer generators ("/AutomaticTx", called on each
node's loopback inside its network namespace: the route serves loopback and its
allow-list only). Per step it writes the figures of loadtest_steps.py as one JSON
line and prints them; at the end it prints the best step (the most landed per
second) and draws the two pictures of loadtest_plot.py.

Log level ("--log-level", default the node's own configuration default "OFF", which
the node reads as its fallback level, warn, as its level names are lower case; "off"
writes no log at all): the bootstrap and the funding read the nodes' log lines, so
they run at the lab's "debug"; for any other level every node is then restarted at it
(relevel) before the ramp. Every node pushes its stored blocks to one
receiver on the hub (loadtest_push.py) at every level. How a step is measured:

- at "debug" (or "trace"), as before: hand-over times are the generators' result
  lines ("Transaction result,ret:R txHash:H") in each issuing node's log; store times
  are each node's "save block ret:0:<height>:<hash prefix>" lines, and the transfers
  of a block come from the chain's block listing. Both log clocks are the machine's,
  as the script's is. The same step measured from the pushes is kept beside it in the
  row ("push"), to compare the two roads;
- at any other level, from the pushes: store times are the arrivals of each node's
  push of a block, hand-over times each transfer's own "time" field (its build time,
  at most a little before its hand-over), the transfers seen those built from the
  step's start to the drain's end; only the ones stored somewhere are seen.

How many were handed over is counted at every level: each node's "/pub" gives its
generator's counts, its drops and its intake's refusals and parkings of hand-overs from
peers since its start ("generator_sent", "generator_refused", "generator_skipped",
"tx_dropped", "tx_intake_refused", "tx_intake_parked"; one "/pub" read per node gives
them all, and the Ed25519 count), read before the step and at each poll of its drain,
the last read closing the step; their rises summed over the nodes give the row's
"handed", "refused", "skipped", "offered", "dropped", "intake_refused" and
"intake_parked", and with the transfers seen stored, "never_stored" (handed over,
stored on no node) and "lost" (of those, the ones no drop and no refusal by the issuing
node accounts for); a node's counter not read leaves the figures it feeds undefined
(None). At debug the drop lines ("transaction dropped: hash H code C") and the
intake's refusal lines ("trasaction H turnover fail R") of every node during the step
and its drain are read too, and the handed-over hashes stored on no node, dropped and
refused nowhere are named ("lost_hashes"). "partly_stored" counts those stored on some
nodes but not all. A step's drain ends at DRAIN_S at the latest; before that, once
every transfer seen is stored everywhere (or, at debug, dropped), at the pushes no new
one appeared for PUSH_QUIET_S, and the transfers seen stored on some node and the
drops are at least the generators' hand-overs (drain_done). A drain that ended at its
deadline reads every node once more (drain) and marks its row ("drain_deadline"): what
was still in flight then, neither stored everywhere nor dropped yet, is counted as lost
(and partly stored) there. The run ends with the sum of "lost" over its steps (0 is the
goal).

"--both-levels" runs the ramp at the default level and then, on a new lab
bootstrapped again, at "debug", with the results in OUT/default and OUT/debug, and
prints the two rows of each step side by side.

Cost: each node's "/pub" counts the Ed25519 checks it made ("ed25519_verifications:N");
a row gives their rise over the step and its drain per landed transfer, their CPU at
the cost of one raw verification measured once per run by the benchmark program
(bench_tx_verify, its bound on one thread, read from its JSON output; when it is not
built, said so and those figures left undefined), their share of the step's CPU, the
CPU per landed transfer and its ratio to the Ed25519 part.

"--perf-step K" profiles step K with perf on a thread of its own (loadtest_profile.py):
the whole machine from 15 s into the step, then the node that spent the most CPU with
its call stacks; the reports are written after the step into OUT, and its top self
symbols printed.

The generator's ring of a node's accounts sends from each account in turn, so an
account sends again after accounts x pause / txNum seconds; a step's plan keeps
that at least ACCOUNT_GAP_S, past the node's 30 s hold of a pending transfer's
address, so no account ever has two transfers pending.

Wallet mode ("--wallet"): the same ramp offered by the script as a wallet instead: each
transfer built on a node over HTTP, signed with zor_sign.py and submitted there, round
robin over the nodes and every node's accounts, on WALLET_THREADS client threads;
hand-over times are the submissions' answers (at every level), and a step's row adds
the client's own times (late start, build, sign, submit). Short mode (run_short, the
lab test's, on a chain already built): two low steps as a wallet over the accounts the
nodes already hold. Every step's row also gives each worker pool's largest load seen
on any node ("/pub", sampled on each node's loopback) and on how many nodes it was
full.
"""

from __future__ import annotations

import argparse
import http.client
import json
import math
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

import chain_lab as cl
import lab as labmod
import loadtest_accounts as accounts_mod
import loadtest_plot as plot
import loadtest_profile as profile_mod
import loadtest_push as push_mod
import loadtest_steps as steps
from test_network import wait_listening

# An account's transfers are at least this far apart (the node holds the address of
# a transfer it built for up to chain_lab.PENDING_SPEND_S, 30 s).
ACCOUNT_GAP_S = cl.PENDING_SPEND_S + 5
# The generator's pause between batches, at least; a step's plan lengthens it when
# the accounts are too few for a batch a second.
PAUSE_S = 1
MAX_PAUSE_S = 120
# The route's own bound on "txNum" (api/http_api.h kMaxAutomaticTxNum).
MAX_TX_NUM = 200
# One fan-out transfer pays at most this many extra accounts: a transaction holds at
# most 1000 outputs (ca/tx_constants.h kMaxVoutCount), its change and fee among them.
FAN_OUT_MAX = 998
FUND_COINS = 10
# After a step's generators stop, its transfers have this long to be stored everywhere.
DRAIN_S = 45
DRAIN_POLL_S = 3.0
ROUTE_TIMEOUT_S = 10
# The full ramp (transfers per second offered) and its steps' length.
RAMP = [10, 20, 40, 80, 120, 160, 200]
STEP_S = 60
# The short mode: two low steps on the accounts the nodes hold (one each), so one
# transfer per account and step.
SHORT_RATES = [0.4, 0.8]
SHORT_STEP_S = 30
# What one wallet transfer pays.
WALLET_COINS = 1
# The wallet's client threads (a build and a submission each hold one); its requests'
# own time limit.
WALLET_THREADS = 128
WALLET_HTTP_TIMEOUT_S = 20
RESULTS_FILE = "steps.jsonl"
THROUGHPUT_PNG = "throughput.png"
STAGES_PNG = "stages.png"
# The node whose block stage times are drawn (it also pushes its blocks).
STAGES_NODE = cl.CALLBACK_NODE
# Its block stage summary (utils/zor_benchmark.h kBenchmark2File).
STAGE_SUMMARY_FILE = "benchmark2.json"

# The node's worker pools (common/task_pool.h) and their threads; "/pub" reports each
# one's running and queued jobs. Sampled on every node this often during a step.
POOL_THREADS = {"ca": 15, "net": 15, "broadcast": 10, "tx": 50, "syncBlock": 25, "saveBlock": 50,
                "block": 50, "work": 50}
POOL_LINE = re.compile(r"^(\w+)_(active|pending)_task:(\d+)$", re.M)
QUEUE_LINE = re.compile(r"^(g_queue\w+):(\d+)$", re.M)
POOL_SAMPLE_S = 5.0
# The node's counts since its start in "/pub" (ca/query_process_report.cpp), by the
# name a row gives them: its Ed25519 checks, its generator's hand-overs, refusals and
# skips, its drops of transactions it accepted as their issuing node, and its refusals
# and parkings of hand-overs it was to issue.
PUB_COUNTERS = {"verifications": "ed25519_verifications", "sent": "generator_sent",
                "refused": "generator_refused", "skipped": "generator_skipped", "dropped": "tx_dropped",
                "intake_refused": "tx_intake_refused", "intake_parked": "tx_intake_parked"}
# A "/pub" answer without them (refused as busy) is asked again so often, so far apart.
PUB_TRIES = 3
PUB_RETRY_S = 0.2
COUNTER_LINE = re.compile(r"^(" + "|".join(PUB_COUNTERS.values()) + r"):(.*)$", re.M)

# The levels at which the nodes write the hand-over and store lines a step is read
# from; at any other one it is read from the block pushes.
LOG_ROAD_LEVELS = ("debug", "trace")
# The node's log levels (common/config.cpp kLogLevels).
LOG_LEVELS = ("debug", "info", "warn", "error", "trace", "critical", "off")
# From the pushes, a step's drain ends once every transfer seen is stored everywhere
# and none new appeared for this long (a pool builds every 3 s, a block has 10 s to
# gather its signatures).
PUSH_QUIET_S = 15
# A restart for another level: the nodes' stop, and the margin after the node-list
# agreement pass that follows the last registration.
RESTART_STOP_S = 60
AGREEMENT_MARGIN_S = 15

# The raw Ed25519 verification cost: the benchmark program's bound on one thread,
# best of its repetitions (the machine is idle before the lab starts, rarely
# perfectly).
VERIFY_BENCH = "bench_tx_verify"
VERIFY_BENCH_FILTER = "verify/bound/.*threads:1$"
VERIFY_BENCH_REPETITIONS = 3
VERIFY_BENCH_TIMEOUT_S = 300

LOG_TIME = r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]"


class LogLine:
    """One form of log line: the fixed text every such line holds and the pattern of
    the whole line (from its time stamp on). finditer(text) answers the pattern's
    matches line by line, as re.finditer over the text would. The lines are found by
    their fixed text first and only they are matched: a step's log at debug is tens of
    megabytes per node, which a pattern tried at every line of it reads in about a
    second each, so that one poll of the 30 nodes outlasted the drain."""

    def __init__(self, fixed: str, rest: str):
        if fixed not in rest:
            raise ValueError(f"the pattern {rest!r} does not hold the text {fixed!r}")
        self.fixed = fixed
        self.pattern = re.compile(LOG_TIME + rest, re.M)

    def finditer(self, text: str):
        at = text.find(self.fixed)
        while at != -1:
            start = text.rfind("\n", 0, at) + 1
            end = text.find("\n", at)
            end = len(text) if end == -1 else end + 1
            m = self.pattern.match(text, start, end)
            if m:
                yield m
            at = text.find(self.fixed, end)


HANDED_LINE = LogLine("Transaction result,ret:", r".*?Transaction result,ret:(-?\d+)  txHash:([0-9a-f]{64})")
SAVED_LINE = LogLine("save block ret:0:", r".*?save block ret:0:(\d+):([0-9a-f]{6})\s*$")
# ca/tx_drop_record.cpp DropText, logged at error level.
DROP_LINE = LogLine("transaction dropped: hash ", r".*?transaction dropped: hash ([0-9a-f]{64}) code (-?\d+)\s*$")
# A hand-over refused by the issuing node it was sent to (ca/tx_intake.cpp HandleTx).
INTAKE_REFUSED_LINE = LogLine(" turnover fail ", r".*?trasaction ([0-9a-f]{64}) turnover fail (-?\d+)\s*$")
ROUTE_STARTED = "tx begin run"
ROUTE_STOPPED = "tx stop"


def log_time(text: str) -> float:
    """Seconds since the epoch of a log line's local time stamp."""
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").timestamp()


def plan_step(rate: float, nodes: list[int], accounts: int) -> tuple[int, dict[int, int]]:
    """The generators of one step: (pause seconds, node index -> txNum) offering `rate`
    transfers per second over `nodes`, each holding `accounts` accounts, with each
    account's transfers at least ACCOUNT_GAP_S apart. The shortest pause that allows
    it; the batch of pause x rate transfers spread as evenly as the nodes allow.
    ValueError when no pause up to MAX_PAUSE_S allows it."""
    if rate <= 0 or not nodes or accounts < 1:
        raise ValueError(f"no plan for {rate}/s on {len(nodes)} nodes of {accounts} accounts")
    for pause in range(PAUSE_S, MAX_PAUSE_S + 1):
        total = round(rate * pause)
        if total < 1:
            continue
        per_node = math.ceil(total / len(nodes))
        if per_node > MAX_TX_NUM or accounts * pause < ACCOUNT_GAP_S * per_node:
            continue
        base, extra = divmod(total, len(nodes))
        plan = {n: base + (1 if k < extra else 0) for k, n in enumerate(nodes)}
        return pause, {n: t for n, t in plan.items() if t > 0}
    raise ValueError(f"{rate}/s on {len(nodes)} nodes needs more than {accounts} accounts each")


def accounts_for(rate: float, n_nodes: int) -> int:
    """Accounts per node that let plan_step offer `rate` with the shortest pause."""
    return math.ceil(math.ceil(rate * PAUSE_S / n_nodes) * ACCOUNT_GAP_S / PAUSE_S)


def generator(node, tx: int, tx_num: int = 0, pause: int = 0) -> str:
    """Asks the node's "/AutomaticTx" from its own loopback; answers the reply text."""
    port = int(node.config().get("http_port", labmod.HTTP_PORT))
    query = f"/AutomaticTx?tx={tx}" + (f"&txNum={tx_num}&timeout={pause}" if tx == 1 else "")

    def ask():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ROUTE_TIMEOUT_S)
        try:
            conn.request("GET", query)
            return conn.getresponse().read().decode(errors="replace")
        finally:
            conn.close()
    return labmod.in_netns(node.netns_path, ask)


def raw_verify_cost(build_dir: Path | None = None, run=subprocess.run, extra_args=()) -> dict:
    """The CPU seconds of one raw Ed25519 verification on this machine: the bound of
    the benchmark program (raw OpenSSL verifications, keys parsed beforehand) on one
    thread, read from its JSON output ("figure", signatures per second), the best of
    its repetitions. Answers {"verify_s", "sig_per_s", "source"}; without the
    program or a figure, verify_s and sig_per_s are None and "source" says why."""
    base = Path(build_dir or os.environ.get("ZOR_BUILD_DIR") or labmod.REPO_ROOT / "build")
    program = base / "bench" / VERIFY_BENCH
    none = {"verify_s": None, "sig_per_s": None}
    if not program.is_file():
        return {**none, "source": f"{program} is not built (ninja -C {base} {VERIFY_BENCH})"}
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "bench.json"
        try:
            done = run([str(program), f"--benchmark_filter={VERIFY_BENCH_FILTER}",
                        f"--benchmark_repetitions={VERIFY_BENCH_REPETITIONS}",
                        f"--benchmark_out={out}", "--benchmark_out_format=json", *extra_args],
                       capture_output=True, text=True, timeout=VERIFY_BENCH_TIMEOUT_S)
        except (OSError, subprocess.TimeoutExpired) as e:
            return {**none, "source": f"{program}: {e}"}
        if done.returncode != 0:
            return {**none, "source": f"{program} failed ({done.returncode}): {done.stderr.strip()[-300:]}"}
        try:
            doc = json.loads(out.read_text())
        except (OSError, ValueError) as e:
            return {**none, "source": f"{program} wrote no JSON results: {e}"}
    figures = [b.get("figure") for b in doc.get("benchmarks", [])
               if b.get("run_type") == "iteration" and b.get("threads") == 1
               and str(b.get("name", "")).startswith("verify/bound/") and not b.get("error_occurred")]
    figures = [f for f in figures if isinstance(f, (int, float)) and f > 0]
    if not figures:
        return {**none, "source": f"{program}: no verify/bound figure on one thread in its results"}
    best = max(figures)
    return {"verify_s": 1.0 / best, "sig_per_s": best,
            "source": f"{VERIFY_BENCH} verify/bound, 1 thread, best of {len(figures)}"}


def pub_text(node) -> str:
    """The node's process report ("/pub"), asked on its own loopback."""
    port = int(node.config().get("http_port", labmod.HTTP_PORT))

    def ask():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ROUTE_TIMEOUT_S)
        try:
            conn.request("GET", "/pub")
            return conn.getresponse().read().decode(errors="replace")
        finally:
            conn.close()
    return labmod.in_netns(node.netns_path, ask)


def pub_counters(text: str) -> dict[str, int | None]:
    """The counts of a "/pub" text, by PUB_COUNTERS' names; a count is None when its line
    is missing, holds no plain number, or comes twice with different numbers."""
    found: dict[str, set[str]] = {}
    for m in COUNTER_LINE.finditer(text):
        found.setdefault(m.group(1), set()).add(m.group(2).strip())
    out: dict[str, int | None] = {}
    for name, line in PUB_COUNTERS.items():
        values = found.get(line, set())
        value = next(iter(values)) if len(values) == 1 else ""
        out[name] = int(value) if value.isdigit() and value.isascii() else None
    return out


def verification_count(text: str) -> int | None:
    """The Ed25519 check count of a "/pub" text; None without one."""
    return pub_counters(text)["verifications"]


def node_counters(nodes, tries: int = PUB_TRIES) -> dict[str, dict[str, int | None]]:
    """Node name -> its "/pub" counts (pub_counters), one read per node, asked again
    (up to `tries` in all) while the answer holds none of them (the report refused as
    busy: the pool sampler asks too); every count None for a node that did not answer."""
    def one(node):
        counts = {name: None for name in PUB_COUNTERS}
        for attempt in range(tries):
            if attempt:
                time.sleep(PUB_RETRY_S)
            try:
                counts = pub_counters(pub_text(node))
            except OSError:
                continue
            if any(v is not None for v in counts.values()):
                break
        return counts
    return dict(zip([n.name for n in nodes], cl.parallel(one, nodes, workers=8)))


def drop_lines(text: str) -> dict[str, int]:
    """Transfer hash -> code of every drop line of a log text (the last code of a hash
    dropped twice)."""
    return {m.group(2): int(m.group(3)) for m in DROP_LINE.finditer(text)}


def intake_refused_lines(text: str) -> dict[str, int]:
    """Transfer hash -> code of every hand-over a log text says its issuing node refused."""
    return {m.group(2): int(m.group(3)) for m in INTAKE_REFUSED_LINE.finditer(text)}


def code_tally(by_hash: dict[str, int]) -> dict[str, int]:
    """Hash -> code -> {code: how many}, most frequent first (codes as text, for JSON)."""
    tally: dict[str, int] = {}
    for code in by_hash.values():
        tally[str(code)] = tally.get(str(code), 0) + 1
    return dict(sorted(tally.items(), key=lambda kv: (-kv[1], kv[0])))


def drain_done(seen: int, settled: bool, quiet: bool, handed: int | None, stored: int, dropped: int | None,
               late: bool) -> bool:
    """Whether a step's drain ends: at its deadline (`late`); else once transfers were
    seen (`seen` of them), each is settled (stored on every node, or dropped) and the
    reading is `quiet` (no new one for a while, where only stored ones are seen), and,
    when the generators' count is known, the transfers seen stored on some node
    (`stored`) and the drops (`dropped`) are at least those handed over (`handed`):
    a transfer counted as handed over and neither seen nor dropped may yet appear."""
    if late:
        return True
    if not (seen and settled and quiet):
        return False
    return handed is None or dropped is None or stored + dropped >= handed


def drain(poll, done, deadline: float, clock=time.time, sleep=time.sleep) -> bool:
    """A step's drain: poll() reads the step so far, done(late) answers whether the
    drain ends (drain_done), `late` telling whether `deadline` (clock's) has passed;
    DRAIN_POLL_S between polls. Answers whether it ended at its deadline. A poll reads
    the nodes one after another and can outlast what was left of the drain (at debug
    the first one reads the whole step's logs): a drain that ended at its deadline
    polls once more, so that what the nodes read first wrote meanwhile, a drop logged
    before the end, is read too and not taken for a loss."""
    while True:
        poll()
        late = clock() >= deadline
        if done(late):
            break
        sleep(DRAIN_POLL_S)
    if late:
        poll()
    return late


def pool_loads(text: str) -> dict[str, int]:
    """"/pub" text -> {"<pool>_active": n, "<pool>_pending": n, "g_queue...": n}."""
    out = {f"{m.group(1)}_{m.group(2)}": int(m.group(3)) for m in POOL_LINE.finditer(text)}
    out.update({m.group(1): int(m.group(2)) for m in QUEUE_LINE.finditer(text)})
    return out


class PoolSampler:
    """Samples every node's pool loads ("/pub" on its loopback) until stopped; keeps
    the largest value of each count per node."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.most: dict[str, dict[str, int]] = {n.name: {} for n in nodes}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="pool-sampler", daemon=True)
        self._thread.start()

    def _ask(self, node):
        try:
            return pool_loads(pub_text(node))
        except OSError:
            return {}

    def _run(self):
        while not self._stop.is_set():
            for node, loads in zip(self.nodes, cl.parallel(self._ask, self.nodes, workers=8)):
                most = self.most[node.name]
                for k, v in loads.items():
                    most[k] = max(most.get(k, 0), v)
            self._stop.wait(POOL_SAMPLE_S)

    def stop(self) -> dict:
        """Per pool: the largest running and queued counts seen on any node, and the
        nodes on which every thread of it was busy at a sample."""
        self._stop.set()
        self._thread.join()
        out = {}
        for pool, threads in POOL_THREADS.items():
            active = [m.get(f"{pool}_active", 0) for m in self.most.values()]
            pending = [m.get(f"{pool}_pending", 0) for m in self.most.values()]
            out[pool] = {"active_max": max(active, default=0), "pending_max": max(pending, default=0),
                         "full_on": sum(1 for a in active if a >= threads)}
        for q in ("g_queueRead", "g_queueWork", "g_queueWrite"):
            out[q] = max((m.get(q, 0) for m in self.most.values()), default=0)
        return out


class LogTail:
    """Reads a node's log from an offset on, whole lines only."""

    def __init__(self, node):
        self.node = node
        self.offset = node.log_size()

    def lines(self) -> str:
        text = self.node.log_since(self.offset)
        whole = text[:text.rfind("\n") + 1]
        # The log is the node's own UTF-8 text; a byte it could not decode shifts the
        # offset by at most a few bytes of one line.
        self.offset += len(whole.encode())
        return whole


class Ramp:
    """The steps of one run on a built chain (chain_lab.Net), their rows in
    out_dir/RESULTS_FILE.

    level: the nodes' log level; at one of LOG_ROAD_LEVELS a step is read from the
    log lines, at any other from `pushes` (a loadtest_push.BlockPushes every node
    pushes to), which at a log level is read too, for the row's "push" figures.
    verify_s: CPU seconds of one raw Ed25519 verification (None: not measured).
    perf_step: the step profiled with perf (loadtest_profile.py), if any."""

    def __init__(self, net, out_dir: Path, accounts_per_node: int, say=print, wallet=False,
                 level: str = "debug", pushes=None, verify_s: float | None = None,
                 perf_step: int | None = None):
        self.net = net
        self.wallet = wallet
        self.level = level
        # The node's level names are lower case ("OFF" reads as its fallback, warn).
        self.log_road = level in LOG_ROAD_LEVELS
        if not self.log_road and pushes is None:
            raise ValueError(f"at log level {level} a step is read from the block pushes: none given")
        self.pushes = pushes
        self.verify_s = verify_s
        self.perf_step = perf_step
        self.out = Path(out_dir)
        self.out.mkdir(parents=True, exist_ok=True)
        self.results = self.out / RESULTS_FILE
        self.results.write_text("")
        self.accounts = accounts_per_node
        self.say = say
        self.t0 = time.time()
        self.block_txs: dict[tuple[int, str], list[str]] = {}
        self.rows: list[dict] = []
        self._next_transfer = 0
        self.wallet_accounts()

    def _txs_of(self, height: int, prefix: str, reference) -> list[str] | None:
        key = (height, prefix)
        if key not in self.block_txs:
            for b in cl.blocks_of(reference, height, height):
                h = b["block"]["hash"]
                h = h[2:] if h.startswith("0x") else h
                self.block_txs[(height, h[:6])] = [t["txHash"][2:] for t in (b["tx"] or [])]
        return self.block_txs.get(key)

    def _start_generators(self, rate: float, nodes) -> tuple[list, int, int]:
        """Starts the generators of a step's plan; answers (the nodes started, pause,
        transfers per batch over all of them)."""
        pause, plan = plan_step(rate, [n.index for n in nodes], self.accounts)
        started = [n for n in nodes if n.index in plan]
        answers = cl.parallel(lambda n: generator(n, 1, plan[n.index], pause), started, workers=len(started))
        assert all(a == ROUTE_STARTED for a in answers), dict(zip([n.name for n in started], answers))
        return started, pause, sum(plan.values())

    def wallet_accounts(self, extra: dict[int, dict[str, str]] | None = None):
        """The accounts the wallet sends from, per node: its own one first, then its
        extra ones (their keys go to the signer's key table)."""
        self.accounts_of = {n.index: [self.net.node_acct[n.index]["address"]] for n in self.net.nodes}
        for i, accounts in (extra or {}).items():
            self.accounts_of[i] += list(accounts)
            self.net.keys.update(accounts)

    def _wallet_pick(self, g: int, nodes) -> tuple:
        """Transfer g of the run: built on node g mod n, from that node's account
        g div n (mod its accounts) to the same account of the next node."""
        builder, to = nodes[g % len(nodes)], nodes[(g + 1) % len(nodes)]
        own, theirs = self.accounts_of[builder.index], self.accounts_of[to.index]
        slot = g // len(nodes)
        return builder, own[slot % len(own)], theirs[slot % len(theirs)]

    def _wallet_send(self, builder, src: str, dst: str, times: dict) -> str:
        """One transfer built on `builder`, signed here, submitted there; its hash.
        A draw that picked the builder itself is built again (PACKAGER_TRIES), as
        chain_lab's client does. AssertionError on any other refusal."""
        port = self._ports[builder.index]
        params = {"fromAddr": [src], "toAddr": [{"addr": dst, "value": str(WALLET_COINS)}],
                  "isFindUtxo": False, "txInfo": ""}
        for draw in range(cl.PACKAGER_TRIES):
            r = builder.http("/GetTransaction", {"id": "1", "jsonrpc": "2.0", "params": params},
                             port=port, timeout=WALLET_HTTP_TIMEOUT_S)
            assert r.status == 200, (builder.name, "build", r.status, r.text[:300])
            built = r.json()
            res = built["result"]
            if res["code"] == 0 or "packager" not in str(res.get("message", "")).lower():
                break
            time.sleep(0.2)
        times["builds"] = draw + 1
        times["built"] = time.time()
        assert res["code"] == 0, (builder.name, "build", res.get("code"), res.get("message"))
        signed = self.net.signer.sign_reply(built, self.net.keys)
        times["signed"] = time.time()
        sent = builder.http("/SendMessage", signed, port=port, timeout=WALLET_HTTP_TIMEOUT_S)
        assert sent.status == 200, (builder.name, "submit", sent.status, sent.text[:300])
        sres = sent.json()["result"]
        assert sres["code"] == 0, (builder.name, "submit", sres.get("code"), sres.get("message"))
        return sres["txHash"][2:]

    def _offer_as_wallet(self, rate: float, seconds: float, nodes, start: float) -> tuple[dict, int, int, dict]:
        """rate x seconds transfers, evenly spread, round robin over the nodes, each
        from a node's account to the next node's, built on the sender's node over
        HTTP, signed here and submitted there, on at most WALLET_THREADS client
        threads. Answers (hash -> time the submission was answered, refused,
        transfers offered, the client's own times)."""
        count = round(rate * seconds)
        total = sum(len(self.accounts_of[n.index]) for n in nodes)
        if count < 1 or (count > total and total / rate < ACCOUNT_GAP_S):
            raise ValueError(f"{rate}/s for {seconds} s as a wallet: {count} transfers on {total} "
                             f"accounts, each needs {ACCOUNT_GAP_S} s between its transfers")
        self._ports = {n.index: int(n.config().get("http_port", labmod.HTTP_PORT)) for n in nodes}
        first = self._next_transfer
        self._next_transfer += count
        records: list[dict] = [{} for _ in range(count)]

        def send(k):
            due = start + k / rate
            time.sleep(max(0.0, due - time.time()))
            times = records[k]
            times["due"], times["began"] = due, time.time()
            builder, src, dst = self._wallet_pick(first + k, nodes)
            try:
                h = self._wallet_send(builder, src, dst, times)
            except (AssertionError, OSError, ValueError) as e:  # refused, or no answer in time
                times["refused"] = str(e)[:200]
                self.say(f"loadtest: a transfer from {builder.name} refused: {str(e)[:300]}")
                return None, time.time()
            times["answered"] = time.time()
            return h, times["answered"]
        sent = cl.parallel(send, range(count), workers=min(count, WALLET_THREADS))
        handed = {h: at for h, at in sent if h}
        return handed, count - len(handed), count, client_times(records)

    def _from_logs(self, nodes, tails, handed: dict, saved: dict, reference, dropped: dict,
                   refusals: dict) -> tuple[int, dict]:
        """Reads the new log lines: hand-overs (not in wallet mode) into `handed`,
        stores into `saved`, drops into `dropped` and the issuing nodes' refusals into
        `refusals` (hash -> code each); answers (refusals read, node -> transfer ->
        store time of the handed ones)."""
        refused = 0
        for n in nodes:
            text = tails[n.index].lines()
            for m in HANDED_LINE.finditer(text) if not self.wallet else ():
                if int(m.group(2)) == 0:
                    handed.setdefault(m.group(3), log_time(m.group(1)))
                else:
                    refused += 1
            dropped.update(drop_lines(text))
            refusals.update(intake_refused_lines(text))
            for m in SAVED_LINE.finditer(text):
                saved[n.name].setdefault((int(m.group(2)), m.group(3)), log_time(m.group(1)))
        stored: dict[str, dict[str, float]] = {}
        for name, blocks in saved.items():
            by_tx = stored.setdefault(name, {})
            for (height, prefix), at in blocks.items():
                for tx in self._txs_of(height, prefix, reference) or []:
                    if tx in handed:
                        by_tx.setdefault(tx, at)
        return refused, stored

    def _from_pushes(self, nodes, handed: dict, start: float, until: float) -> tuple[dict, dict]:
        """(handed, stored) as the pushes tell them: the wallet's own hand-overs, else
        the pushed transfers built from the step's start until `until`; their stores
        on each node."""
        if not self.wallet:
            handed = self.pushes.built_between(start, until)
        names = {n.name for n in nodes}
        return handed, {name: by_tx for name, by_tx in self.pushes.stores(handed).items() if name in names}

    def run_step(self, step: int, rate: float, seconds: float) -> dict:
        nodes = [n for n in self.net.nodes if n.running]
        # Drop and refusal lines are errors, written at every level but "off": their
        # codes are tallied at any level, their hashes matched where the hand-overs'
        # are known.
        tails = {n.index: LogTail(n) for n in nodes}
        handed: dict[str, float] = {}
        refused = 0
        saved: dict[str, dict[tuple[int, str], float]] = {n.name: {} for n in nodes}
        cpu0 = {n.name: steps.process_cpu_seconds(n.pid) for n in nodes}
        counts0 = node_counters(nodes)
        top0 = cl.top_of(nodes[0])
        sampler = PoolSampler(nodes)
        start = time.time()
        profile = None
        if step == self.perf_step:
            profile = profile_mod.StepProfile(step, self.out, start, lambda: {n.name: n.pid for n in nodes if n.running},
                                              steps.process_cpu_seconds, say=self.say)
        if self.wallet:
            handed, refused, planned, client = self._offer_as_wallet(rate, seconds, nodes, start)
            how = {"mode": "wallet", "planned": planned, "client": client}
        else:
            started, pause, batch = self._start_generators(rate, nodes)
            how = {"mode": "generators", "generators": len(started), "pause": pause,
                   "planned": batch * math.ceil(seconds / pause)}
        time.sleep(max(0.0, start + seconds - time.time()))
        if not self.wallet:
            answers = cl.parallel(lambda n: generator(n, 2), started, workers=len(started))
            assert all(a == ROUTE_STOPPED for a in answers), dict(zip([n.name for n in started], answers))
        reference = nodes[0]
        seen, new_at = -1, time.time()
        pushed = pushed_stored = None
        dropped: dict[str, int] = {}
        refusals: dict[str, int] = {}
        rises: dict = {}
        stored: dict = {}
        quiet = False

        def poll():
            nonlocal rises, pushed, pushed_stored, stored, quiet, refused, handed, seen, new_at
            # The counters first: a transfer they count as handed over was handed over
            # before the transfers are read below, so the last poll's counts and
            # transfers belong together.
            rises = steps.counter_rises(counts0, node_counters(nodes))
            if self.pushes is not None:
                # Generator threads still running hand over after the stop.
                pushed, pushed_stored = self._from_pushes(nodes, handed, start, time.time())
            if self.log_road:
                more, stored = self._from_logs(nodes, tails, handed, saved, reference, dropped, refusals)
                refused += more
                quiet = True
            else:
                for n in nodes:
                    text = tails[n.index].lines()
                    dropped.update(drop_lines(text))
                    refusals.update(intake_refused_lines(text))
                if not self.wallet:
                    handed = pushed
                stored = pushed_stored
                if len(handed) != seen:
                    seen, new_at = len(handed), time.time()
                # Only the transfers stored somewhere are seen: the drain waits for
                # more until none came for a while.
                quiet = self.wallet or time.time() - new_at >= PUSH_QUIET_S

        def done(late: bool) -> bool:
            # Refused by its issuing node: as settled as a drop, and as accounted for.
            settled = all(h in dropped or h in refusals or all(h in by_tx for by_tx in stored.values())
                          for h in handed)
            somewhere = sum(1 for h in handed if any(h in by_tx for by_tx in stored.values()))
            accounted = (None if rises.get("dropped") is None or rises.get("intake_refused") is None
                         else rises["dropped"] + rises["intake_refused"])
            return drain_done(len(handed), settled, quiet, None if self.wallet else rises.get("sent"), somewhere,
                              accounted, late)

        late = drain(poll, done, time.time() + DRAIN_S)
        how["pools"] = sampler.stop()
        cpu = {n.name: max(0.0, (steps.process_cpu_seconds(n.pid) or 0.0) - (cpu0[n.name] or 0.0)) for n in nodes}
        # The generators' own counts tell their hand-overs at every level; the wallet
        # knows its own.
        generated = None if self.wallet else {k: rises.get(k) for k in ("sent", "refused", "skipped", "intake_refused",
                                                                        "intake_parked")}
        row = steps.step_row(step, start - self.t0, seconds, handed, refused if self.wallet else None, stored, cpu,
                             rises.get("verifications"), self.verify_s, generated=generated,
                             dropped=rises.get("dropped"),
                             dropped_hashes=set(dropped) | set(refusals) if self.log_road else None)
        row.update(steps.block_figures(cl.blocks_of(reference, top0 + 1, cl.top_of(reference)), seconds))
        row.update({"rate": rate, "log_level": self.level, "drain_deadline": late, "drop_codes": code_tally(dropped),
                    "intake_refused_codes": code_tally(refusals),
                    "measured_from": "log lines" if self.log_road else "block pushes", **how})
        if self.log_road and not self.wallet:
            # The generators' result lines, beside their counts.
            row["in_logs"] = {"handed": len(handed), "refused": refused}
        if self.log_road and self.pushes is not None:
            other = steps.step_row(step, start - self.t0, seconds, pushed, refused if self.wallet else None,
                                   pushed_stored, cpu)
            row["push"] = {k: other[k] for k in ("landed", "p50", "p99", "partly_stored")}
        self.rows.append(row)
        self.say(f"loadtest: {steps.step_line(row)} (asked {rate}/s: {how}); blocks {row['blocks']}, "
                 f"{row['blocks_per_s']:.2f}/s, {steps.shown(row['txs_per_block'])} transactions each")
        if row["drop_codes"] or row["intake_refused_codes"]:
            self.say(f"loadtest: step {step}: drop codes {row['drop_codes']}, "
                     f"codes of the issuing nodes' refusals {row['intake_refused_codes']} (code: transfers)")
        if "push" in row:
            self.say(f"loadtest: step {step} from the block pushes: landed {row['push']['landed']:.1f}/s, "
                     f"p50 {steps.shown(row['push']['p50'])} s, p99 {steps.shown(row['push']['p99'])} s")
        if profile is not None:
            row["perf"] = profile.report()
        steps.append_row(self.results, row)
        return row

    def run(self, rates: list[float], seconds: float) -> list[dict]:
        for k, rate in enumerate(rates, 1):
            self.run_step(k, rate, seconds)
        return self.rows

    def draw(self, stages_node=None) -> dict:
        """Both pictures; answers what was drawn: {"throughput": rows, "stages": rows or
        the refusal text}."""
        drawn = {"throughput": plot.draw_throughput(self.results, self.out / THROUGHPUT_PNG)}
        node = stages_node or self.net.lab[STAGES_NODE]
        written = node.workdir / STAGE_SUMMARY_FILE
        # The node rewrites its summary (by rename) while it runs: the picture is drawn
        # from a copy kept with the results.
        summary = self.out / STAGE_SUMMARY_FILE
        try:
            shutil.copyfile(written, summary)
        except FileNotFoundError:
            summary.unlink(missing_ok=True)
        if not summary.exists():
            # The node writes its block stage records only while its writer runs.
            drawn["stages"] = f"not drawn: {written} does not exist"
        else:
            try:
                drawn["stages"] = plot.draw_stages(summary, self.out / STAGES_PNG)
            except (plot.EmptySeries, ValueError) as e:
                drawn["stages"] = f"not drawn: {e}"
        self.say(f"loadtest: pictures {drawn}")
        return drawn


def client_times(records: list[dict]) -> dict:
    """The wallet client's own times of a step's transfers, in seconds, p50 and p99:
    "late" from a transfer's due time to a client thread taking it, "build" its build
    request(s), "sign" the signing here, "submit" the submission request; "builds" the
    build requests a transfer took, at most."""
    def spans(a, b):
        return [r[b] - r[a] for r in records if a in r and b in r]
    out: dict = {}
    for name, (a, b) in {"late": ("due", "began"), "build": ("began", "built"),
                         "sign": ("built", "signed"), "submit": ("signed", "answered")}.items():
        values = spans(a, b)
        out[name] = [steps.percentile(values, 50), steps.percentile(values, 99)]
    out["builds"] = max((r.get("builds", 0) for r in records), default=0)
    return out


def run_short(net, out_dir: Path) -> tuple[list[dict], dict]:
    """The short mode on a built chain: SHORT_RATES for SHORT_STEP_S each, as a wallet
    over the one account every node holds (a node's generator needs two accounts: the
    builder refuses a transfer to its sender, and a running node loads no new key)."""
    ramp = Ramp(net, out_dir, 1, say=net.say, wallet=True)
    rows = ramp.run(SHORT_RATES, SHORT_STEP_S)
    return rows, ramp.draw()


def fund(net, extra: dict[int, dict[str, str]]):
    """Pays FUND_COINS to every extra account from its node's investor, at most
    FAN_OUT_MAX accounts a transfer, every node's transfer at once."""
    chunks = {i: [list(a)[k:k + FAN_OUT_MAX] for k in range(0, len(a), FAN_OUT_MAX)] for i, a in extra.items()}
    for round_ in range(max(len(c) for c in chunks.values())):
        senders = [net.lab[i] for i, c in chunks.items() if round_ < len(c)]

        def pay(n, round_=round_):
            inv = net.inv_acct[n.index]["address"]
            to = chunks[n.index][round_]
            amount = FUND_COINS * cl.COIN
            h, _ = net.submit(n, "/GetTransaction",
                              {"fromAddr": [inv], "toAddr": [{"addr": a, "value": str(FUND_COINS)} for a in to],
                               "isFindUtxo": False, "txInfo": ""},
                              "funding",
                              lambda gas, s=inv, to=to: {s: -amount * len(to) - gas, **{a: amount for a in to}})
            return h
        net.land(pay, f"funding round {round_ + 1}", senders=senders)


def relevel(net, level: str):
    """Restarts every node with its log level at `level`, its chain kept: the seeds
    first, then the others (the callback node again with its stage records). Waited
    for by their ports and HTTP alone, as the level may write no log at all: every
    node's map holds the others again; then, since no line tells a node-list
    agreement pass, AGREEMENT_S and a margin after that (a pass runs every
    AGREEMENT_S from a node's start, so one has counted every node by then); then
    the chain is let settle."""
    t0 = time.monotonic()
    nodes = net.nodes
    top = cl.top_of(nodes[0])
    stopped = cl.parallel(lambda n: n.stop(timeout=RESTART_STOP_S), nodes, workers=len(nodes))
    assert all(s == 0 for s in stopped), dict(zip([n.name for n in nodes], stopped))
    for n in nodes:
        n.update_config({"log": {"level": level}})
    seeds = nodes[:2]
    for n in seeds:
        n.start()
    net.each("seeds listening", lambda n: wait_listening(n, cl.START_S), seeds)
    for n in nodes[2:]:
        n.start(cl.STAGE_ARGS if net.probes and n.index == cl.CALLBACK_NODE else ())
    net.each("nodes listening", lambda n: wait_listening(n, cl.START_S), nodes[2:])
    if net.probes:
        net.lab[cl.CALLBACK_NODE].send(cl.STAGE_MENU_WORDS)
    addrs = {n.index: "0x" + net.node_acct[n.index]["address"] for n in nodes}

    def knows_all(n) -> bool:
        try:
            peers = cl.result(n, "/GetPeerList").get("peers") or []
        except (AssertionError, OSError, ValueError, http.client.HTTPException):  # its HTTP server not up yet
            return False
        known = {p.get("addr") for p in peers}
        return all(a in known for i, a in addrs.items() if i != n.index)
    net.wait_every(f"restarted nodes whose map holds the {len(nodes) - 1} others", knows_all, cl.REGISTER_S)
    time.sleep(cl.AGREEMENT_S + AGREEMENT_MARGIN_S)
    net.settle()
    now = cl.top_of(nodes[0])
    assert now >= top, f"restarted at {level}: the chain went from {top} back to {now}"
    net.say(f"every node restarted at log level {level} in {time.monotonic() - t0:.1f} s, chain at {now}")


def run_lab(level: str | None, out: Path, rates: list[float], seconds: float, short: bool, wallet: bool,
            verify: dict, perf_step: int | None) -> tuple[list[dict], int]:
    """One lab from its bootstrap to its nodes' stop, the ramp at `level` (None: the
    node's configuration default); answers (its rows, 0 when every node stopped
    with status 0, else 1)."""
    import zor_sign
    lab = labmod.Lab(cl.N_NODES, node_cpus=cl.NODE_CPUS or None)
    try:
        net = cl.Net(lab, zor_sign)
        level = level or str((lab.default_config or {}).get("log", {}).get("level", "OFF"))
        # Every node pushes its blocks to one receiver; it keeps what a step needs.
        pushes = push_mod.BlockPushes({n.ip: n.name for n in net.nodes})
        labmod.HttpReceiver(lab.hub, push_mod.PUSH_PORT, handler=pushes.take)
        for n in net.nodes:
            n.update_config(push_mod.push_config(labmod.HUB_IP))
        per_node = 1
        extra: dict[int, dict[str, str]] = {}
        if not short:
            per_node = max(1, accounts_for(max(rates), cl.N_NODES))
            # Deriving addresses in Python is slow: one process per node.
            with multiprocessing.Pool() as pool:
                drawn = pool.starmap(accounts_mod.extra_seeds,
                                     [(n.index, per_node - 1, net.node_acct[n.index]["address"]) for n in net.nodes])
            for n, accounts in zip(net.nodes, drawn):
                extra[n.index] = accounts
                accounts_mod.write_key_files(n.workdir, accounts)
            net.say(f"{per_node - 1} extra accounts written for each node")
        net.build()
        if extra and per_node > 1:
            t = time.monotonic()
            fund(net, extra)
            net.say(f"{sum(len(a) for a in extra.values())} extra accounts funded in {time.monotonic() - t:.1f} s")
        # The bootstrap and the funding read log lines: they ran at the lab's level.
        if level != "debug":
            relevel(net, level)
        ramp = Ramp(net, out, per_node, say=net.say, wallet=short or wallet, level=level, pushes=pushes,
                    verify_s=verify["verify_s"], perf_step=perf_step)
        ramp.wallet_accounts(extra)
        ramp.run(rates, seconds)
        ramp.draw()
        if any(pushes.ignored.values()):
            net.say(f"requests to the block receiver not taken as pushes: {pushes.ignored}")
        print(f"loadtest: rows in {ramp.results}", flush=True)
        stopped = cl.parallel(lambda n: n.stop(), [n for n in net.nodes if n.running], workers=cl.N_NODES)
        return ramp.rows, 0 if all(s == 0 for s in stopped) else 1
    except BaseException:
        lab.keep_logs("loadtest")
        raise
    finally:
        lab.close()


def say_verify_cost(verify: dict):
    if verify["verify_s"] is None:
        print(f"loadtest: no raw Ed25519 verification cost: {verify['source']}; "
              "the Ed25519 CPU figures stay undefined", flush=True)
    else:
        print(f"loadtest: one raw Ed25519 verification: {verify['verify_s'] * 1e6:.1f} us of CPU "
              f"({verify['sig_per_s']:.0f}/s; {verify['source']})", flush=True)


def main(argv: list[str]) -> int:
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--rates", type=float, nargs="+", default=RAMP, help="offered transfers per second, per step")
    args.add_argument("--step-seconds", type=float, default=STEP_S)
    args.add_argument("--short", action="store_true", help="two low steps as a wallet over the nodes' own accounts")
    args.add_argument("--wallet", action="store_true",
                      help="offer the ramp as a wallet (build over HTTP, sign here, submit round robin) "
                           "instead of through the nodes' generators")
    args.add_argument("--log-level", type=str.lower, choices=LOG_LEVELS, default=None,
                      help="the nodes' log level during the ramp (default: the node's configuration default "
                           "\"OFF\", which it reads as warn; \"off\" writes nothing; debug as the lab's scenarios run)")
    args.add_argument("--both-levels", action="store_true",
                      help="the ramp at the default level, then on a new lab at debug; results in OUT/default "
                           "and OUT/debug, each step's two rows printed side by side")
    args.add_argument("--perf-step", type=int, default=None, metavar="K",
                      help="profile step K with perf (the whole machine, then its busiest node)")
    args.add_argument("--out", type=Path, default=Path("loadtest-out"))
    opts = args.parse_args(argv)
    if opts.both_levels and opts.log_level:
        args.error("--both-levels runs the default level and debug: no --log-level with it")
    rates, seconds = (SHORT_RATES, SHORT_STEP_S) if opts.short else (opts.rates, opts.step_seconds)
    if opts.perf_step is not None and not 1 <= opts.perf_step <= len(rates):
        args.error(f"--perf-step {opts.perf_step}: the ramp has steps 1 to {len(rates)}")
    reason = labmod.lab_unavailable_reason() or cl.skip_reason()
    if reason:
        print(f"loadtest: {reason}", file=sys.stderr)
        return 2
    if opts.perf_step is not None and profile_mod.perf() is None:
        print("loadtest: perf is not installed (Debian package linux-perf): no profile of step "
              f"{opts.perf_step}", flush=True)
    # Measured before any lab runs, on the machine as idle as it gets.
    verify = raw_verify_cost()
    say_verify_cost(verify)
    runs = [(None, opts.out / "default"), ("debug", opts.out / "debug")] if opts.both_levels else \
        [(opts.log_level, opts.out)]
    results: dict[str, list[dict]] = {}
    status = 0
    for level, out in runs:
        rows, stopped = run_lab(level, out, rates, seconds, opts.short, opts.wallet, verify, opts.perf_step)
        name = rows[0]["log_level"] if rows else out.name
        results[name if name not in results else out.name] = rows
        status = status or stopped
    if opts.both_levels:
        print("loadtest: the two levels side by side:")
        for line in steps.side_by_side(results):
            print(f"loadtest: {line}")
    for level, rows in results.items():
        print(f"loadtest: at log level {level}, {steps.best_line(rows)}")
    for level, rows in results.items():
        print(f"loadtest: at log level {level}, {steps.lost_line(rows)}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
