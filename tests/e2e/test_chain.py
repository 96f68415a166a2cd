"""Scenarios on the shared 30-node chain (chain_lab.py; the session fixture `chain`),
in the order they run: the bootstrap's stakes and investments, sent all at once, landed
or their drops were reported; a node stopped with SIGTERM comes back with the same
chain and rejoins; transfers between investor accounts while a node killed with
SIGKILL stays down for a few heights; the killed node catches up by sync; every node's
store holds the same blocks, each with the hash and merkle root the test recomputes
from the stored bytes and 7 signatures of 7 distinct signers; every node answers the
balances the test computes from what it sent; the block push of the node whose
"http_callback" names the test's receiver delivered every stored block once, in the
order it stored them; and every transaction a node accepted either landed or its drop
was reported.

The run prints the phase timings, the number of blocks, the transfers per second and
how many transactions the nodes retried, reported dropped and the test re-sent.
"""

from __future__ import annotations

import os
import re
import signal
import time

import pytest

import chain_lab as cl
from chain_lab import N_NODES, COIN, by_height, blocks_of, balance_of, landed_hashes, result, top_of

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
    pytest.mark.skipif(cl.cores_for_nodes() < cl.MIN_CORES,
                       reason=f"the nodes have {cl.cores_for_nodes()} processors: below {cl.MIN_CORES}, "
                              "30 nodes are not measured"),
]

TRANSFER_COINS = [1_000 + 7 * i for i in range(N_NODES)]
# Heights the others make while the killed node is down, at least; and the extra
# transfers that make them when the transfers' own blocks do not.
DOWN_HEIGHTS = 3
EXTRA_COINS = 1
# The killed node reaches its peers' chain by sync within this.
CATCH_UP_S = 180
SYNC_LINE = r"begin (new|fast|from zero) sync"


def _drops_reported(chain, batches):
    """Unless ZOR_CHAIN_DROPS_REPORTED=0, no transaction of these batches was re-sent without its
    drop reported, and every rebuild after a report landed."""
    missing = [r for r in chain.unreported_resends() if r[0] in batches]
    if cl.DROPS_REPORTED:
        assert not missing, f"re-sent without a drop report: {missing}"
    elif missing:
        print(f"chain: {len(missing)} re-sent without a drop report (not failed: ZOR_CHAIN_DROPS_REPORTED=0)")


def test_bootstrap_lands_every_stake_and_investment(chain):
    chain.require("bootstrap")
    hashes = list(chain.stakes.values()) + list(chain.investments.values())
    assert len(set(hashes)) == 2 * N_NODES
    assert all(cl.parallel(lambda n: chain.landed_on_all(hashes, n), chain.nodes))
    # Sent at once, each once: every one landed as first sent, none refused or
    # dropped for a change of the qualified set after its draw.
    for batch in chain.batches:
        if batch.what in ("stakes", "investments"):
            assert (batch.landed_first, batch.reported, batch.unreported) == (N_NODES, 0, []), batch.line()
    _drops_reported(chain, ("stakes", "investments"))


def test_node_stopped_with_sigterm_comes_back_with_its_chain(chain):
    chain.require("bootstrap")
    t = time.monotonic()
    term = chain.lab[cl.TERM_NODE]
    term_top = top_of(term)
    before = by_height(blocks_of(term, 0, term_top))
    assert term.stop(signal.SIGTERM) == 0
    offset = term.log_size()
    term.start()
    chain.wait_log(term, r"\*\*\* Program startup \*\*\* ", cl.RESTART_S, since=offset)
    assert top_of(term) == term_top
    assert by_height(blocks_of(term, 0, term_top)) == before
    # Rejoined: a seed admits it again and it knows the others once more. Until its
    # map holds them all, a build on it may draw an issuing node it does not know yet.
    chain.wait_log(term, r"HandleRegisterNodeAck node\.id", cl.RESTART_S, since=offset)
    chain.lab.wait_until(lambda: result(term, "/GetPeerList").get("size") == N_NODES - 1, cl.RESTART_S,
                         f"{term.name} knows the {N_NODES - 1} others again", step=1.0)
    # A restarted node holds no node-list agreement until its own first pass: until
    # then it cannot draw the signers of a transaction sent to it. The ring of a
    # transaction takes the peers at its height, so the chain is also let settle.
    chain.wait_log(term, r"split of \d+ counted addresses begins", cl.AGREEMENT_S + 30, since=offset)
    chain.settle()
    chain.say(f"{term.name} stopped with SIGTERM, back with its {term_top + 1} heights and rejoined "
              f"in {time.monotonic() - t:.1f} s")
    chain.done.add("term")


