"""A node that syncs among honest peers and one hostile peer stores only the honest
chain: by sync from zero, with the hostile peer certain to serve it a range, and by
fast sync, which a forked store sets off.

The first scenario, sync from zero from an empty store:

Sync from zero agrees the sum hashes of the 11 ranges ending at 100 .. 1100 and then
fetches each range from a peer that vouched for its agreed hash, a different peer for
each range, the ranges with the fewest vouchers choosing first. The lab shapes that
vote so that the hostile peer is the one voucher left for a range:
  - VOUCHING honest nodes hold the whole chain (FED_BLOCKS) and vouch for every range;
  - the hostile peer (the hostile-peer mode of the net test binary, on the node's own
    transport and key exchange) holds the chain up to HOSTILE_TOP, so it vouches for
    the range ending at 100 only; it serves each block altered under its genuine
    hash and follows each sum hash with many copies of a forged one;
  - EMPTY peers answer "found" and name no sum hash: their answers count towards the
    quorum and vouch for nothing;
  - LATE peers hold no completed range and answer LATE_S late, so that the vote is
    taken on the others' answers; they make up the peer count that a node with a
    young chain needs to sync at all.
With 10 vouchers for each of the ranges 200 .. 1100 and 11 for the range 100, those ten
ranges take the ten honest vouchers and the range 100 goes to the hostile peer. The
lagging node must refuse that range, say so in its log, take it from an honest peer in
its next run (the hostile peer now names only forged sum hashes for it), and end with
the honest peers' blocks at every height.
"""

import os
import re
import signal
import time

import pytest

import lab as labmod
from lab import SntpServer
from chain_lab import result, top_of
from fed_lab import feed_fork, feed_stages, start_seeds_first
from test_network import account_of, prepare
from test_network_peers import lab_peer_binary, wait_text

# A crowd: it runs after the light labs, never beside the shared chain (conftest.py).
pytestmark = pytest.mark.crowd

VOUCHING = 10
EMPTY = 4
LATE = 6
HOSTILE = VOUCHING + 1
FIRST_EMPTY = HOSTILE + 1
FIRST_LATE = FIRST_EMPTY + EMPTY
LAGGING = FIRST_LATE + LATE
# The lagging node's 21 peers: a young node's sync asks 25 peers and gives up below
# 80 % of them (20); one to spare.
# Sync from zero hands its ranges on once all 11 arrived, the last ending at 1100.
FED_BLOCKS = 1100
HOSTILE_TOP = 150
LATE_TOP = 50
START_S = 90
PEER_LIFETIME_S = 900
# Starts of a test peer before its registration with the seed counts as failed.
PEER_STARTS = 3
CATCH_UP_S = 480


def blocks_by_height(node, top: int) -> dict[int, dict]:
    out = {}
    for start in range(0, top + 1, 50):
        stop = min(top, start + 49)
        res = result(node, "/GetBlockByHeight", {"beginHeight": str(start), "endHeight": str(stop)}, timeout=60)
        assert res["code"] == 0, (node.name, res)
        for b in res["blocks"]:
            height = int(b["block"]["height"])
            assert height not in out, (node.name, "two blocks at height", height)
            out[height] = b
    return out


def start_test_peers(peers, seed):
    """Starts each (node, role) as a test peer and waits until the seed knows it. The
    seed is busy with fresh registrations; a peer whose one connection attempt was not
    accepted within its 3 s would not try again before its node-list pass, 100 s
    later, so it is started again instead."""
    env = {**os.environ, "ZOR_HOSTILE_PEER_SECONDS": str(PEER_LIFETIME_S)}
    for node, role in peers:
        node.binary = lab_peer_binary()
        node.start(["--gtest_filter=HostileSyncPeer.Run"], env={**env, "ZOR_SYNC_PEER_ROLE": role})
    for node, role in peers:
        for attempt in range(1, PEER_STARTS + 1):
            wait_text(node, r"^LAB up as ", START_S, source="stdout")
            try:
                wait_text(seed, rf"addr\(0x{account_of(node)}\)", 30)
                break
            except AssertionError:
                if attempt == PEER_STARTS:
                    raise
                print(f"{role} peer {node.name} not registered with the seed, start {attempt + 1}")
                node.stop(signal.SIGKILL)
                node.start(["--gtest_filter=HostileSyncPeer.Run"], env={**env, "ZOR_SYNC_PEER_ROLE": role})


