"""The shared 30-node chain of the lab scenarios (the session fixture `chain` of
conftest.py builds it once per run; tests/e2e/test_chain.py and later scenarios use it).

Every node runs with its development node account; nodes 198.18.0.1 and .2 are the
seeds of the built-in configuration. Once every node knows the others and its first
node-list agreement pass is over, each node's stake of 20,000 coins is built over HTTP
on that node, signed by tests/e2e/zor_sign.py and submitted, all 30 at once as clients
would send them; then investor i invests 500,000 coins in node i, again all 30 at once;
then a few stakes of accounts that run no node raise the chain past the qualification
margin. The chain is handed over with every stake and investment stored on every node
and counted in every signer draw.

A transaction the node answered with code 0 either lands, or the issuing node reports
its drop: a log line "transaction dropped: hash H code C" and "/GetTxInfo" answering
the hash with code -6 and that line. A reported drop is built again once. What is re-sent
without such a report is counted and fails the scenarios (DROPS_REPORTED;
ZOR_CHAIN_DROPS_REPORTED=0 only counts it).
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import subprocess
import time
from pathlib import Path

import lab as labmod
from lab import HttpReceiver, SntpServer
from test_network import wait_listening

N_NODES = 30
COIN = 100_000_000
STAKE_COINS = 20_000
INVEST_COINS = 500_000
SIGNATURES = 7
# A stake or investment counts for a signer draw at height h once its block lies more
# than this below h (the node's qualification margin); the bootstrap raises the chain
# past it with stakes of development accounts that run no lab node (stakes may be
# signed by unqualified nodes on a young chain), so that the first ordinary transfers
# meet every node qualified.
QUALIFICATION_MARGIN = 2
# From this many qualified candidates on, a transaction's signers are drawn among the
# qualified nodes only.
QUALIFIED_RING = 25
# The node's own timers: node-list agreement every 100 s after start; the pool builds
# every 3 s; a block has 10 s to gather its signatures.
AGREEMENT_S = 100
# Deadlines of the scenario's steps (every wait has one).
START_S = 90
REGISTER_S = 120
LANDED_S = 120
RESTART_S = 90
SAME_TOP_S = 60
# At most this long a settle waits for every node's map to show every peer at the top.
SETTLE_PEERS_S = 30
# A batch of transactions in which nothing landed and nothing was reported dropped for
# this long holds the rest lost (longer than the node's 30 s hold of a dropped
# transaction's inputs, so a drop the node reports late is still seen).
QUIET_S = 45
# The node whose "http_callback" names the receiver; the node stopped with SIGTERM and
# restarted. Neither a seed.
CALLBACK_NODE = 3
TERM_NODE = 4
# The callback node also keeps its block stage records ("-p") and, through the advanced
# console's test menu ("-a": Ca, Test, "Benchmark automatic write"), writes them to its
# "benchmark2.json" every STAGE_WRITE_S seconds; the load test draws them.
STAGE_ARGS = ("-p", "-a")
STAGE_WRITE_S = 10
STAGE_MENU_WORDS = f"1\n11\n19\n{STAGE_WRITE_S}\n"
# Below this many processors for the nodes the run skips (the node itself asks for 8
# online processors, which the lab's file shows it). Confined to 2
# (ZOR_LAB_NODE_CPUS=0-1), 30 nodes registered in 22 s, passed their first agreement
# after 117 s, and the whole run took 8 minutes, as on 8.
MIN_CORES = int(os.environ.get("ZOR_CHAIN_MIN_CORES", "2"))
# ZOR_CHAIN=0 leaves the chain scenarios out of a run.
CHAIN_SKIPPED = os.environ.get("ZOR_CHAIN") == "0"
# A transaction re-sent without the node having reported its drop fails the scenarios
# (the node reports its drops by log line and "/GetTxInfo"); with
# ZOR_CHAIN_DROPS_REPORTED=0 such re-sends are counted and printed only.
DROPS_REPORTED = os.environ.get("ZOR_CHAIN_DROPS_REPORTED", "1") != "0"
RECEIVER_PORT = 8899
RECEIVER_PATH = "/lab/block"
# Builds of one transaction before a draw that keeps picking the builder counts as failed.
PACKAGER_TRIES = 8
# Re-sends of one transaction, at most, before the scenario gives up on it.
DROP_RESENDS = 3
# A node keeps the inputs of a transaction it built pending for this long, unless a
# block holding the transaction is saved first or the node dropped it.
PENDING_SPEND_S = 30
# Optional: run the node processes on these processors only (a measurement aid,
# e.g. ZOR_LAB_NODE_CPUS=0-1; a cpuset of the lab).
NODE_CPUS = os.environ.get("ZOR_LAB_NODE_CPUS", "")

# The issuing node's drop of a transaction it answered with code 0, and its own retry
# of a failed signer designation.
DROP_LINE = re.compile(r"transaction dropped: hash ([0-9a-f]{64}) code (-?\d+)")
RETRY_LINE = re.compile(r"transaction designation retried: hash ([0-9a-f]{64}) attempt (\d+) code (-?\d+)")
# "/GetTxInfo" of a hash its node dropped: this code, the drop line as its message.
TX_INFO_DROPPED = -6
# What a node without that report logs when it drops a transaction at signer choice
# ("ret" -101, -102, -104 or -107: not kept for a retry). Counted, not taken as a report.
UNREPORTED_DROP_LINE = re.compile(r"UpdateTxMsg failed txHash:([0-9a-f]{64}), ret:(-10[1247])\b")


def cores_for_nodes() -> int:
    if NODE_CPUS:
        return len(labmod.cpu_list(NODE_CPUS))
    return len(os.sched_getaffinity(0))


def skip_reason() -> str | None:
    if CHAIN_SKIPPED:
        return "ZOR_CHAIN=0 leaves the 30-node run out"
    if cores_for_nodes() < MIN_CORES:
        return f"the nodes have {cores_for_nodes()} processors: below {MIN_CORES}, 30 nodes are not measured"
    return None


# ----------------------------------------------------------------------------- helpers

def api(node, path, params=None, timeout=20):
    """A JSON request to a node's HTTP API; answers the reply document."""
    body = {"id": "1", "jsonrpc": "2.0", "params": params or {}}
    r = node.http(path, body, timeout=timeout)
    assert r.status == 200, (node.name, path, r.status, r.text[:500])
    return r.json()


