"""Payments to a contract's caller while its call is in flight, on the shared 30-node
chain: the solc Token is deployed by a node's own account, which then calls its
`transfer`; from the moment the call is posted, the investors of five other nodes pay the
caller one coin each, one every 2 s, each built on its own node. The packager builds the
call's block on its view of the chain and every node checks it on its own, some with
payments stored since and some without. Every node must then store the same contract
block at the same height and answer the same balances of the caller, the payers and the
contract, and the Token's balances of the call, as the test computes them.
"""

from __future__ import annotations

import time

import pytest

import chain_lab as cl
import contract_lab as ct
from chain_lab import COIN, api, balance_of, blocks_of, top_of
from test_contract_http import STORED_S, TRANSFER_UNITS, build_deploy, call_params, post, token_balance

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
]

# Positions in ct.spare_nodes: the contract scenarios before this one deploy by the
# first three; the caller deploys its own Token, the payers follow it.
CALLER_SPARE = 3
FIRST_PAYER_SPARE = 4
PAYERS = 5
PAYMENT_COINS = 1
# The payments go out one after another at this spacing from the call's post on, so
# that they are stored over the whole time the call is on its way (its cycle, the
# dispatch, the packager's run and every node's check, about 10 s): some nodes check
# the call's block with a payment stored that others have not stored yet.
PAYMENT_GAP_S = 2.0
# A call built in this part of the 10 s has 3.5 s and more before its cycle closes.
SAFE_BUILD_S = (5.0, 6.5)
# From a deploy's post to every node storing it: the rest of its cycle, the dispatch,
# the batch's way to its packager, then signing and saving.
DEPLOY_STORED_S = ct.CYCLE_S + ct.DISPATCH_DELAY_S + ct.BATCH_S + STORED_S


def deployed_token(chain) -> tuple[object, str, str]:
    """The Token of this chain's payment scenarios, deployed once per run by a spare
    node's own account: (its node, the deployer, the deploy's hash), stored on every
    running node."""
    cached = getattr(chain, "payments_token", None)
    if cached is not None:
        return cached
    ct.wait_rejoined(chain)
    node = ct.spare_nodes(chain, CALLER_SPARE + 1)[CALLER_SPARE]
    deployer = chain.node_acct[node.index]["address"]
    ct.wait_for_phase(*SAFE_BUILD_S)
    built, _tx, _asked, _answered = build_deploy(node, deployer)
    deploy_hash = post(chain, node, built)
    running = [n for n in chain.nodes if n.running]
    chain.lab.wait_until(lambda: chain.landed_on(deploy_hash, running), DEPLOY_STORED_S,
                         f"every node stores the Token deploy {deploy_hash[:12]} of {node.name}", step=1.0)
    chain.payments_token = (node, deployer, deploy_hash)
    chain.say(f"Token {ct.first_contract_address(deployer)} deployed by {node.name} ({deploy_hash[:12]})")
    return chain.payments_token


def agreed(nodes, what: str, read) -> object:
    """read(n) of every node; fails naming each node's answer unless all are equal."""
    answers = cl.parallel(read, nodes, workers=len(nodes))
    assert all(a == answers[0] for a in answers), \
        (what, {n.name: a for n, a in zip(nodes, answers) if a != answers[0]}, "others:", answers[0])
    return answers[0]


def balances(nodes, addrs: list[str]) -> dict[str, int]:
    return agreed(nodes, "balances", lambda n: {a: balance_of(n, a) for a in addrs})


def block_holding(n, tx_hash: str, lowest: int) -> tuple[int, str]:
    """(height, hash) of the one stored block at or above `lowest` that holds tx_hash."""
    found = [(b["block"]["height"], b["block"]["hash"]) for b in blocks_of(n, lowest, top_of(n))
             if any(t["txHash"][2:] == tx_hash for t in b["tx"] or [])]
    assert len(found) == 1, (n.name, tx_hash, found)
    return found[0]


def test_payments_to_a_caller_in_flight_leave_one_block_and_one_balance_everywhere(chain):
    chain.require("bootstrap")
    node, caller, deploy_hash = deployed_token(chain)
    payers = ct.spare_nodes(chain, FIRST_PAYER_SPARE + PAYERS)[FIRST_PAYER_SPARE:]
    running = [n for n in chain.nodes if n.running]
    chain.settle(running)
    contract = ct.first_contract_address(caller)
    payer_addrs = {p.index: chain.inv_acct[p.index]["address"] for p in payers}
    watched = [caller, contract, *payer_addrs.values()]
    before = balances(running, watched)
    to = chain.node_acct[payers[0].index]["address"]
    held = agreed(running, "Token balances", lambda n: [token_balance(n, caller, deploy_hash, h) for h in (caller, to)])
    top = top_of(node)

    ct.wait_for_phase(*SAFE_BUILD_S)
    built = api(node, "/GetCallContractTransaction", call_params(caller, caller, deploy_hash, to))
    assert built["result"]["code"] == 0, built["result"]
    call_hash = post(chain, node, built)

    def pay(p):
        h, _ = chain.submit(p, "/GetTransaction",
                            {"fromAddr": [payer_addrs[p.index]],
                             "toAddr": [{"addr": caller, "value": str(PAYMENT_COINS)}],
                             "isFindUtxo": False, "txInfo": ""},
                            "payment to a caller in flight",
                            lambda gas, s=payer_addrs[p.index]: {s: -PAYMENT_COINS * COIN - gas,
                                                                 caller: PAYMENT_COINS * COIN})
        return h
    marks = chain.log_marks()
    posted = time.monotonic()
    sent = {}
    for k, p in enumerate(payers):
        time.sleep(max(0.0, posted + k * PAYMENT_GAP_S - time.monotonic()))
        sent[p.index] = pay(p)
    paid = chain.land(pay, "payments to a caller in flight", on=running, hashes=sent, marks=marks)
    chain.lab.wait_until(lambda: chain.landed_on(call_hash, running), STORED_S,
                         f"every node stores the call {call_hash[:12]}", step=1.0)
    chain.settle(running)

    # One contract block, at one height, on every node.
    height, block_hash = agreed(running, "the call's block", lambda n: block_holding(n, call_hash, top + 1))
    paid_at = sorted(block_holding(running[0], h, top + 1)[0] for h in paid.values())
    chain.say(f"the call {call_hash[:12]} of {node.name} stored at height {height} ({block_hash[2:14]}) on all "
              f"{len(running)} nodes; the {PAYERS} payments to its caller at heights {paid_at}")

    # The same balances everywhere, as the test computes them: each payer lost its
    # payment and the fee its build answered; the caller gained the payments less the
    # call's fee, which is below one payment; the contract holds what it held.
    after = balances(running, watched)
    for i, h in paid.items():
        addr = payer_addrs[i]
        assert after[addr] == before[addr] + chain.chain.effects[h][addr], (addr, before[addr], after[addr])
    call_fee = before[caller] + PAYERS * PAYMENT_COINS * COIN - after[caller]
    assert 0 < call_fee < PAYMENT_COINS * COIN, (before[caller], after[caller], call_fee)
    assert after[contract] == before[contract], (before[contract], after[contract])
    moved = agreed(running, "Token balances", lambda n: [token_balance(n, caller, deploy_hash, h) for h in (caller, to)])
    assert moved == [held[0] - TRANSFER_UNITS, held[1] + TRANSFER_UNITS], (held, moved)
    chain.say(f"every node answers the caller's, payers' and contract's balances the test computes "
              f"(the call's fee {call_fee}) and the Token's moved units")
