"""Contract transactions built over HTTP on the shared 30-node chain, tried as a new
user would: the solc Token deployed with "/GetDeployContractTransaction" by a node's
own account, the reply signed by the test's signing client (zor_sign.py) and posted to
"/SendContractMessage"; the transaction reaches the distribution manager its identity
names, whose dispatcher sends the cycle's batch to a packager drawn among the
qualified nodes; that packager checks and runs it and builds the contract block, which
every node checks by running it again and stores. The stored Token is then read with
an off-chain call of `balanceOf` and called with a `transfer` built in the cycle
blackout (answered once it is over), which lands on every node too. Bad call input is
answered with its code, a reverting call with the EVM's, and a deploy asked in the
blackout is answered once it is over, with a time after it.
"""

from __future__ import annotations

import hashlib
import json
import math
import time

import pytest

import chain_lab as cl
import contract_lab as ct
from chain_lab import api, result

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
]

TRANSFER_UNITS = 4321
# A deploy built in this part of the 10 s has 4.5 s and more before its cycle (from
# second 5) closes at second 11.
SAFE_BUILD_S = (5.0, 6.5)
# The blackout deploy is asked this early in the blackout; it waits 1 s steps.
BLACKOUT_ASK_S = (ct.BLACKOUT_FROM_S, ct.BLACKOUT_FROM_S + 0.5)
# A build's time is the node's clock when it ran (the machine's, as the test's).
CLOCK_SLACK_S = 1.0
# From its block's build to every node storing it (signing, broadcast, a save cycle).
STORED_S = 60


def deploy_params(deployer: str) -> dict:
    return {"addr": "0x" + deployer, "nContractType": "0", "info": "{}", "contract": ct.token_code(),
            "data": "0x" + ct.word(ct.TOKEN_SUPPLY), "pubstr": "", "isFindUtxo": False,
            "txInfo": "the Token, deployed over HTTP"}


def call_params(caller: str, deployer: str, deploy_hash: str, to: str) -> dict:
    return {"addr": "0x" + caller, "deployer": "0x" + deployer, "deployutxo": "0x" + deploy_hash,
            "args": "0x" + ct.call_input("transfer(address,uint256)", to, TRANSFER_UNITS), "pubstr": "",
            "tip": "0", "money": "0", "istochain": "true", "isFindUtxo": False, "txInfo": "",
            "contractAddress": "0x" + ct.first_contract_address(deployer)}


def build_deploy(node, deployer: str) -> tuple[dict, dict, float, float]:
    """Asks the node for the Token's deploy; answers the reply document, its
    transaction, and the times the question left and the answer came."""
    asked = time.time()
    built = api(node, "/GetDeployContractTransaction", deploy_params(deployer))
    answered = time.time()
    res = built["result"]
    assert res["code"] == 0 and res["message"] == "success", (node.name, res)
    return built, json.loads(res["txJson"]), asked, answered


def post(chain, node, built: dict) -> str:
    """Signs the reply with the test's own client, posts it; answers the hash."""
    signed = chain.signer.sign_reply(built, chain.keys)
    sent = node.http("/SendContractMessage", signed, timeout=20)
    assert sent.status == 200, (node.name, sent.status, sent.text[:500])
    res = sent.json()["result"]
    tx_hash = chain.signer.signed_hash(signed)
    assert (res["code"], res["message"], res["txHash"]) == (0, "success", "0x" + tx_hash), (node.name, res)
    return tx_hash


def tx_seconds(tx: dict) -> float:
    return int(tx["time"]) / 1e6


def token_balance(node, deployer: str, deploy_hash: str, holder: str) -> int:
    """The Token's balanceOf(holder), run by the node off the chain: the call's output
    word in the TxInfo of the transaction it answers."""
    params = {**call_params(deployer, deployer, deploy_hash, holder), "istochain": "false",
              "args": "0x" + ct.call_input("balanceOf(address)", holder)}
    res = result(node, "/GetCallContractTransaction", params)
    assert res["code"] == 0, (node.name, res)
    return int(json.loads(json.loads(res["txJson"])["data"])["TxInfo"]["output"], 16)