def assert_same_blocks(node, reference, top):
    """The same blocks at every height up to top: hash, content and signatures."""
    synced = blocks_by_height(node, top)
    assert sorted(synced) == sorted(reference)
    for height in reference:
        assert synced[height] == reference[height], f"block at height {height} differs"


def test_a_hostile_peer_cannot_make_a_syncing_node_store_its_blocks(make_lab):
    lab = make_lab(LAGGING)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
    honest = [lab[i] for i in range(1, VOUCHING + 1)]
    hostile, lagging = lab[HOSTILE], lab[LAGGING]
    empty = [lab[i] for i in range(FIRST_EMPTY, FIRST_EMPTY + EMPTY)]
    late = [lab[i] for i in range(FIRST_LATE, FIRST_LATE + LATE)]
    feed_stages(lab[1], [(LATE_TOP, late), (HOSTILE_TOP, [hostile] + empty), (FED_BLOCKS, honest[1:])])
    for n in (lab[1], lagging):
        n.update_config({"rpc": True})

    peers = [(hostile, "hostile")] + [(n, "empty") for n in empty] + [(n, "late") for n in late]
    try:
        start_seeds_first(honest, 2, START_S)
        labmod.wait_until(lambda: lab[1].running and top_of(lab[1]) == FED_BLOCKS, 30, "node 1 at the fed top")
        reference = blocks_by_height(lab[1], FED_BLOCKS)
        assert sorted(reference) == list(range(FED_BLOCKS + 1))

        # All known to the seed before the lagging node asks the seed for its peers.
        start_test_peers(peers, lab[1])

        lagging.start()
        lagging.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        deadline = time.monotonic() + CATCH_UP_S
        lab.wait_until(lambda: top_of(lagging) >= FED_BLOCKS, max(5, deadline - time.monotonic()),
                       f"node {LAGGING} at height {FED_BLOCKS} by sync", step=3.0)

        assert_same_blocks(lagging, reference, FED_BLOCKS)

        me = account_of(lagging)
        them = account_of(hostile)
        told = hostile.stdout()
        log = lagging.log()
        assert "from_zero_sync_add_thread start" in log
        # The vote took the shape the scenario relies on.
        for n in empty:
            assert f"LAB empty from-zero sum hashes to {me}" in n.stdout(), (n.name, n.stdout())
        assert any(f"LAB late from-zero sum hashes to {me}" in n.stdout() for n in late)
        # The hostile peer's forged sum hashes, each repeated, outvoted nobody.
        assert f"LAB altered from-zero sum hashes to {me}" in told, told
        # It was asked for a range, served it altered under the genuine hashes, and
        # the node refused it and took the range from an honest voucher.
        asked = re.findall(rf"from zero sync get block at height (\d+) from {them}", log)
        assert asked, "the hostile peer was never asked for a range:\n" + "\n".join(
            re.findall(r".*from zero sync get block at height.*", log))
        assert f"LAB altered from-zero blocks to {me}" in told, told
        for height in asked:
            assert re.search(rf"range {height} answer carries block \w+ at height \d+ whose content does not "
                             rf"give its hash: refused", log), f"altered range {height} not refused in the log"
        print(f"hostile peer asked for from-zero ranges {asked}")
    finally:
        for n, _ in peers:
            if n.running:
                n.stop(signal.SIGKILL)
        for n in honest + [lagging]:
            if n.running:
                assert n.stop() == 0, n.tails()


