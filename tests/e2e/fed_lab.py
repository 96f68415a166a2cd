"""Set-up shared by the scenarios on a fed chain: one store fed by the test-only feeder
and copied to the other fed nodes, and the start of seeds before the rest."""

import shutil
import subprocess

from test_network import wait_listening
from test_store_kill import feeder_binary


def feed_copies(nodes, blocks: int, timeout: float = 300):
    """Feeds the first node's store with `blocks` blocks and copies it to the others,
    so that every one holds the same chain."""
    binary = feeder_binary()
    assert binary.is_file(), f"feeder is not built: {binary}"
    first = nodes[0].workdir
    subprocess.run([str(binary), "feed", str(first), str(blocks)], check=True, timeout=timeout,
                   capture_output=True)
    for n in nodes[1:]:
        shutil.copytree(first / "data.db", n.workdir / "data.db")


def start_seeds_first(nodes, seeds: int, start_s: float):
    """Starts the first `seeds` nodes and waits until they listen, then starts the others
    together and waits for each one's start-up line."""
    for n in nodes[:seeds]:
        n.start()
    for n in nodes[:seeds]:
        wait_listening(n, start_s)
    for n in nodes[seeds:]:
        n.start()
    for n in nodes[seeds:]:
        n.wait_for(r"\*\*\* Program startup \*\*\* ", start_s)


def feed_stages(first, stages, timeout: float = 300):
    """Feeds the store of `first` up to each height of `stages` ([(height, nodes)],
    heights ascending) and copies it to that stage's nodes before going on, so that
    they hold the same chain up to their stage's height."""
    binary = feeder_binary()
    assert binary.is_file(), f"feeder is not built: {binary}"
    for height, nodes in stages:
        subprocess.run([str(binary), "feed", str(first.workdir), str(height)], check=True, timeout=timeout,
                       capture_output=True)
        for n in nodes:
            shutil.copytree(first.workdir / "data.db", n.workdir / "data.db")


def feed_fork(node, top: int, fork_from: int, salt: int = 1, timeout: float = 300):
    """Feeds the node's store with the fed chain up to fork_from - 1 and with other
    blocks (amounts changed by `salt`) from fork_from up to `top`: a store that
    forked from the others at fork_from."""
    binary = feeder_binary()
    assert binary.is_file(), f"feeder is not built: {binary}"
    subprocess.run([str(binary), "feed", str(node.workdir), str(top), str(salt), str(fork_from)], check=True,
                   timeout=timeout, capture_output=True)
