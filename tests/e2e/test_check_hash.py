"""Check-hash agreement over 27 nodes: a checkpoint every thousand heights, and a node
whose chain differs from the majority's above height 900 repaired on the way.

Before start, the test-only feeder saves one chain of 2150 blocks into the stores of
26 nodes; node 27's store holds the same blocks up to 900 and a salted chain from 901
to 2150, and no agreed checkpoint. Every node's 30 s check must settle the check
hashes of 1000 and 2000 on the majority's value, which the test recomputes from the
block hashes that "/GetBlockByHeight" lists; node 27 ends with the majority's block at
every height. The sum-hash routes are asked from the hub on the way. Before that,
node 3 is stopped while its first check waits for the answers of peers of which ten
are paused: SIGTERM ends it with status 0 at once.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import time

import pytest

import lab as labmod
from lab import SntpServer
from chain_lab import parallel, result, top_of
from test_network import prepare, wait_listening
from test_store_kill import feeder_binary

# A crowd: it runs after the light labs, never beside the shared chain (conftest.py).
pytestmark = pytest.mark.crowd

N_NODES = 27
DIVERGENT = 27
FED_BLOCKS = 2150
SALT_FROM = 901
START_S = 120
# Two 30 s ticks settle 1000 and 2000 once every node answers; the answers are
# awaited up to 90 s each.
AGREE_S = 600
REPAIR_S = 900
# After its checkpoints are agreed, the repaired node's new sync reaches the top.
CATCH_UP_S = 300
SPAN = 100
# The first check starts one 30 s tick after start-up.
FIRST_CHECK_S = 90
# How long the asker has been waiting for answers when it is stopped.
ASKING_S = 3
# Far less than the 90 s wait.
# What ends a check's ask: too few nodes to ask, a timed-out wait, a tally.
ASK_ENDED = ("_GetSyncNode error", "nodes to ask", "wait sync height time out", "check hash of height",
             "maxIterator hash", "check of height")
STOP_S = 40


def list_digest(texts):
    joined = "".join(sorted(texts))
    return hashlib.sha256(joined[:-1].encode() if joined else b"").hexdigest()


def hashes_by_height(node, top):
    def chunk(begin):
        end = min(top, begin + SPAN)
        res = result(node, "/GetBlockByHeight", {"beginHeight": str(begin), "endHeight": str(end)}, timeout=60)
        assert res["code"] == 0, (node.name, res)
        return res["blocks"]

    out = {}
    for blocks in parallel(chunk, list(range(0, top + 1, SPAN + 1)), workers=4):
        for b in blocks:
            block_hash = b["block"]["hash"]
            # The view writes hashes with a "0x" prefix; the store keeps them bare.
            if block_hash.startswith("0x"):
                block_hash = block_hash[2:]
            out.setdefault(int(b["block"]["height"]), []).append(block_hash)
    return {h: sorted(v) for h, v in out.items()}


def check_hashes(by_height):
    sums = {}
    for c in range(100, 2001, 100):
        sums[c] = list_digest([list_digest(by_height[h]) for h in range(c - 99, c + 1)])
    first = list_digest([sums[c] for c in range(100, 1001, 100)])
    second = list_digest([first] + [sums[c] for c in range(1100, 2001, 100)])
    return first, second


def text(node, path):
    reply = node.http(path, timeout=30)
    assert reply.status == 200, (node.name, path, reply.status)
    return reply.text


def stored_checks(node):
    body = text(node, "/printCalcHash?startHeight=1000&endHeight=2000")
    found = {}
    for line in body.splitlines():
        if line.startswith("blockHeight: "):
            height, _, hash_part = line[len("blockHeight: "):].partition("\t sumHash: ")
            found[int(height)] = hash_part
    return found


def test_checkpoints_are_agreed_and_a_divergent_node_repaired(make_lab):
    binary = feeder_binary()
    assert binary.is_file(), f"feeder is not built: {binary}"
    lab = make_lab(N_NODES)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
        n.update_config({"rpc": True})
    phases = {}

    t0 = time.monotonic()
    first = lab[1].workdir
    subprocess.run([str(binary), "feed", str(first), str(FED_BLOCKS)], check=True, timeout=1800,
                   capture_output=True)
    for n in list(lab)[1:N_NODES - 1]:
        shutil.copytree(first / "data.db", n.workdir / "data.db")
    subprocess.run([str(binary), "feed", str(lab[DIVERGENT].workdir), str(FED_BLOCKS), "1", str(SALT_FROM)],
                   check=True, timeout=1800, capture_output=True)
    phases["feeding"] = time.monotonic() - t0

    nodes = list(lab)
    try:
        t0 = time.monotonic()
        for n in nodes[:2]:
            n.start()
        for n in nodes[:2]:
            wait_listening(n, START_S)
        for n in nodes[2:]:
            n.start()
        for n in nodes[2:]:
            n.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
        phases["registration"] = time.monotonic() - t0

        # SIGTERM while a check waits for its answers ends the node at once. With ten
        # peers paused, fewer than nine in ten of those asked can answer, so the wait
        # would otherwise last its whole 90 s.
        t0 = time.monotonic()
        asker, paused = lab[3], nodes[3:13]
        lab.wait_until(lambda: result(asker, "/GetPeerList").get("size") == N_NODES - 1, FIRST_CHECK_S,
                       f"{asker.name} knows every other node", step=0.5)
        for n in paused:
            os.kill(n.pid, signal.SIGSTOP)
        try:
            offset = asker.log_size()

            def waiting():
                """The asker's check since its last own sum is still waiting for answers."""
                text = asker.log_since(offset)
                if "self tempHash: " not in text:
                    return False
                last = text[text.rindex("self tempHash: "):]
                return not any(t in last for t in ASK_ENDED)

            lab.wait_until(lambda: waiting() and (time.sleep(ASKING_S) or waiting()), FIRST_CHECK_S,
                           f"{asker.name} waiting for the answers of a check", step=0.5)
            stopping = time.monotonic()
            assert asker.stop(signal.SIGTERM, timeout=STOP_S) == 0, asker.tails()
            phases["stop during a check"] = time.monotonic() - stopping
        finally:
            for n in paused:
                os.kill(n.pid, signal.SIGCONT)
        restarted = asker.log_size()
        asker.start()
        lab.wait_until(lambda: "*** Program startup *** " in asker.log_since(restarted), START_S,
                       f"{asker.name} started again", step=0.5)
        phases["paused peers"] = time.monotonic() - t0

        # The routes, asked from the hub while the checks run.
        hub_node = lab[1]
        assert text(hub_node, "/printhundredhash?startHeight=150") == "startHeight error"
        assert text(hub_node, "/printhundredhash?startHeight=100") == "endHeight error"
        cut = text(hub_node, "/printhundredhash?startHeight=2100&endHeight=900000")
        assert cut.startswith(f"max_height = {FED_BLOCKS}\nblockHeight: 2100\t sumHash: "), cut

        reference = hashes_by_height(lab[1], FED_BLOCKS)
        expected = check_hashes(reference)

        t0 = time.monotonic()
        majority = nodes[:N_NODES - 1]
        lab.wait_until(lambda: all(len(stored_checks(n)) == 2 for n in majority), AGREE_S,
                       "check hashes of 1000 and 2000 on the fed nodes", step=5.0)
        phases["first agreement"] = time.monotonic() - t0
        for n in majority:
            assert stored_checks(n) == {1000: expected[0], 2000: expected[1]}, n.name
        assert text(lab[1], "/printCalcHash?startHeight=1000&endHeight=5000").startswith("max_height = 2000")

        t0 = time.monotonic()
        divergent = lab[DIVERGENT]
        lab.wait_until(lambda: stored_checks(divergent) == {1000: expected[0], 2000: expected[1]}, REPAIR_S,
                       f"node {DIVERGENT} repaired and agreed", step=5.0)
        phases["repair"] = time.monotonic() - t0
        # Agreeing on 2000 needs its blocks up to 2100 only: new sync may still be
        # fetching the last ones.
        lab.wait_until(lambda: top_of(divergent) >= FED_BLOCKS, CATCH_UP_S,
                       f"node {DIVERGENT} back at the top {FED_BLOCKS}", step=5.0)
        lab.wait_until(lambda: hashes_by_height(divergent, FED_BLOCKS) == reference, CATCH_UP_S,
                       f"node {DIVERGENT} with the majority's block at every height", step=5.0)
        log = divergent.log()
        assert "rollback block height: 2001" in log or "delete height sum hash at height 2100" in log
        assert "delete height sum hash at height 1000" in log or "rollback block height: 901" in log
        hundred = "/printhundredhash?startHeight=100&endHeight=2100"
        assert text(divergent, hundred) == text(lab[1], hundred)
    finally:
        print("check-hash phases: " + ", ".join(f"{k} {v:.0f} s" for k, v in phases.items()))
        for n in nodes:
            if n.running:
                assert n.stop() == 0, n.tails()
