"""The first blocks of a 30-node network on the development genesis, in one lab.

Every node runs with its development node account; nodes 198.18.0.1 and .2 are the
seeds of the built-in configuration. Once every node knows the others and its first
node-list agreement pass is over, each node's stake of 20,000 coins is built over HTTP
on that node, signed here and submitted; then investor i invests 500,000 coins in node
i; after the next agreement pass, transfers between investor accounts. A node stopped
with SIGTERM in a quiet moment comes back with the same chain and rejoins; a node
killed with SIGKILL while blocks are being made comes back with a store that agrees
with its peers up to its top. At the end every stored block carries 7 signatures of 7
distinct signers, all nodes store the same blocks, every node answers the balances the
test computes from what it sent, and the block push of the node whose "http_callback"
names the test's receiver delivered every stored block once, in the order it stored
them (each block after the block it follows).

The run prints the bootstrap time, the number of blocks and the transfers per second.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import signal
import time

import pytest

import lab as labmod
from lab import HttpReceiver, SntpServer
from test_network import wait_listening

N_NODES = 30
COIN = 100_000_000
STAKE_COINS = 20_000
INVEST_COINS = 500_000
TRANSFER_COINS = [1_000 + 7 * i for i in range(N_NODES)]
SIGNATURES = 7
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
# The node whose "http_callback" names the receiver; the node stopped with SIGTERM and
# restarted; the node killed with SIGKILL while blocks are made. None of them a seed.
CALLBACK_NODE = 3
TERM_NODE = 4
# Below this many processors for the nodes the run skips (the node itself asks for 8
# online processors, which the lab's file shows it). Confined to 2
# (ZOR_LAB_NODE_CPUS=0-1), 30 nodes registered in 22 s, passed their first agreement
# after 117 s, and the whole run took 8 minutes, as on 8.
MIN_CORES = int(os.environ.get("ZOR_CHAIN_MIN_CORES", "2"))
# ZOR_CHAIN=0 leaves the scenario out of a run.
CHAIN_SKIPPED = os.environ.get("ZOR_CHAIN") == "0"
RECEIVER_PORT = 8899
# Builds of one transaction before a draw that keeps picking the builder counts as failed.
PACKAGER_TRIES = 8
# A transaction the issuing node dropped at signer choice ("ret" -101, -102, -104 or
# -107: not kept for a retry) is sent again, at most this many times in all.
DROPPED = re.compile(r"UpdateTxMsg failed txHash:([0-9a-f]{64}), ret:-10[1247]\b")
DROP_RESENDS = 3
# A node keeps the inputs of a transaction it built pending for this long, unless a
# block holding the transaction is saved first.
PENDING_SPEND_S = 30
RECEIVER_PATH = "/lab/block"
# Optional: run the node processes on these processors only (a measurement aid,
# e.g. ZOR_LAB_NODE_CPUS=0-1; a cpuset of the lab).
NODE_CPUS = os.environ.get("ZOR_LAB_NODE_CPUS", "")


def _cores_for_nodes() -> int:
    if NODE_CPUS:
        return len(_cpu_list(NODE_CPUS))
    return len(os.sched_getaffinity(0))


def _cpu_list(text: str) -> list[int]:
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


# ----------------------------------------------------------------------------- helpers

def api(node, path, params=None, timeout=20):
    """A JSON request to a node's HTTP API; answers the "result" object."""
    body = {"id": "1", "jsonrpc": "2.0", "params": params or {}}
    r = node.http(path, body, timeout=timeout)
    assert r.status == 200, (node.name, path, r.status, r.text[:500])
    doc = r.json()
    return doc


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
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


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


def by_height(blocks: list[dict]) -> dict[int, list[dict]]:
    """Block views grouped by height, each group in the order of the block hashes (a
    height may hold several blocks: every issuing node builds its own)."""
    out: dict[int, list[dict]] = {}
    for b in blocks:
        out.setdefault(b["block"]["height"], []).append(b)
    return {h: sorted(g, key=lambda b: b["block"]["hash"]) for h, g in sorted(out.items())}


