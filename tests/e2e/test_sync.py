"""A node that starts with an empty store catches up with its peers by block sync.

Before start, the test-only feeder saves the same few signed blocks into the stores of
26 nodes; node 27 keeps the genesis block only. Peer choice needs at least 20 of 25
peers (every known peer counts while the own top is below 500). The lagging node's
rounds (every 15 s) first try sync from zero, which finds no completed 100-height
range among its peers and gives up after three runs, then run new sync: the peers
agree the hashes of heights 1 to 5, the node fetches those blocks and block
acceptance saves them. It must reach the peers' top with the same block hashes within
the deadline.
"""

import time

import pytest

import lab as labmod
from lab import SntpServer
from chain_lab import result, top_of
from fed_lab import feed_copies, start_seeds_first
from test_network import prepare

# A crowd: it runs after the light labs, never beside the shared chain (conftest.py).
pytestmark = pytest.mark.crowd

N_FED = 26
FED_BLOCKS = 5
LAGGING = N_FED + 1
START_S = 90
# Registration of 27 nodes takes about 20 s; three short from-zero runs and the new
# sync follow in 15 s rounds; saving the fetched blocks takes a cycle of 100 ms each.
CATCH_UP_S = 150


def block_hashes(node, top: int) -> list[str]:
    res = result(node, "/GetBlockByHeight", {"beginHeight": "0", "endHeight": str(top)}, timeout=60)
    assert res["code"] == 0, (node.name, res)
    return sorted((b["block"]["height"], b["block"]["hash"]) for b in res["blocks"])


def test_an_empty_node_catches_up_by_sync(make_lab):
    lab = make_lab(LAGGING)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
    # One store fed, copied to the other fed nodes: one chain everywhere.
    feed_copies(list(lab)[:N_FED], FED_BLOCKS, timeout=120)
    for n in (lab[1], lab[LAGGING]):
        n.update_config({"rpc": True})

    nodes = list(lab)
    try:
        start_seeds_first(nodes[:N_FED], 2, START_S)
        labmod.wait_until(lambda: lab[1].running and top_of(lab[1]) == FED_BLOCKS, 30, "node 1 at the fed top")
        reference = block_hashes(lab[1], FED_BLOCKS)
        assert len(reference) == FED_BLOCKS + 1

        # The lagging node joins once its peers are up, as a node that comes late.
        lagging = lab[LAGGING]
        lagging.start()
        lagging.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        deadline = time.monotonic() + CATCH_UP_S

        lab.wait_until(lambda: top_of(lagging) >= FED_BLOCKS, max(5, deadline - time.monotonic()),
                       f"node {LAGGING} at height {FED_BLOCKS} by sync", step=2.0)
        assert block_hashes(lagging, FED_BLOCKS) == reference
        log = lagging.log()
        assert "begin new sync" in log
    finally:
        for n in nodes:
            if n.running:
                assert n.stop() == 0, n.tails()