# The fast-sync scenario. A node whose store forked from the chain at FORK_FROM, FORK_TOP
# being its top, syncs among FAST_HONEST honest nodes, FAST_PLAIN test peers that answer
# from the same chain and the hostile peer, all holding FAST_FED_BLOCKS blocks. Sync from
# zero fetches the range over the fork; the fetched block at FORK_FROM spends outputs
# that the own fork block there spent already, so block acceptance asks the peers for
# the block holding them, finds it stored and asks for a fast sync at the height of the
# own spender. Fast sync votes on that height among all peers (the hostile one
# repeating its hashes), hands the own fork block to rollback, sync from zero takes the
# honest chain up to 1100 and new sync, which above height 499 wants 25 peers, the rest
# (the hostile peer's repeated and forged height-and-hash entries outvoting nobody).
FAST_HONEST = 10
FAST_PLAIN = 14
FAST_FED_BLOCKS = 1150
FAST_HOSTILE = FAST_HONEST + 1
FAST_LAGGING = FAST_HOSTILE + FAST_PLAIN + 1
FORK_FROM = 80
FORK_TOP = 90
FAST_CATCH_UP_S = 600


def test_a_forked_node_fast_syncs_to_the_honest_chain_beside_a_hostile_peer(make_lab):
    lab = make_lab(FAST_LAGGING)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
    honest = [lab[i] for i in range(1, FAST_HONEST + 1)]
    hostile, lagging = lab[FAST_HOSTILE], lab[FAST_LAGGING]
    plain = [lab[i] for i in range(FAST_HOSTILE + 1, FAST_LAGGING)]
    feed_stages(lab[1], [(FAST_FED_BLOCKS, honest[1:] + [hostile] + plain)])
    feed_fork(lagging, FORK_TOP, FORK_FROM)
    for n in (lab[1], lagging):
        n.update_config({"rpc": True})

    peers = [(hostile, "hostile")] + [(n, "plain") for n in plain]
    try:
        start_seeds_first(honest, 2, START_S)
        labmod.wait_until(lambda: lab[1].running and top_of(lab[1]) == FAST_FED_BLOCKS, 30,
                          "node 1 at the fed top")
        reference = blocks_by_height(lab[1], FAST_FED_BLOCKS)
        start_test_peers(peers, lab[1])

        lagging.start()
        lagging.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        forked = blocks_by_height(lagging, FORK_FROM)
        assert forked[FORK_FROM - 1] == reference[FORK_FROM - 1]
        assert forked[FORK_FROM]["block"]["hash"] != reference[FORK_FROM]["block"]["hash"]
        deadline = time.monotonic() + FAST_CATCH_UP_S
        lab.wait_until(lambda: top_of(lagging) >= FAST_FED_BLOCKS, max(5, deadline - time.monotonic()),
                       f"node {FAST_LAGGING} at height {FAST_FED_BLOCKS} by sync", step=3.0)

        assert_same_blocks(lagging, reference, FAST_FED_BLOCKS)

        me = account_of(lagging)
        them = account_of(hostile)
        log = lagging.log()
        # The road: the lost output, its holder found stored, a fast sync at the
        # own spender's height that voted the own fork block out.
        assert f"SetFastSync height: {FORK_FROM}" in log, "no fast sync was asked for"
        assert re.search(rf"begin fast sync {FORK_FROM} {FORK_FROM} ", log), "fast sync did not run"
        assert "==== fast sync rollback ====" in log
        fork_hash = forked[FORK_FROM]["block"]["hash"].removeprefix("0x")
        assert f"roll back {fork_hash} at height {FORK_FROM}" in log, "the own fork block was not rolled back"
        # The hostile peer was asked and answered with each hash repeated.
        assert f"fast sync get block hash from {them}" in log
        told = hostile.stdout()
        assert f"LAB altered fast sync hashes to {me}" in told, told
        assert "begin new sync" in log
        assert f"LAB altered height and hash list to {me}" in told, told
        asked = re.findall(rf"from zero sync get block at height (\d+) from {them}", log)
        print(f"hostile peer asked for from-zero ranges {asked}")
    finally:
        for n, _ in peers:
            if n.running:
                n.stop(signal.SIGKILL)
        for n in honest + [lagging]:
            if n.running:
                assert n.stop() == 0, n.tails()