def test_transfers_land_while_a_killed_node_stays_down(chain):
    chain.require("bootstrap", "term")
    nodes, lab, inv = chain.nodes, chain.lab, chain.inv_acct
    # A pass of every node with every node staked and invested.
    chain.agreement_pass(nodes, since=chain.marks["invested"])
    t_tx = time.monotonic()
    identities = {}

    def transfer(n):
        """Investor i to investor i+1, built on node i but the last one's, built on
        node 1: node 30 issues none of them unless a VRF draw names it."""
        i = n.index
        src, dst = inv[i]["address"], inv[i % N_NODES + 1]["address"]
        amount = TRANSFER_COINS[i - 1] * COIN
        builder = lab[i if i < N_NODES else 1]
        if not builder.running:  # sent again after its builder was killed
            builder = lab[1]
        h, identities[i] = chain.submit(builder, "/GetTransaction",
                                        {"fromAddr": [src], "toAddr": [{"addr": dst, "value": str(amount // COIN)}],
                                         "isFindUtxo": False, "txInfo": ""},
                                        "transfer",
                                        lambda gas, s=src, d=dst, a=amount: {s: -a - gas, d: a})
        return h
    sent_marks = chain.log_marks()
    sent = dict(zip([n.index for n in nodes], cl.parallel(transfer, nodes, workers=N_NODES)))
    # A node that issues none of the transfers is killed while their blocks are made.
    kill = next(n for n in nodes[::-1] if chain.node_acct[n.index]["address"] not in set(identities.values())
                and n.index not in (cl.CALLBACK_NODE, cl.TERM_NODE, 1, 2))
    top_before_kill = top_of(kill)
    lab.wait_until(lambda: top_of(kill) > top_before_kill, cl.LANDED_S,
                   f"{kill.name} stores a block of the transfers", step=0.1)
    os.kill(kill.pid, signal.SIGKILL)
    kill.wait_exit(10)
    others = [n for n in nodes if n is not kill]
    chain.transfers = list(chain.land(transfer, "transfers", on=others, hashes=sent, marks=sent_marks).values())
    transfer_s = time.monotonic() - t_tx
    chain.say(f"{len(chain.transfers)} transfers stored in {transfer_s:.1f} s "
              f"({len(chain.transfers) / transfer_s:.2f} transfers/s)")

    # What the killed node's store held when it died, read while it is down.
    chain.killed = kill
    chain.killed_store = cl.stored_blocks(kill)
    killed_top = max(b["height"] for b in chain.killed_store.values())
    assert killed_top > top_before_kill
    # The others go on without it for a few heights: one transfer at a time, each in a
    # block of its own height, until they are that far above it.
    extra = 0
    while top_of(lab[1]) < killed_top + DOWN_HEIGHTS:
        extra += 1
        assert extra <= 2 * DOWN_HEIGHTS, f"{extra - 1} transfers made no {DOWN_HEIGHTS} heights"
        i = extra % N_NODES + 1
        src, dst = inv[i]["address"], inv[i % N_NODES + 1]["address"]

        def one(_n, src=src, dst=dst):
            h, _ = chain.submit(lab[1], "/GetTransaction",
                                {"fromAddr": [src], "toAddr": [{"addr": dst, "value": str(EXTRA_COINS)}],
                                 "isFindUtxo": False, "txInfo": ""},
                                "transfer", lambda gas, s=src, d=dst: {s: -EXTRA_COINS * COIN - gas,
                                                                       d: EXTRA_COINS * COIN})
            return h
        chain.transfers += list(chain.land(one, f"transfer {extra} with {kill.name} down", on=others,
                                           senders=[lab[i]]).values())
    chain.settle(others)
    chain.say(f"{kill.name} down at height {killed_top} while the others reached {top_of(lab[1])} "
              f"({extra} transfers more)")
    chain.done.add("transfers")


def test_killed_node_catches_up_by_sync(chain):
    chain.require("transfers")
    kill, lab = chain.killed, chain.lab
    # The store the kill left opens and agrees with the peers' up to its top: below it
    # the same blocks, at its top none the others lack.
    reference = cl.check_store(lab[1].name, cl.stored_blocks(lab[1]))
    killed = cl.check_store(kill.name, chain.killed_store)
    killed_top = max(killed)
    assert list(killed) == list(range(killed_top + 1))
    assert {h: killed[h] for h in range(killed_top)} == {h: reference[h] for h in range(killed_top)}
    assert set(killed[killed_top]) <= set(reference[killed_top])

    t = time.monotonic()
    offset = kill.log_size()
    kill.start()
    chain.wait_log(kill, r"\*\*\* Program startup \*\*\* ", cl.RESTART_S, since=offset)
    top = top_of(lab[1])

    def caught_up():
        return top_of(kill) == top and by_height(blocks_of(kill, 0, top)) == by_height(blocks_of(lab[1], 0, top))
    lab.wait_until(caught_up, CATCH_UP_S, f"{kill.name} holds the peers' chain up to {top}", step=2.0)
    assert re.search(SYNC_LINE, kill.log_since(offset)), f"{kill.name} caught up without a sync"
    chain.say(f"{kill.name} restarted at height {killed_top} and caught up to {top} by sync "
              f"in {time.monotonic() - t:.1f} s")
    chain.done.add("caught_up")


def test_every_store_holds_the_same_blocks(chain):
    chain.require("caught_up")
    t = time.monotonic()
    lab, nodes = chain.lab, chain.nodes
    lab.wait_until(lambda: len({top_of(n) for n in nodes}) == 1, cl.SAME_TOP_S,
                   "every node at the same top", step=1.0)
    top = top_of(lab[1])
    stored = blocks_of(lab[1], 0, top)
    reference = by_height(stored)
    assert list(reference) == list(range(top + 1))
    chain.say(f"{len(stored) - 1} blocks made after the genesis block, top {top}")
    cl.check_signatures(stored)
    for n in nodes:
        assert by_height(blocks_of(n, 0, top)) == reference, n.name
    # The stores themselves: every block's hash recomputed from its stored bytes, the
    # same blocks at every height on every node, and what the node's view showed.
    shown = {h: sorted(b["block"]["hash"][2:] for b in g) for h, g in reference.items()}
    for n, blocks in zip(nodes, cl.parallel(cl.stored_blocks, nodes, workers=4)):
        assert cl.check_store(n.name, blocks) == shown, n.name
    chain.say(f"{N_NODES} stores compared block by block in {time.monotonic() - t:.1f} s")
    chain.stored = stored
    chain.done.add("stores")


def test_every_node_answers_the_balances_the_test_computes(chain):
    chain.require("stores")
    accts = sorted(chain.chain.initial)
    landed = landed_hashes(chain.stored)
    expected = chain.chain.expected(landed)
    assert landed >= set(chain.chain.effects)
    for n in chain.nodes:
        got = dict(zip(accts, cl.parallel(lambda a, n=n: balance_of(n, a), accts)))
        assert got == {a: expected[a] for a in accts}, n.name


def test_push_delivers_every_stored_block_once_in_store_order(chain):
    chain.require("stores")
    cl.check_pushed(chain.lab, chain.receiver, chain.stored, by_height(chain.stored))


def test_every_accepted_transaction_landed_or_its_drop_was_reported(chain):
    chain.require("stores")
    landed = landed_hashes(chain.stored)
    logs = {n.index: n.log() for n in chain.nodes}
    reported = {m.group(1) for text in logs.values() for m in cl.DROP_LINE.finditer(text)}
    logged_only = {m.group(1) for text in logs.values() for m in cl.UNREPORTED_DROP_LINE.finditer(text)}
    accepted = set(chain.issuer)
    neither = sorted(h for h in accepted if h not in landed and h not in reported)
    resends = chain.unreported_resends()
    chain.say(f"{len(accepted)} transactions accepted: {len(accepted & landed)} landed, "
              f"{len((accepted - landed) & reported)} reported dropped, {len(neither)} neither "
              f"({len(set(neither) & logged_only)} of them logged as dropped without a report); "
              f"{sum(b.resent_reported for b in chain.batches)} re-sent after a report, "
              f"{len(resends)} without one")
    if cl.DROPS_REPORTED:
        assert not neither, f"accepted, never stored, no drop reported: {neither}"
        assert not resends, f"re-sent without a drop report: {resends}"
