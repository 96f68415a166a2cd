"""A node that syncs from an empty store among honest peers and one hostile peer
stores only the honest chain.

The test-only feeder saves the same FED_BLOCKS blocks into the stores of N_HONEST honest
nodes and of the hostile peer (the hostile-peer mode of the net test binary, on the
node's own transport and key exchange). The hostile peer answers every sync request
from its store, but serves each block altered under its genuine hash and follows each
listed hash with many copies of a forged one. The lagging node syncs from zero (the 11
completed 100-height ranges up to 1100, each fetched from a peer that vouched for its
sum hash), then by new sync up to the top. It must reach the honest peers' top with the
same blocks at every height; a range it asked of the hostile peer must be refused, with
the reason in its log. Which peer serves a range is drawn at random, so the scenario
prints whether the hostile peer was drawn.
"""

import os
import re
import signal
import time

import lab as labmod
from lab import SntpServer
from chain_lab import result, top_of
from fed_lab import feed_copies, start_seeds_first
from test_network import account_of, prepare
from test_network_peers import lab_peer_binary, wait_text

# Above height 499 a node syncs only with at least 25 qualified peers.
N_HONEST = 24
HOSTILE = N_HONEST + 1
LAGGING = N_HONEST + 2
# A young node asks sync from zero for the 11 ranges ending at 100 .. 1100 and hands
# them on once all arrived; new sync fetches the rest.
FED_BLOCKS = 1150
START_S = 90
HOSTILE_LIFETIME_S = 900
# Starts of the hostile peer before its registration with the seed counts as failed.
HOSTILE_STARTS = 3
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


def test_a_hostile_peer_cannot_make_a_syncing_node_store_its_blocks(make_lab):
    lab = make_lab(LAGGING)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
    feed_copies(list(lab)[:HOSTILE], FED_BLOCKS)
    for n in (lab[1], lab[LAGGING]):
        n.update_config({"rpc": True})

    honest = [lab[i] for i in range(1, N_HONEST + 1)]
    hostile, lagging = lab[HOSTILE], lab[LAGGING]
    try:
        start_seeds_first(honest, 2, START_S)
        labmod.wait_until(lambda: lab[1].running and top_of(lab[1]) == FED_BLOCKS, 30, "node 1 at the fed top")
        reference = blocks_by_height(lab[1], FED_BLOCKS)
        assert sorted(reference) == list(range(FED_BLOCKS + 1))

        hostile.binary = lab_peer_binary()
        # Known to the seed before the lagging node asks the seed for its peers. The seed
        # is busy with 23 fresh registrations; a peer whose one connection attempt was
        # not accepted within its 3 s would not try again before its node-list pass,
        # 100 s later, so it is started again instead.
        for attempt in range(1, HOSTILE_STARTS + 1):
            hostile.start(["--gtest_filter=HostileSyncPeer.Run"],
                          env={**os.environ, "ZOR_HOSTILE_PEER_SECONDS": str(HOSTILE_LIFETIME_S)})
            wait_text(hostile, r"^LAB up as ", START_S, source="stdout")
            try:
                wait_text(lab[1], rf"addr\(0x{account_of(hostile)}\)", 30)
                break
            except AssertionError:
                if attempt == HOSTILE_STARTS:
                    raise
                print(f"hostile peer not registered with the seed, start {attempt + 1}")
                hostile.stop(signal.SIGKILL)

        lagging.start()
        lagging.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        deadline = time.monotonic() + CATCH_UP_S
        lab.wait_until(lambda: top_of(lagging) >= FED_BLOCKS, max(5, deadline - time.monotonic()),
                       f"node {LAGGING} at height {FED_BLOCKS} by sync", step=3.0)

        # The same blocks at every height: hash, content and signatures.
        synced = blocks_by_height(lagging, FED_BLOCKS)
        assert sorted(synced) == sorted(reference)
        for height in reference:
            assert synced[height] == reference[height], f"block at height {height} differs"

        me = account_of(lagging)
        them = account_of(hostile)
        told = hostile.stdout()
        log = lagging.log()
        # Sync from zero handed its ranges on, new sync did the rest.
        assert "from_zero_sync_add_thread start" in log
        assert "begin new sync" in log
        # The hostile peer's forged entries, each repeated, reached the node by both
        # roads: they were counted once and outvoted nobody (the same blocks above).
        assert f"LAB altered from-zero sum hashes to {me}" in told, told
        assert f"LAB altered height and hash list to {me}" in told, told
        # A range asked of the hostile peer came altered under its genuine hashes: the
        # node refused it, said so, and took the range from another voter.
        asked = re.findall(rf"from zero sync get block at height (\d+) from {them}", log)
        if asked:
            assert f"LAB altered from-zero blocks to {me}" in told, told
            for height in asked:
                assert re.search(rf"range {height} answer carries block \w+ at height \d+ whose content does not "
                                 rf"give its hash: refused", log), f"altered range {height} not refused in the log"
        print(f"hostile peer asked for from-zero ranges {asked}; new sync blocks served altered: "
              f"{f'LAB altered new sync blocks to {me}' in told}")
    finally:
        if hostile.running:
            hostile.stop(signal.SIGKILL)
        for n in honest + [lagging]:
            if n.running:
                assert n.stop() == 0, n.tails()
