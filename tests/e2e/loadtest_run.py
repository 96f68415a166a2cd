"""The throughput benchmark of the 30-node lab chain (scripts/loadtest).

It bootstraps the chain with the chain scenario's code (chain_lab.Net), gives every
node extra accounts (key files written before the node starts) and funds them from
the node's investor with fan-out transfers, then raises the offered rate step by
step through the nodes' own transfer generators ("/AutomaticTx", called on each
node's loopback inside its network namespace: the route serves loopback and its
allow-list only). Per step it writes the figures of loadtest_steps.py as one JSON
line and prints them; at the end it draws the two pictures of loadtest_plot.py.

Hand-over times are the generators' result lines ("Transaction result,ret:R
txHash:H") in each issuing node's log; store times are each node's "save block
ret:0:<height>:<hash prefix>" lines, and the transfers of a block come from the
chain's block listing. Both log clocks are the machine's, as the script's is.

The generator's ring of a node's accounts sends from each account in turn, so an
account sends again after accounts x pause / txNum seconds; a step's plan keeps
that at least ACCOUNT_GAP_S, past the node's 30 s hold of a pending transfer's
address, so no account ever has two transfers pending.

Wallet mode ("--wallet"): the same ramp offered by the script as a wallet instead: each
transfer built on a node over HTTP, signed with zor_sign.py and submitted there, round
robin over the nodes and every node's accounts, on WALLET_THREADS client threads;
hand-over times are the submissions' answers, and a step's row adds the client's own
times (late start, build, sign, submit). Short mode (run_short, the lab test's, on a
chain already built): two low steps as a wallet over the accounts the nodes already
hold. Every step's row also gives each worker pool's largest load seen on any node
("/pub", sampled on each node's loopback) and on how many nodes it was full.
"""

from __future__ import annotations

import argparse
import http.client
import math
import multiprocessing
import re
import shutil
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import chain_lab as cl
import lab as labmod
import loadtest_accounts as accounts_mod
import loadtest_plot as plot
import loadtest_steps as steps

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

LOG_TIME = r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]"
HANDED_LINE = re.compile(LOG_TIME + r".*?Transaction result,ret:(-?\d+)  txHash:([0-9a-f]{64})", re.M)
SAVED_LINE = re.compile(LOG_TIME + r".*?save block ret:0:(\d+):([0-9a-f]{6})\s*$", re.M)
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
        port = int(node.config().get("http_port", labmod.HTTP_PORT))

        def ask():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ROUTE_TIMEOUT_S)
            try:
                conn.request("GET", "/pub")
                return conn.getresponse().read().decode(errors="replace")
            finally:
                conn.close()
        try:
            return pool_loads(labmod.in_netns(node.netns_path, ask))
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
    out_dir/RESULTS_FILE."""

    def __init__(self, net, out_dir: Path, accounts_per_node: int, say=print, wallet=False):
        self.net = net
        self.wallet = wallet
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

    def run_step(self, step: int, rate: float, seconds: float) -> dict:
        nodes = [n for n in self.net.nodes if n.running]
        tails = {n.index: LogTail(n) for n in nodes}
        handed: dict[str, float] = {}
        refused = 0
        saved: dict[str, dict[tuple[int, str], float]] = {n.name: {} for n in nodes}
        cpu0 = {n.name: steps.process_cpu_seconds(n.pid) for n in nodes}
        sampler = PoolSampler(nodes)
        start = time.time()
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
        deadline = time.time() + DRAIN_S
        while True:
            for n in nodes:
                text = tails[n.index].lines()
                for m in HANDED_LINE.finditer(text) if not self.wallet else ():
                    if int(m.group(2)) == 0:
                        handed.setdefault(m.group(3), log_time(m.group(1)))
                    else:
                        refused += 1
                for m in SAVED_LINE.finditer(text):
                    saved[n.name].setdefault((int(m.group(2)), m.group(3)), log_time(m.group(1)))
            stored: dict[str, dict[str, float]] = {}
            for name, blocks in saved.items():
                by_tx = stored.setdefault(name, {})
                for (height, prefix), at in blocks.items():
                    for tx in self._txs_of(height, prefix, reference) or []:
                        if tx in handed:
                            by_tx.setdefault(tx, at)
            landed = all(all(h in by_tx for by_tx in stored.values()) for h in handed)
            if (handed and landed) or time.time() >= deadline:
                break
            time.sleep(DRAIN_POLL_S)
        how["pools"] = sampler.stop()
        cpu = {n.name: max(0.0, (steps.process_cpu_seconds(n.pid) or 0.0) - (cpu0[n.name] or 0.0)) for n in nodes}
        row = steps.step_row(step, start - self.t0, seconds, handed, refused, stored, cpu)
        row.update({"rate": rate, **how})
        steps.append_row(self.results, row)
        self.rows.append(row)
        self.say(f"loadtest: {steps.step_line(row)} (asked {rate}/s: {how})")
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


def main(argv: list[str]) -> int:
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--rates", type=float, nargs="+", default=RAMP, help="offered transfers per second, per step")
    args.add_argument("--step-seconds", type=float, default=STEP_S)
    args.add_argument("--short", action="store_true", help="two low steps as a wallet over the nodes' own accounts")
    args.add_argument("--wallet", action="store_true",
                      help="offer the ramp as a wallet (build over HTTP, sign here, submit round robin) "
                           "instead of through the nodes' generators")
    args.add_argument("--out", type=Path, default=Path("loadtest-out"))
    opts = args.parse_args(argv)
    import zor_sign
    rates, seconds = (SHORT_RATES, SHORT_STEP_S) if opts.short else (opts.rates, opts.step_seconds)
    reason = labmod.lab_unavailable_reason() or cl.skip_reason()
    if reason:
        print(f"loadtest: {reason}", file=sys.stderr)
        return 2
    lab = labmod.Lab(cl.N_NODES, node_cpus=cl.NODE_CPUS or None)
    try:
        net = cl.Net(lab, zor_sign)
        per_node = 1
        extra: dict[int, dict[str, str]] = {}
        if not opts.short:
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
        ramp = Ramp(net, opts.out, per_node, say=net.say, wallet=opts.short or opts.wallet)
        ramp.wallet_accounts(extra)
        ramp.run(rates, seconds)
        ramp.draw()
        print(f"loadtest: rows in {ramp.results}")
        stopped = cl.parallel(lambda n: n.stop(), [n for n in net.nodes if n.running], workers=cl.N_NODES)
        return 0 if all(s == 0 for s in stopped) else 1
    except BaseException:
        lab.keep_logs("loadtest")
        raise
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