def result(node, path, params=None, timeout=20):
    return api(node, path, params, timeout)["result"]


def top_of(node) -> int:
    return int(result(node, "/GetBlockNumber")["top"])


def blocks_of(node, begin: int, end: int) -> list[dict]:
    out = []
    for start in range(begin, end + 1, 50):
        stop = min(end, start + 49)
        res = result(node, "/GetBlockByHeight",
                     {"beginHeight": str(start), "endHeight": str(stop)}, timeout=60)
        assert res["code"] == 0, (node.name, res)
        out += res["blocks"]
    return out


def balance_of(node, addr: str) -> int:
    res = result(node, "/GetBalance", {"addr": "0x" + addr})
    assert res["code"] == 0, (node.name, addr, res)
    return int(res["balance"])


def parallel(fn, items, workers=16):
    items = list(items)
    with concurrent.futures.ThreadPoolExecutor(max(1, min(workers, len(items)))) as pool:
        return list(pool.map(fn, items))


def by_height(blocks: list[dict]) -> dict[int, list[dict]]:
    """Block views grouped by height, each group in the order of the block hashes (a
    height may hold several blocks: every issuing node builds its own)."""
    out: dict[int, list[dict]] = {}
    for b in blocks:
        out.setdefault(b["block"]["height"], []).append(b)
    return {h: sorted(g, key=lambda b: b["block"]["hash"]) for h, g in sorted(out.items())}