def landed_hashes(blocks: list[dict]) -> set[str]:
    return {tx["txHash"][2:] for b in blocks for tx in (b["tx"] or [])}


class Net:
    """The 30 nodes of one lab with their accounts, logs and the test's receiver."""

    def __init__(self, lab):
        accounts = labmod.dev_accounts()
        self.lab = lab
        self.nodes = list(lab)
        self.node_acct = {n.index: accounts["nodes"][n.index - 1] for n in self.nodes}
        self.inv_acct = {n.index: accounts["investors"][n.index - 1] for n in self.nodes}
        SntpServer(lab.hub)
        self.receiver = HttpReceiver(lab.hub, RECEIVER_PORT)
        for n in self.nodes:
            n.update_config({
                "log": {"level": "debug", "console": False},
                "info": {"name": f"lab{n.index}"},
                "rpc": True,
                "http_callback": ({"ip": labmod.HUB_IP, "port": RECEIVER_PORT, "path": RECEIVER_PATH}
                                  if n.index == CALLBACK_NODE else {"ip": "", "port": 0, "path": ""}),
            })

    def start(self, n):
        n.start()

    def wait_log(self, n, regex, timeout, since=0, what=None):
        pattern = re.compile(regex, re.M)
        return self.lab.wait_until(lambda: pattern.search(n.log_since(since)),
                                   timeout, what or f"{n.name}: {regex!r} in its log")

    def knows_all(self, n) -> bool:
        text = n.log()
        return all(f"addr(0x{self.node_acct[o.index]['address']})" in text
                   for o in self.nodes if o is not n)

    def bootstrap(self) -> tuple[float, float]:
        """Starts the seeds, then all other nodes at once; waits until every node map
        holds the 29 others and every node's first agreement pass counted them.
        Answers (seconds to registration, seconds to the agreement)."""
        t0 = time.monotonic()
        seeds = self.nodes[:2]
        for n in seeds:
            self.start(n)
        for n in seeds:
            wait_listening(n, START_S)
        for n in self.nodes[2:]:
            self.start(n)
        for n in self.nodes:
            n.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        started_at = time.monotonic()
        self.lab.wait_until(lambda: all(self.knows_all(n) for n in self.nodes), REGISTER_S,
                            "every node's map holds the 29 others", step=1.0)
        registered_s = time.monotonic() - t0
        for n in self.nodes:
            self.wait_log(n, rf"split of {N_NODES - 1} counted addresses begins",
                          max(5, started_at + AGREEMENT_S + 60 - time.monotonic()))
        return registered_s, time.monotonic() - t0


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


def stop_all(nodes):
    for n in nodes:
        if n.running:
            assert n.stop() == 0, n.name


# ----------------------------------------------------------------------------- scenario

@pytest.mark.skipif(_cores_for_nodes() < MIN_CORES,
                    reason=f"the nodes have {_cores_for_nodes()} processors: below {MIN_CORES}, "
                           "30 nodes are not measured")