def test_token_deployed_over_http_reaches_its_manager_and_a_packager(chain):
    chain.require("bootstrap")
    ct.wait_rejoined(chain)
    node = ct.spare_nodes(chain, 1)[0]
    deployer = chain.node_acct[node.index]["address"]
    top = cl.top_of(node)
    marks = chain.log_marks()
    ct.wait_for_phase(*SAFE_BUILD_S)
    built, tx, asked, answered = build_deploy(node, deployer)

    # Unsigned, paid by the deployer, the creation code with the supply after it, for
    # the deployer's first contract address.
    assert not tx.get("hash") and tx["utxo"]["vin"], tx
    assert set(tx["utxo"]["owner"]) == {deployer} and all("vinSign" not in v for v in tx["utxo"]["vin"]), tx
    info = json.loads(tx["data"])["TxInfo"]
    contract = ct.first_contract_address(deployer)
    assert info["input"] == ct.token_code() + ct.word(ct.TOKEN_SUPPLY)
    assert (info["sender"].lower(), info["recipient"]) == (deployer.lower(), contract), info
    assert asked - CLOCK_SLACK_S <= tx_seconds(tx) <= answered + CLOCK_SLACK_S, (asked, tx["time"], answered)
    # The message that will carry it: no transaction in it yet, the touched contract,
    # the build height's base and the manager's VRF record.
    msg = json.loads(built["result"]["contractJs"])
    tx_info = msg["txMsgReq"]["txMsgInfo"]
    assert "tx" not in tx_info and contract in tx_info["contractStorageList"], msg
    assert 0 < int(tx_info["nodeHeight"]) <= top and "vrfInfo" in msg["txMsgReq"], msg

    # The manager the transaction names is the one its builder drew.
    assert ct.MANAGER_LINE.findall(node.log_since(marks[node.index])) == [tx["identity"]]
    manager = ct.node_of(chain, tx["identity"])
    tx_hash = post(chain, node, built)
    ct.wait_intake(chain, manager, tx_hash, marks[manager.index])
    chain.say(f"Token deploy {tx_hash[:12]} built on {node.name}, signed by the test, accepted at "
              f"{manager.name}'s intake")

    # When its cycle is over the manager sends the batch to a packager it drew among the
    # qualified nodes (every lab node staked and was invested in).
    cycle_start = math.floor(tx_seconds(tx) / ct.CYCLE_S) * ct.CYCLE_S
    wait_s = max(0.0, cycle_start + ct.DISPATCH_DELAY_S - time.time()) + ct.BATCH_S
    packager, candidates = ct.dispatched(manager, tx_hash, marks[manager.index], wait_s)
    qualified = {a["address"].lower() for a in chain.node_acct.values()}
    assert packager in candidates and {c.lower() for c in candidates} <= qualified, (packager, candidates)
    packager_node = ct.node_of(chain, packager)
    checks: list = []

    def checked():
        checks[:] = ct.batch_checked_on(chain, marks, tx["identity"])
        return checks
    chain.lab.wait_until(checked, ct.BATCH_S, f"{packager_node.name} (the packager) checks the batch of {manager.name}")
    assert [(n.name, size, code) for n, size, code in checks] == \
        [(packager_node.name, 1, ct.BATCH_CHECKED_CODE)], checks
    chain.say(f"the batch went from {manager.name} to {packager_node.name}, drawn among "
              f"{len(candidates)} candidates; checked there with code {checks[0][2]}")

    # The packager verifies the deploy as its issuing node would, runs it on the EVM and
    # builds the contract block on the height it ran at. No node checks contract
    # blocks yet, so the block is then refused by its own check.
    outcome: list = []

    def ran():
        found = ct.bucket_outcome(packager_node, marks[packager_node.index])
        outcome[:] = [found] if found else []
        return bool(outcome)
    chain.lab.wait_until(ran, ct.BATCH_S, f"{packager_node.name} runs the bucket and builds its block")
    (size, kept, height), block = outcome[0]
    assert (size, kept) == (1, 1), packager_node.log_since(marks[packager_node.index])[-4000:]
    assert height > top, (height, top)
    assert block == "built", block
    chain.say(f"{packager_node.name} ran the deploy and built the contract block at height {height}")

    # Its signers and then every node check the block by running the deploy again, and
    # store it: the Token's constructor minted the supply to the deployer.
    running = [n for n in chain.nodes if n.running]
    chain.lab.wait_until(lambda: chain.landed_on(tx_hash, running), STORED_S,
                         f"every node stores the deploy {tx_hash[:12]}", step=1.0)
    other = chain.node_acct[ct.spare_nodes(chain, 2)[1].index]["address"]
    readers = [node, packager_node, running[0]]
    assert [token_balance(n, deployer, tx_hash, h) for n in readers for h in (deployer, other)] == \
        [ct.TOKEN_SUPPLY, 0] * len(readers)
    chain.say(f"the deploy is stored on all {len(running)} nodes; balanceOf answers the supply")

    # A reverting call (an unknown selector) answers the EVM's code and text.
    reverted = result(node, "/GetCallContractTransaction",
                      {**call_params(deployer, deployer, tx_hash, other), "args": "0xdeadbeef", "istochain": "false"})
    assert reverted["code"] == -300 and reverted["message"].startswith("Evm failed to call contract! error:") \
        and reverted["message"].endswith("Execution terminated with REVERT opcode."), reverted

    # A transfer of the stored Token asked in the blackout: answered after it, with a
    # fresh time, then signed, posted and landed on every node.
    marks = chain.log_marks()
    at = ct.wait_for_phase(*BLACKOUT_ASK_S)
    blackout_end = at - ct.phase(at) + ct.BLACKOUT_PERIOD_S
    built = api(node, "/GetCallContractTransaction", call_params(deployer, deployer, tx_hash, other))
    answered = time.time()
    res = built["result"]
    assert res["code"] == 0 and res["message"] == "success", res
    call = json.loads(res["txJson"])
    assert answered >= blackout_end and blackout_end <= tx_seconds(call) <= answered + CLOCK_SLACK_S, \
        (blackout_end, call["time"], answered)
    assert "XXXX txHash:" in node.log_since(marks[node.index]), "the call builder did not wait in the blackout"
    call_hash = post(chain, node, built)
    ct.wait_intake(chain, ct.node_of(chain, call["identity"]), call_hash, marks[ct.node_of(chain, call["identity"]).index])
    chain.lab.wait_until(lambda: chain.landed_on(call_hash, running), STORED_S,
                         f"every node stores the transfer {call_hash[:12]}", step=1.0)
    assert [token_balance(n, deployer, tx_hash, h) for n in readers for h in (deployer, other)] == \
        [ct.TOKEN_SUPPLY - TRANSFER_UNITS, TRANSFER_UNITS] * len(readers)
    chain.say(f"the transfer {call_hash[:12]} landed on all nodes; balanceOf answers the moved units")