def landed_hashes(blocks: list[dict]) -> set[str]:
    return {tx["txHash"][2:] for b in blocks for tx in (b["tx"] or [])}


def store_dump_binary() -> Path:
    """The test program that prints a store's blocks (tests/feeder/store_dump.cpp)."""
    return labmod.zor_binary().parent.parent / "tests" / "zor_store_dump"


def stored_blocks(node) -> dict[str, dict]:
    """Every block the node's store holds, read from the store's bytes (read-only, the
    node may run): hash as keyed -> zor_sign.read_block of the stored bytes."""
    import zor_sign
    binary = store_dump_binary()
    assert binary.is_file(), f"{binary} is not built (target zor_store_dump)"
    out = subprocess.run([str(binary), str(node.workdir / "data.db")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, (node.name, out.stderr[-2000:])
    blocks = {}
    for line in out.stdout.splitlines():
        key, _, hex_raw = line.partition(" ")
        blocks[key] = zor_sign.read_block(bytes.fromhex(hex_raw))
    return blocks


def check_store(name: str, blocks: dict[str, dict]) -> dict[int, list[str]]:
    """Every stored block carries the hash and merkle root its bytes give, follows a
    stored block, and (after the genesis block) has 7 signatures of 7 distinct
    signers. Answers the block hashes by height, each height's in ascending order."""
    out: dict[int, list[str]] = {}
    for key, b in blocks.items():
        assert b["computed"] == key == b["hash"], (name, b["height"], key, b["computed"])
        assert b["computed_merkle"] == b["merkleroot"], (name, b["height"], key)
        if b["height"] > 0:
            assert b["prevhash"] in blocks, (name, b["height"], key, "follows no stored block")
            assert len(b["signers"]) == SIGNATURES and len(set(b["signers"])) == SIGNATURES, \
                (name, b["height"], key, len(b["signers"]))
        out.setdefault(b["height"], []).append(key)
    return {h: sorted(g) for h, g in sorted(out.items())}


def check_signatures(stored: list[dict]):
    """Every block after the genesis one: exactly 7 signatures of 7 distinct signers."""
    for b in stored[1:]:
        signs = b["block"].get("blocksign", [])
        assert len(signs) == SIGNATURES and len({s["signaddr"] for s in signs}) == SIGNATURES, b["block"]


def check_pushed(lab, receiver, stored: list[dict], reference: dict[int, list[dict]]):
    """The push: every stored block once, on the "addblock" path, as JSON, in the order
    the node stored them: a block only after the block it follows. (A height holds
    several blocks, and one that arrives late is stored after blocks of the next
    height, so the heights alone need not rise.)"""
    def pushed():
        return [r for r in receiver.received() if r[1] == RECEIVER_PATH + "/addblock"]
    lab.wait_until(lambda: len(pushed()) >= len(stored) - 1, 30, "every block pushed to the receiver")
    assert all(h.get("content-type") == "application/json" for _, _, h, _ in pushed())
    views = [json.loads(body) for _, _, _, body in pushed()]
    before = {b["block"]["hash"] for b in reference[0]}
    for v in views:
        assert v["block"]["prevhash"] in before, (v["block"]["height"], v["block"]["hash"])
        assert v["block"]["hash"] not in before, v["block"]["hash"]
        before.add(v["block"]["hash"])
    assert by_height(views) == {h: g for h, g in reference.items() if h > 0}


class Chain:
    """What the test sent: per transaction hash its effect on each account's balance."""

    def __init__(self, initial: dict[str, int]):
        self.initial = dict(initial)
        self.effects: dict[str, dict[str, int]] = {}
        self.kind: dict[str, str] = {}

    def add(self, tx_hash: str, kind: str, effect: dict[str, int]):
        self.effects[tx_hash] = effect
        self.kind[tx_hash] = kind

    def drop(self, tx_hash: str):
        """A transaction its issuing node refused after answering it: never stored."""
        self.effects.pop(tx_hash, None)
        self.kind.pop(tx_hash, None)

    def expected(self, landed: set[str]) -> dict[str, int]:
        out = dict(self.initial)
        for h in landed:
            for addr, delta in self.effects.get(h, {}).items():
                out[addr] = out.get(addr, 0) + delta
        return out


class Batch:
    """The counts of one batch of transactions sent together."""

    def __init__(self, what: str, sent: int):
        self.what = what
        self.sent = sent
        self.landed_first = 0   # landed as first sent
        self.retried = 0        # designation retries the issuing nodes logged for them
        self.reported = 0       # drops the issuing node reported (hash and code)
        self.resent_reported = 0
        self.unreported: list[tuple[str, str]] = []   # (hash, why) re-sent without a report
        self.seconds = 0.0

    def line(self) -> str:
        return (f"{self.what}: {self.sent} sent at once, {self.landed_first} landed as sent in "
                f"{self.seconds:.1f} s; the nodes retried {self.retried} designations themselves "
                f"and reported {self.reported} drops; re-sent {self.resent_reported} after a "
                f"report, {len(self.unreported)} without one")


class Net:
    """The 30 nodes of one lab with their accounts, logs, the test's receiver, what the
    test sent and the counts of its batches.

    probes=False leaves out what only the scenarios measure: the block receiver and
    the callback node's stage records. progress(what, done, total), when given, is
    told how far each wait of the bootstrap is, on every poll (scripts/devnet prints
    it)."""

    def __init__(self, lab, signer, probes: bool = True, progress=None):
        accounts = labmod.dev_accounts()
        self.lab = lab
        self.signer = signer
        self.probes = probes
        self.progress = progress or (lambda what, done, total: None)
        self.keys = signer.load_dev_keys()
        self.nodes = list(lab)
        self.node_acct = {n.index: accounts["nodes"][n.index - 1] for n in self.nodes}
        self.inv_acct = {n.index: accounts["investors"][n.index - 1] for n in self.nodes}
        SntpServer(lab.hub)
        self.receiver = HttpReceiver(lab.hub, RECEIVER_PORT) if probes else None
        self.chain: Chain | None = None
        self.issuer: dict[str, int] = {}          # every accepted hash -> issuing node
        self.batches: list[Batch] = []
        self.report: list[str] = []               # the lines the run prints
        self.done: set[str] = set()               # the scenario steps completed
        self.marks: dict[str, dict[int, int]] = {}
        self.margin_stakes = 0                    # stakes of accounts that run no lab node
        for n in self.nodes:
            n.update_config({
                "log": {"level": "debug", "console": False},
                "info": {"name": f"lab{n.index}"},
                "rpc": True,
                "http_callback": ({"ip": labmod.HUB_IP, "port": RECEIVER_PORT, "path": RECEIVER_PATH}
                                  if probes and n.index == CALLBACK_NODE else {"ip": "", "port": 0, "path": ""}),
            })

    def say(self, text: str):
        line = f"chain: {text}"
        self.report.append(line)
        print(line, flush=True)

    def require(self, *steps: str):
        missing = [s for s in steps if s not in self.done]
        assert not missing, f"the chain scenario's earlier steps did not complete: {missing}"

    def log_marks(self, on=None) -> dict[int, int]:
        return {n.index: n.log_size() for n in (on or self.nodes)}

    def wait_log(self, n, regex, timeout, since=0, what=None):
        pattern = re.compile(regex, re.M)
        return self.lab.wait_until(lambda: pattern.search(n.log_since(since)),
                                   timeout, what or f"{n.name}: {regex!r} in its log")

    def wait_every(self, what: str, pred, timeout: float, on=None, step: float = 1.0):
        """Waits until pred(n) holds for every node of `on` (once true, taken as
        staying true), telling progress how many it holds for."""
        on = on or self.nodes
        done: set[int] = set()

        def every():
            done.update(n.index for n in on if n.index not in done and pred(n))
            self.progress(what, len(done), len(on))
            return len(done) == len(on)
        self.lab.wait_until(every, timeout, what, step=step)

    def each(self, what: str, wait, on=None):
        """wait(n) for each node of `on` in turn, telling progress how many are done."""
        on = on or self.nodes
        for i, n in enumerate(on):
            self.progress(what, i, len(on))
            wait(n)
        self.progress(what, len(on), len(on))

    def knows_all(self, n) -> bool:
        text = n.log()
        return all(f"addr(0x{self.node_acct[o.index]['address']})" in text
                   for o in self.nodes if o is not n)

    # -- the network's state

    def bootstrap(self) -> tuple[float, float]:
        """Starts the seeds, then all other nodes at once; waits until every node map
        holds the 29 others and every node's first agreement pass counted them.
        Answers (seconds to registration, seconds to the agreement)."""
        t0 = time.monotonic()
        seeds = self.nodes[:2]
        others = len(self.nodes) - 1
        for n in seeds:
            n.start()
        self.each("seeds listening", lambda n: wait_listening(n, START_S), seeds)
        for n in self.nodes[2:]:
            n.start(STAGE_ARGS if self.probes and n.index == CALLBACK_NODE else ())
        self.each("nodes started (startup line logged)",
                  lambda n: n.wait_for(r"\*\*\* Program startup \*\*\* ", START_S))
        if self.probes:
            self.lab[CALLBACK_NODE].send(STAGE_MENU_WORDS)
        started_at = time.monotonic()
        self.wait_every(f"nodes whose map holds the {others} others", self.knows_all, REGISTER_S)
        registered_s = time.monotonic() - t0
        self.each(f"nodes whose first agreement pass counted the {others} others",
                  lambda n: self.wait_log(n, rf"split of {others} counted addresses begins",
                                          max(5, started_at + AGREEMENT_S + 60 - time.monotonic())))
        return registered_s, time.monotonic() - t0

    def agreement_pass(self, on, since: dict[int, int] | None = None):
        """Waits for a node-list agreement pass of every node of `on` after the log
        offsets `since` (default: from now on)."""
        since = since or self.log_marks(on)
        for n in on:
            self.wait_log(n, r"split of \d+ counted addresses begins", AGREEMENT_S + 30,
                          since=since.get(n.index, 0))

    def settle(self, on=None):
        """Waits until every node of `on` is at one top, then (for at most
        SETTLE_PEERS_S) until every one's map shows the others of `on` at that top.
        The second wait only lowers the drops at signer choice: a map entry a lost
        height notice leaves behind stays behind until the next block, so it is said,
        not failed."""
        on = on or self.nodes
        self.lab.wait_until(lambda: len({top_of(n) for n in on}) == 1, SAME_TOP_S,
                            "every node at the same top", step=1.0)
        settled = top_of(on[0])
        addrs = {"0x" + self.node_acct[n.index]["address"] for n in on}
        behind: list[str] = []

        def peers_at_top():
            behind.clear()
            for n in on:
                res = result(n, "/GetPeerList")
                peers = [p for p in res.get("peers") or [] if p.get("addr") in addrs]
                if len(peers) != len(on) - 1:
                    behind.append(f"{n.name} shows {len(peers)} of the {len(on) - 1} others "
                                  f"(its map holds {res.get('size')})")
                behind.extend(f"{n.name} sees {p['addr']} at {p['height']}" for p in peers
                              if int(p["height"]) < settled)
            return not behind
        if not labmod._wait_until(peers_at_top, SETTLE_PEERS_S, 0.5):
            self.say(f"at height {settled} not every map shows every peer there after "
                     f"{SETTLE_PEERS_S} s: {behind[:5]}")

    def landed_on(self, h, on) -> bool:
        return all(result(n, "/GetTransactionByHash", {"txHash": h}).get("code") == 0 for n in on)

    # -- transactions

    def submit(self, n, build_path, params, kind, effect_of):
        """Builds on node n, signs with the development keys, submits to n; records
        the transaction's effect on the balances and answers (hash, issuing node)."""
        # A VRF draw that picks the building node itself is refused ("Find packager
        # failed"); a client builds again, at a new time, so with a new draw. The
        # inputs of a transaction dropped at signer choice stay pending for a while
        # ("utxo is using!") unless the drop released them; a client sending it
        # again builds again until they are free.
        draws = 0
        free_by = time.monotonic() + PENDING_SPEND_S + 15
        while True:
            built = api(n, build_path, params)
            res = built["result"]
            message = str(res.get("message", "")).lower()
            if res["code"] != 0 and "packager" in message and draws < PACKAGER_TRIES - 1:
                draws += 1
                time.sleep(0.2)
            elif res["code"] != 0 and "utxo is using" in message and time.monotonic() < free_by:
                time.sleep(1.0)
            else:
                break
        assert res["code"] == 0, (n.name, build_path, params, res)
        signed = self.signer.sign_reply(built, self.keys)
        sent = n.http("/SendMessage", signed, timeout=20)
        assert sent.status == 200, (n.name, kind, sent.status, sent.text[:500])
        sres = sent.json()["result"]
        assert sres["code"] == 0, (n.name, kind, sres)
        tx_hash = sres["txHash"][2:]
        identity = json.loads(res["txJson"]).get("identity", "")
        # The node named by the transaction's identity issues it (the building node
        # only forwards it there), so that node reports its drop.
        self.issuer[tx_hash] = self.node_of_address(identity, n.index)
        self.chain.add(tx_hash, kind, effect_of(int(res["gas"])))
        return tx_hash, identity

    def node_of_address(self, addr: str, default: int) -> int:
        """The index of the lab node whose account is addr ("0x" or not), else default."""
        bare = addr[2:] if addr.lower().startswith("0x") else addr
        return next((i for i, a in self.node_acct.items() if a["address"].lower() == bare.lower()), default)

    def logged_drops(self, marks: dict[int, int], on) -> dict[str, int]:
        """hash -> code of every drop the nodes of `on` logged since `marks`."""
        return {m.group(1): int(m.group(2)) for n in on
                for m in DROP_LINE.finditer(n.log_since(marks.get(n.index, 0)))}

    def reported_drop(self, h: str, logged: dict[str, int]) -> int | None:
        """The code of the drop of `h` its issuing node reported (a logged drop line,
        else its "/GetTxInfo" answer); None when it reported none."""
        if h in logged:
            return logged[h]
        issuer = self.lab[self.issuer[h]]
        if not issuer.running:
            return None
        res = result(issuer, "/GetTxInfo", {"txhash": h})
        m = DROP_LINE.fullmatch(str(res.get("message", "")))
        if res.get("code") == TX_INFO_DROPPED and m and m.group(1) == h:
            return int(m.group(2))
        return None

    def landed_on_all(self, hashes, n) -> bool:
        return all(result(n, "/GetTransactionByHash", {"txHash": h}).get("code") == 0 for h in hashes)

    def unreported_drop_logged(self, h: str, marks: dict[int, int], on) -> bool:
        """A node logged a failure of h at signer choice that it did not retry: the pool
        logs its own retry of a short draw right after the failure line, so only a
        failure beyond the retries counts."""
        failures = retries = 0
        for n in on:
            text = n.log_since(marks.get(n.index, 0))
            failures += sum(1 for m in UNREPORTED_DROP_LINE.finditer(text) if m.group(1) == h)
            retries += sum(1 for m in RETRY_LINE.finditer(text) if m.group(1) == h)
        return failures > retries

    def land(self, send, what, on=None, senders=None, hashes=None, marks=None) -> dict[int, str]:
        """Sends one transaction per sender (send(n) answers its hash), all at once, or
        takes the hashes already sent with the log offsets from before; waits until
        every one is stored on every node of `on`. Answers sender index -> the hash
        that landed.

        A transaction whose drop its issuing node reports is built again after the
        next agreement pass, on a settled chain (the usual causes, peers still at an
        older height leaving the ring short of 25 or a qualified set the agreement has
        not yet taken in, have passed by then). One that is neither stored nor reported while the
        batch is quiet for QUIET_S after something of it moved (or LANDED_S after
        it was sent when nothing did) is re-sent too, and counted as re-sent without a
        report: after a settle when the node logged its drop at signer choice, else
        after the next agreement pass (a build leaves out a transaction its build
        height counts as VRF-relayed without its record, "getTxVrfInfo failed!"; a
        verifier that judged the signers' qualification on a store that has moved
        on refuses it)."""
        on = on or self.nodes
        t0 = time.monotonic()
        marks = marks or self.log_marks()
        start_marks = dict(marks)
        if hashes is None:
            senders = senders or self.nodes
            hashes = dict(zip([n.index for n in senders], parallel(send, senders, workers=len(senders))))
        batch = Batch(what, len(hashes))
        self.batches.append(batch)
        every_hash = set(hashes.values())
        resends = {i: 0 for i in hashes}
        landed: set[str] = set()
        first = dict(hashes)
        while True:
            pending = {i: h for i, h in hashes.items() if h not in landed}
            reported: dict[int, int] = {}
            round_start = last_change = time.monotonic()
            moved = False
            unretried_before = False
            while pending:
                before = (len(pending), len(reported))
                logged = self.logged_drops(marks, [self.lab[i] for i in {self.issuer[h] for h in pending.values()}])
                for i, h in list(pending.items()):
                    if self.landed_on(h, on):
                        landed.add(h)
                        del pending[i]
                    elif i not in reported:
                        code = self.reported_drop(h, logged)
                        if code is not None:
                            reported[i] = code
                self.progress(f"{what} stored on every node", len(landed), len(hashes))
                if all(i in reported for i in pending):
                    break
                # Dropped without a report: no use waiting for it either. Seen on two polls
                # in a row, since a retry line follows its failure line within moments.
                unretried = all(i in reported or self.unreported_drop_logged(h, marks, on)
                                for i, h in pending.items())
                if unretried and unretried_before:
                    break
                unretried_before = unretried
                now = time.monotonic()
                if (len(pending), len(reported)) != before:
                    last_change, moved = now, True
                elif (moved and now - last_change > QUIET_S) or now - round_start > LANDED_S:
                    break
                time.sleep(1.0)
            if not pending:
                break
            batch.reported += len(reported)
            lost = [i for i in pending if i not in reported]
            assert all(resends[i] < DROP_RESENDS for i in pending), \
                (what, "still not stored after re-sends", pending, self.lab.tails())
            logged = [i for i in lost if self.unreported_drop_logged(hashes[i], marks, on)]
            for i in lost:
                batch.unreported.append((hashes[i], "drop logged without a report" if i in logged
                                         else "neither stored nor reported"))
            batch.resent_reported += len(reported)
            self.say(f"{what}: {len(reported)} reported dropped ({sorted(set(reported.values()))}), "
                     f"{len(logged)} dropped without a report, {len(lost) - len(logged)} lost without "
                     "a trace; built again")
            # A drop at signer choice (−103) comes from a qualified set that the
            # node-list agreement has not caught up with yet; a rebuild before its
            # next pass meets the same set and is dropped again.
            if len(lost) > len(logged) or reported:
                self.agreement_pass(on)
            self.settle(on)
            marks = self.log_marks()
            for i in pending:
                self.chain.drop(hashes[i])
                resends[i] += 1
                hashes[i] = send(self.lab[i])
                every_hash.add(hashes[i])
        batch.landed_first = sum(1 for i, h in hashes.items() if first[i] == h)
        issuers = [self.lab[i] for i in sorted({self.issuer[h] for h in every_hash})]
        batch.retried = sum(1 for n in issuers for m in RETRY_LINE.finditer(n.log_since(start_marks.get(n.index, 0)))
                            if m.group(1) in every_hash)
        batch.seconds = time.monotonic() - t0
        self.say(batch.line())
        return hashes

    def unreported_resends(self) -> list[tuple[str, str, str]]:
        """(batch, hash, why) of every transaction re-sent without its drop reported,
        a rebuild after a report included; a rebuild dropped again with a report is
        reported like any drop."""
        return [(b.what, h, why) for b in self.batches for h, why in b.unreported]

    # -- the bootstrap's transactions

    def stake(self, n, addr=None, kind="stake"):
        """A stake of `addr` (default: node n's own account), built on node n."""
        addr = addr or self.node_acct[n.index]["address"]
        h, _ = self.submit(n, "/GetStakeTransaction",
                           {"fromAddr": addr, "stakeAmount": str(STAKE_COINS), "PledgeType": "0",
                            "commissionRate": "5", "isFindUtxo": False, "txInfo": ""},
                           kind,
                           lambda gas, a=addr: {a: -(STAKE_COINS * COIN) - gas})
        return h

    def invest(self, n):
        inv = self.inv_acct[n.index]["address"]
        h, _ = self.submit(n, "/GetInvestTransaction",
                           {"fromAddr": inv, "toAddr": self.node_acct[n.index]["address"],
                            "investAmount": str(INVEST_COINS), "investType": "0",
                            "isFindUtxo": False, "txInfo": ""},
                           "invest",
                           lambda gas, a=inv: {a: -(INVEST_COINS * COIN) - gas})
        return h

    def margin_stake(self, n):
        """A stake of the next development node account that runs no lab node, built on
        node n (the genesis account holds nothing to transfer)."""
        self.margin_stakes += 1
        addr = labmod.dev_accounts()["nodes"][len(self.nodes) + self.margin_stakes - 1]["address"]
        return self.stake(n, addr, "margin stake")

    def build(self):
        """The bootstrap: registration and first agreement, then the 30 stakes at once,
        then the 30 investments at once, each batch stored on every node, each
        transaction as first sent; then the chain raised past the qualification
        margin."""
        registered_s, bootstrap_s = self.bootstrap()
        self.say(f"{len(self.nodes)} nodes registered with each other in {registered_s:.1f} s; "
                 f"first agreement pass over after {bootstrap_s:.1f} s")
        initial = {}
        for i in self.node_acct:
            initial[self.node_acct[i]["address"]] = balance_of(self.lab[1], self.node_acct[i]["address"])
            initial[self.inv_acct[i]["address"]] = balance_of(self.lab[1], self.inv_acct[i]["address"])
        self.chain = Chain(initial)
        t = time.monotonic()
        self.stakes = self.land(self.stake, "stakes")
        self.say(f"{len(self.nodes)} stakes stored everywhere after {time.monotonic() - t:.1f} s")
        # Investments go out together: an investment makes its node qualified, and from
        # 25 qualified candidates on the ring is the qualified ones only. Every node
        # judges a draw by the nodes qualified as of the height it names, so one drawn
        # before other investments were stored passes a verifier that stored them.
        self.settle()
        t = time.monotonic()
        self.investments = self.land(self.invest, "investments")
        self.say(f"{len(self.nodes)} investments stored everywhere after {time.monotonic() - t:.1f} s")
        self.settle()
        invested_top = top_of(self.lab[1])
        sent = 0
        while top_of(self.lab[1]) <= invested_top + QUALIFICATION_MARGIN:
            sent += 1
            assert sent <= 4 * (QUALIFICATION_MARGIN + 1), "the margin transfers make no heights"
            self.land(self.margin_stake, f"margin stake {sent}", senders=[self.lab[1 + sent % len(self.nodes)]])
        self.settle()
        self.say(f"{sent} stakes of other accounts raised the chain from {invested_top} to {top_of(self.lab[1])}")
        self.marks["invested"] = self.log_marks()
        self.done.add("bootstrap")