@pytest.mark.skipif(CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out")
def test_thirty_nodes_make_the_first_blocks(make_lab):
    signer = pytest.importorskip("zor_sign", reason="tests/e2e/zor_sign.py is not on this branch")
    keys = signer.load_dev_keys()
    lab = make_lab(N_NODES, node_cpus=NODE_CPUS or None)
    net = Net(lab)
    nodes, node_acct, inv_acct = net.nodes, net.node_acct, net.inv_acct
    receiver, start, wait_log = net.receiver, net.start, net.wait_log

    registered_s, bootstrap_s = net.bootstrap()
    print(f"\nchain: {N_NODES} nodes registered with each other in {registered_s:.1f} s; "
          f"first agreement pass over after {bootstrap_s:.1f} s")

    initial = {}
    for i in node_acct:
        initial[node_acct[i]["address"]] = balance_of(lab[1], node_acct[i]["address"])
        initial[inv_acct[i]["address"]] = balance_of(lab[1], inv_acct[i]["address"])
    chain = Chain(initial)

    def submit(n, build_path, params, kind, effect_of):
        """Builds on node n, signs with the development keys, submits to n; records
        the transaction's effect on the balances and answers (hash, issuing node)."""
        # A VRF draw that picks the building node itself is refused ("Find packager
        # failed"); a client builds again, at a new time, so with a new draw. The
        # inputs of a transaction dropped at signer choice stay pending for a while
        # ("utxo is using!"); a client sending it again builds again until they are
        # free.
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
        signed = signer.sign_reply(built, keys)
        sent = n.http("/SendMessage", signed, timeout=20)
        assert sent.status == 200, (n.name, kind, sent.status, sent.text[:500])
        sres = sent.json()["result"]
        assert sres["code"] == 0, (n.name, kind, sres)
        tx_hash = sres["txHash"][2:]
        chain.add(tx_hash, kind, effect_of(int(res["gas"])))
        return tx_hash, json.loads(res["txJson"]).get("identity", "")

    def landed_on(h, on):
        return all(result(n, "/GetTransactionByHash", {"txHash": h}).get("code") == 0 for n in on)

    def agreement_pass(on):
        """Waits for the next node-list agreement pass of every node of `on`."""
        marks = {n.index: n.log_size() for n in on}
        for n in on:
            wait_log(n, r"split of \d+ counted addresses begins", AGREEMENT_S + 30,
                     since=marks[n.index])

    def settle():
        """Waits until every node is at one top and every node's map shows every peer
        at that top."""
        lab.wait_until(lambda: len({top_of(n) for n in nodes}) == 1, SAME_TOP_S,
                       "every node at the same top", step=1.0)
        settled = top_of(lab[1])

        def peers_at_top():
            for n in nodes:
                peers = result(n, "/GetPeerList").get("peers") or []
                if len(peers) != N_NODES - 1 or any(int(p["height"]) < settled for p in peers):
                    return False
            return True
        lab.wait_until(peers_at_top, SAME_TOP_S, f"every node knows every peer at height {settled}",
                       step=0.5)

    def dropped_since(marks, on) -> set[str]:
        found = set()
        for n in on:
            found.update(DROPPED.findall(n.log_since(marks.get(n.index, 0))))
        return found

    def land(send, what, on=None, hashes=None, marks=None, settled=True, senders=None):
        """Sends one transaction per node (send(n) answers its hash; or takes the
        hashes already sent, with the log offsets from before they were sent) and
        waits until every one is stored on every node of `on`.

        An issuing node drops a pooled transaction whose signers cannot be drawn at
        build time ("UpdateTxMsg failed txHash:..."): while blocks land, peers still
        at the older height leave the ring short of 25. A client sends such a
        transaction again; this does so as soon as the drop is logged, once the chain
        has settled when `settled` (every node at one top, every peer seen there).
        One not stored within the deadline without such a line (a block build leaves
        out a transaction its build height counts as VRF-relayed without its record,
        "getTxVrfInfo failed!") is sent again after the next agreement pass."""
        on = on or nodes
        marks = marks or {n.index: n.log_size() for n in on}
        hashes = hashes if hashes is not None else {n.index: send(n) for n in senders or nodes}
        for _ in range(DROP_RESENDS):
            def stored_or_dropped():
                dropped = dropped_since(marks, on)
                return all(h in dropped or landed_on(h, on) for h in hashes.values())
            try:
                lab.wait_until(stored_or_dropped, LANDED_S, what, step=1.0)
            except AssertionError:
                break
            dropped = dropped_since(marks, on)
            again = [i for i, h in hashes.items() if h in dropped and not landed_on(h, on)]
            if not again:
                return hashes
            print(f"chain: {len(again)} of {what} dropped at signer choice; sent again")
            if settled:
                settle()
            marks = {n.index: n.log_size() for n in on}
            for i in again:
                chain.drop(hashes[i])
                hashes[i] = send(lab[i])
        missing = [i for i, h in hashes.items() if not landed_on(h, on)]
        if not missing:
            return hashes
        print(f"chain: {len(missing)} of {what} not stored; sent again after the next agreement pass")
        agreement_pass(on)
        for i in missing:
            chain.drop(hashes[i])
            hashes[i] = send(lab[i])
        lab.wait_until(lambda: all(landed_on(h, on) for h in hashes.values()), LANDED_S, what, step=1.0)
        return hashes

    # -- stakes: each node's own, built and submitted on that node
    def stake(n):
        addr = node_acct[n.index]["address"]
        h, _ = submit(n, "/GetStakeTransaction",
                      {"fromAddr": addr, "stakeAmount": str(STAKE_COINS), "PledgeType": "0",
                       "commissionRate": "5", "isFindUtxo": False, "txInfo": ""},
                      "stake",
                      lambda gas, a=addr: {a: -(STAKE_COINS * COIN) - gas})
        return h
    t_stake = time.monotonic()
    land(stake, "every stake stored on every node")
    print(f"chain: {N_NODES} stakes stored everywhere after {time.monotonic() - t_stake:.1f} s")

    # -- a node stopped with SIGTERM after the first blocks comes back with its chain
    term = lab[TERM_NODE]
    term_top = top_of(term)
    before = by_height(blocks_of(term, 0, term_top))
    assert term.stop(signal.SIGTERM) == 0
    offset = term.log_size()
    start(term)
    wait_log(term, r"\*\*\* Program startup \*\*\* ", RESTART_S, since=offset)
    assert top_of(term) == term_top
    assert by_height(blocks_of(term, 0, term_top)) == before
    # Rejoined: a seed admits it again and it knows the others once more. Until its
    # map holds them all, a build on it may draw an issuing node it does not know yet.
    wait_log(term, r"HandleRegisterNodeAck node\.id", RESTART_S, since=offset)
    lab.wait_until(lambda: result(term, "/GetPeerList").get("size") == N_NODES - 1, RESTART_S,
                   f"{term.name} knows the {N_NODES - 1} others again", step=1.0)

    # A restarted node holds no node-list agreement until its own first pass: until
    # then it cannot draw the signers of a transaction sent to it. The ring of a
    # transaction takes the peers at its height, so the chain is also let settle.
    wait_log(term, r"split of \d+ counted addresses begins", AGREEMENT_S + 30, since=offset)
    settle()

    # -- investments: investor i in node i
    def invest(n):
        inv = inv_acct[n.index]["address"]
        h, _ = submit(n, "/GetInvestTransaction",
                      {"fromAddr": inv, "toAddr": node_acct[n.index]["address"],
                       "investAmount": str(INVEST_COINS), "investType": "0",
                       "isFindUtxo": False, "txInfo": ""},
                      "invest",
                      lambda gas, a=inv: {a: -(INVEST_COINS * COIN) - gas})
        return h
    # An investment makes its node qualified. Issuing node and verifiers each judge the
    # signers' qualification on their own store, and from 25 qualified candidates on
    # the ring is the qualified ones only: a transaction drawn before another node's
    # investment is stored and checked after it is refused ("vrf verify sign addr ...
    # error"). So the first 24 go together (fewer than 25 qualified: the ring stays
    # every candidate), the others one at a time on a settled chain, from the 26th on
    # after an agreement pass has listed the qualified nodes.
    t_inv = time.monotonic()
    together = nodes[:QUALIFIED_RING - 1]
    land(invest, f"{len(together)} investments stored on every node", senders=together)
    for n in nodes[len(together):]:
        if n is nodes[QUALIFIED_RING]:
            agreement_pass(nodes)
        settle()
        land(invest, f"the investment in {n.name} stored on every node", senders=[n])
    print(f"chain: {N_NODES} investments stored everywhere after {time.monotonic() - t_inv:.1f} s")

    # -- the next agreement pass of every node, now with every node staked and invested
    agreement_pass(nodes)

    # -- transfers between investor accounts: investor i to investor i+1, each built
    # on node i but the last one's, built on node 1: node 30 issues none of them
    # unless a VRF draw names it.
    t_tx = time.monotonic()
    identities = {}

    def transfer(n):
        i = n.index
        src = inv_acct[i]["address"]
        dst = inv_acct[i % N_NODES + 1]["address"]
        amount = TRANSFER_COINS[i - 1] * COIN
        builder = lab[i if i < N_NODES else 1]
        if not builder.running:  # sent again after its builder was killed
            builder = lab[1]
        h, identities[i] = submit(builder, "/GetTransaction",
                                  {"fromAddr": [src], "toAddr": [{"addr": dst, "value": str(amount // COIN)}],
                                   "isFindUtxo": False, "txInfo": ""},
                                  "transfer",
                                  lambda gas, s=src, d=dst, a=amount: {s: -a - gas, d: a})
        return h
    sent_marks = {n.index: n.log_size() for n in nodes}
    sent = {n.index: transfer(n) for n in nodes}
    # A node that issues none of the transfers is killed while their blocks are made.
    kill = next(n for n in nodes[::-1] if node_acct[n.index]["address"] not in set(identities.values())
                and n.index not in (CALLBACK_NODE, TERM_NODE, 1, 2))
    top_before_kill = top_of(kill)
    lab.wait_until(lambda: top_of(kill) > top_before_kill, LANDED_S,
                   f"{kill.name} stores a block of the transfers", step=0.1)
    os.kill(kill.pid, signal.SIGKILL)
    kill.wait_exit(10)
    others = [n for n in nodes if n is not kill]
    transfer_hashes = list(land(transfer, "every transfer stored on every running node", on=others,
                                hashes=sent, marks=sent_marks, settled=False).values())
    transfer_s = time.monotonic() - t_tx
    print(f"chain: {len(transfer_hashes)} transfers stored in {transfer_s:.1f} s "
          f"({len(transfer_hashes) / transfer_s:.2f} transfers/s)")

    # -- the killed node restarts with a store that opens and agrees up to its top
    offset = kill.log_size()
    start(kill)
    wait_log(kill, r"\*\*\* Program startup \*\*\* ", RESTART_S, since=offset)

    # -- every running node ends at the same top
    lab.wait_until(lambda: len({top_of(n) for n in others}) == 1, SAME_TOP_S,
                   "every node at the same top", step=1.0)
    top = top_of(lab[1])
    stored = blocks_of(lab[1], 0, top)
    reference = by_height(stored)
    assert list(reference) == list(range(top + 1))
    print(f"chain: {len(stored) - 1} blocks made after the genesis block, top {top}")

    check_signatures(stored)
    # Every node stores the same blocks at every height (the killed one up to its top).
    for n in others:
        assert by_height(blocks_of(n, 0, top)) == reference, n.name
    killed_top = top_of(kill)
    assert killed_top >= top_before_kill
    killed_blocks = blocks_of(kill, 0, killed_top)
    # Below its top it holds what the others hold; its top height may lack blocks of
    # that height that came after the kill, but holds none the others lack.
    killed = by_height(killed_blocks)
    assert list(killed) == list(range(killed_top + 1))
    assert {h: killed[h] for h in range(killed_top)} == {h: reference[h] for h in range(killed_top)}
    assert killed[killed_top] and all(b in reference[killed_top] for b in killed[killed_top])

    # Balances: every node answers what the test computes from the blocks it holds.
    accts = sorted(chain.initial)
    expected = chain.expected(landed_hashes(stored))
    assert landed_hashes(stored) >= set(chain.effects)
    for n in others:
        got = dict(zip(accts, parallel(lambda a, n=n: balance_of(n, a), accts)))
        assert got == {a: expected[a] for a in accts}, n.name
    killed_expected = chain.expected(landed_hashes(killed_blocks))
    got = dict(zip(accts, parallel(lambda a: balance_of(kill, a), accts)))
    assert got == {a: killed_expected[a] for a in accts}, kill.name

    check_pushed(lab, receiver, stored, reference)
    stop_all(nodes)
