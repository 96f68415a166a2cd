"""A hostile peer beside the shared 30-node chain, on the node's own transport (the
lab-peer mode of the net test binary, in a 31st lab namespace under a development
account that no lab node runs): while an honest call of the Token is on its way, it
asks a node for the blocks of that one contract in all the pairs one seek request may
carry, and sends it, as many times as the node's transaction pool has threads, a
contract transaction that claims the height 2^31 - 1. The node answers the seek once
per contract and within its answer bound, refuses every claim at once with its logged
reason, and the honest call lands on every node.

The scenario runs after the chain's others (its file sorts last among them), so that
no later one counts the peer among a node's peers.
"""

from __future__ import annotations

import os
import signal

import pytest

import chain_lab as cl
import contract_lab as ct
from chain_lab import api
from test_contract_http import STORED_S, TRANSFER_UNITS, call_params, post, token_balance
from test_contract_payments import SAFE_BUILD_S, agreed, deployed_token
from test_network_peers import lab_peer_binary, wait_text

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
]

# The development node account of the peer: the last one, which neither a lab node nor
# a stake of the bootstrap uses.
PEER_ACCOUNT = 63
# The node the peer talks to: a seed, with which it registers first.
TARGET = 1
# The peer's own end, should the test not stop it first.
PEER_SECONDS = 180
REGISTER_S = 60
SEEK_S = 30
# The node's bound on the bytes of one seek answer.
SEEK_ANSWER_MAX_BYTES = 8 << 20
CLAIMED_HEIGHT = 2**31 - 1
# One claim per thread of the node's transaction pool.
CLAIMS = 50
# Every claim refused within this of its send: no store walk from the claimed height.
CLAIMS_REFUSED_S = 10
SEEK_ANSWER = r"^LAB seek answer of (\d+) bytes: (\d+) pairs, (\d+) contracts, (\d+) blocks carried$"
CLAIMS_SENT = rf"^LAB claims sent (\d+) of height {CLAIMED_HEIGHT}$"
# What the node logs for each claim it refuses.
REFUSAL = f"contract transaction claims height {CLAIMED_HEIGHT} above the own top"


def test_a_hostile_seek_and_claimed_height_leave_the_node_serving_honest_calls(chain):
    chain.require("bootstrap")
    node, caller, deploy_hash = deployed_token(chain)
    running = [n for n in chain.nodes if n.running]
    target = chain.lab[TARGET]
    to = chain.node_acct[TARGET]["address"]
    contract = ct.first_contract_address(caller)
    chain.settle(running)
    held = agreed(running, "Token balances", lambda n: [token_balance(n, caller, deploy_hash, h) for h in (caller, to)])
    peer = chain.lab.add_node(PEER_ACCOUNT)
    peer.binary = lab_peer_binary()
    marks = chain.log_marks()
    try:
        # The honest call is built on the node the peer then turns to, and is on its way
        # (its cycle, its manager, its packager, every node's check) while the peer acts.
        ct.wait_for_phase(*SAFE_BUILD_S)
        built = api(target, "/GetCallContractTransaction", call_params(caller, caller, deploy_hash, to))
        assert built["result"]["code"] == 0, built["result"]
        call_hash = post(chain, target, built)
        peer.start(["--gtest_filter=LabPeer.Run"], env={
            **os.environ,
            "ZOR_LAB_PEER_TARGET": chain.node_acct[TARGET]["address"],
            "ZOR_LAB_PEER_ACTIONS": "seek,claim",
            "ZOR_LAB_PEER_CONTRACT": contract,
            "ZOR_LAB_PEER_SECONDS": str(PEER_SECONDS),
        })
        wait_text(peer, rf"^LAB registered with {chain.node_acct[TARGET]['address']}$", REGISTER_S, source="stdout")

        # The seek of one contract in every pair: answered with that contract once and
        # its block, within the answer bound.
        seek = wait_text(peer, SEEK_ANSWER, SEEK_S, source="stdout")
        size, pairs, contracts, carried = (int(g) for g in seek.groups())
        assert size <= SEEK_ANSWER_MAX_BYTES and (pairs, contracts, carried) == (1, 1, 1), seek.group(0)

        # Every claim refused, at once.
        sent = wait_text(peer, CLAIMS_SENT, SEEK_S, source="stdout")
        assert int(sent.group(1)) == CLAIMS, sent.group(0)
        chain.lab.wait_until(lambda: target.log_since(marks[target.index]).count(REFUSAL) >= CLAIMS,
                             CLAIMS_REFUSED_S, f"{target.name} refuses the {CLAIMS} claims of height {CLAIMED_HEIGHT}")
        chain.say(f"the hostile peer's seek of 199 pairs was answered in {size} bytes naming the contract once; "
                  f"its {CLAIMS} claims of height {CLAIMED_HEIGHT} were refused by {target.name}")

        # The honest call lands on every node, and every node answers its effect.
        chain.lab.wait_until(lambda: chain.landed_on(call_hash, running), STORED_S,
                             f"every node stores the honest call {call_hash[:12]}", step=1.0)
        moved = agreed(running, "Token balances",
                       lambda n: [token_balance(n, caller, deploy_hash, h) for h in (caller, to)])
        assert moved == [held[0] - TRANSFER_UNITS, held[1] + TRANSFER_UNITS], (held, moved)
        chain.say(f"the honest call {call_hash[:12]} built on {target.name} meanwhile landed on all "
                  f"{len(running)} nodes")
    finally:
        if peer.running:
            peer.stop(signal.SIGKILL)