BAD_CALLS = [
    ("tip without its integer part", {"tip": ".5"}, -3, "input contract tip error !"),
    ("tip without its fraction", {"tip": "1."}, -3, "input contract tip error !"),
    ("negative tip", {"tip": "-1"}, -3, "input contract tip error !"),
    ("tip with an exponent", {"tip": "1e3"}, -3, "input contract tip error !"),
    ("negative amount sent", {"money": "-1"}, -4, "money regex match error"),
    ("unknown deploy hash", {}, -7, "get contract transaction failed!!"),
]


@pytest.mark.parametrize("what,change,code,message", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_call_input_is_answered_with_its_code(chain, what, change, code, message):
    chain.require("bootstrap")
    node = ct.spare_nodes(chain, 1)[0]
    caller = chain.node_acct[node.index]["address"]
    unknown = hashlib.sha256(b"no deploy of this hash").hexdigest()
    params = {**call_params(caller, caller, unknown, caller), **change}
    res = result(node, "/GetCallContractTransaction", params)
    assert (res["code"], res["message"]) == (code, message), (what, res)
    assert "txJson" not in res or not res["txJson"], (what, res)


def test_deploy_asked_in_the_blackout_is_answered_after_it(chain):
    chain.require("bootstrap")
    # Another deployer than the first scenario's, whose deploy is still pending.
    node = ct.spare_nodes(chain, 2)[1]
    deployer = chain.node_acct[node.index]["address"]
    marks = chain.log_marks()
    at = ct.wait_for_phase(*BLACKOUT_ASK_S)
    blackout_end = at - ct.phase(at) + ct.BLACKOUT_PERIOD_S
    built, tx, asked, answered = build_deploy(node, deployer)
    assert answered >= blackout_end, f"answered {blackout_end - answered:.3f} s before the blackout ended"
    assert blackout_end <= tx_seconds(tx) <= answered + CLOCK_SLACK_S, (blackout_end, tx["time"], answered)
    assert not ct.in_blackout(tx_seconds(tx))
    assert "XXXX UTC Time:" in node.log_since(marks[node.index]), "the builder did not wait in the blackout"
    # Its fresh time is one the manager accepts.
    manager = ct.node_of(chain, tx["identity"])
    tx_hash = post(chain, node, built)
    ct.wait_intake(chain, manager, tx_hash, marks[manager.index])
    chain.say(f"a deploy asked at second {ct.phase(asked):.2f} of the 10 s was answered "
              f"{answered - blackout_end:.2f} s after the blackout, accepted at {manager.name}'s intake")
