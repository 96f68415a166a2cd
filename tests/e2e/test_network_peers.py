"""The peer network of eight nodes on the development accounts, in one lab: the node
maps fill, the 100 s node-list agreement logs every node's consensus lists, a stopped
node is deleted by its peers' heartbeat and admitted again after it resumes, and a
scripted ninth peer (the lab-peer mode of the net test binary) checks the echo, the
height notice and that a node-list answer signed by a foreign key is not counted."""

import os
import re
import signal
import time
from pathlib import Path

from test_network import account_of, prepare, wait_listening

# The system's own timers: agreement pass every 100 s, heartbeat every 60 s with a
# credit of 3, so a silent peer goes 120 to 180 s after the last sign of life.
AGREEMENT_S = 100
HEARTBEAT_BOUND_S = 180
FORGED = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"


def lab_peer_binary() -> Path:
    build = os.environ.get("ZOR_BUILD_DIR")
    base = Path(build) if build else Path(__file__).resolve().parents[2] / "build"
    return (base / "tests" / "test_net").resolve()


def wait_text(node, regex, timeout, since=0, source="log"):
    """Waits until regex matches the node's log (or stdout) after offset since."""
    read = node.log if source == "log" else node.stdout
    pattern = re.compile(regex, re.M)
    deadline = time.monotonic() + timeout
    while True:
        m = pattern.search(read()[since:])
        if m:
            return m
        if time.monotonic() >= deadline:
            raise AssertionError(f"{node.name}: {regex!r} not in {source} after {timeout} s\n" + node.tails())
        time.sleep(0.5)


def test_eight_nodes_agree_keep_alive_and_answer(make_lab):
    lab = make_lab(9)
    nodes = [lab[i] for i in range(1, 9)]
    seed, stopped, tool = lab[1], lab[8], lab[9]
    running = nodes[:7]
    addr = {n.index: account_of(n) for n in lab}
    for n in nodes:
        prepare(n, servers=[] if n is seed else [seed.ip])
    prepare(tool, servers=[seed.ip])

    started = {}
    try:
        # One after the other, each once its seed pass is over, so that every node
        # finds all earlier ones in its seed's list.
        for n in nodes:
            n.start()
            started[n.index] = time.monotonic()
            n.wait_for(r"\*\*\* Program startup \*\*\* ", 90)
            wait_listening(n)
            if n is not seed:
                n.wait_for(r"HandleRegisterNodeAck node\.id", 40)
        for n in nodes:
            for o in nodes:
                if o is not n:
                    n.wait_for(rf"addr\(0x{addr[o.index]}\)", 40)

        # Node 8 falls silent; its peers must delete it within the heartbeat bound.
        os.kill(stopped.pid, signal.SIGSTOP)
        stop_at = time.monotonic()

        tool.binary = lab_peer_binary()
        tool.start(["--gtest_filter=LabPeer.Run"], env={
            **os.environ,
            "ZOR_LAB_PEER_TARGET": addr[1],
            "ZOR_LAB_PEER_FORGED": FORGED,
            "ZOR_LAB_PEER_SECONDS": "150",
        })
        wait_text(tool, rf"^LAB echo answered by {addr[1]}$", 60, source="stdout")
        wait_text(tool, r"^LAB height sent$", 10, source="stdout")
        wait_text(seed, rf"success update {addr[9]}  to height 1234", 10)

        # The first agreement pass of every running node lists the other running
        # nodes (no stake anywhere: all of them in the unstake list).
        for n in running:
            left = started[n.index] + AGREEMENT_S + 60 - time.monotonic()
            for o in running:
                if o is not n:
                    wait_text(n, rf"UnstakeSyncNodeCount ADDR: {addr[o.index]} COUNT: \d+", max(left, 5))
        # The seed asked the scripted peer too, whose answer was signed by a foreign key.
        wait_text(tool, rf"^LAB forged sync answer to {addr[1]} signed by ", 30, source="stdout")
        wait_text(seed, rf"sync answer of {addr[9]} signed by \w+: not counted", 10)
        assert f"ADDR: {FORGED}" not in seed.log()

        # Deleted by every running peer within the bound (plus one period of slack for
        # the phase of the peers' timers against the stop).
        for n in running:
            left = stop_at + HEARTBEAT_BOUND_S + 20 - time.monotonic()
            wait_text(n, rf"DealHeart delete node: {addr[8]}", max(left, 5))
        deleted_at = time.monotonic()
        assert deleted_at - stop_at >= 110, "deleted before two heartbeat periods"
        offset = len(seed.log())
        os.kill(stopped.pid, signal.SIGCONT)
        # Back in the seed's node map once it registered again (its next agreement pass
        # at the latest: it then knows no peer and turns to its seed).
        wait_text(seed, rf"addr\(0x{addr[8]}\)", AGREEMENT_S + 20, since=offset)
    finally:
        for n in nodes:
            if n.running:
                try:
                    os.kill(n.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        if tool.running:
            tool.stop(signal.SIGKILL)
        for n in nodes:
            if n.running:
                assert n.stop() == 0
