"""Transactions over HTTP on a young lab network: each node builds an unsigned
transaction, the test signs it with its own client (zor_sign.py) and submits it, and
the issuing node's intake gives its verdict. No block is made here (a block needs 26
nodes), so a transaction that passes every rule ends at the pending pool: intake
answers 0 once the pool runs, and until then kIntakeNoPool with its log line.

The HTTP calls a scenario makes (every body also carries "id" and "jsonrpc"):
    POST /GetStakeTransaction  {"params": {"fromAddr", "stakeAmount": "20000",
        "PledgeType": "0", "commissionRate": "10", "isFindUtxo": false, "txInfo": ""}}
    POST /GetInvestTransaction {"params": {"fromAddr", "toAddr", "investAmount",
        "investType": "0", "isFindUtxo": false, "txInfo": ""}}
    POST /GetTransaction       {"params": {"fromAddr": [addr], "toAddr":
        [{"addr", "value"}], "isFindUtxo": false, "txInfo": ""}}
    POST /SendMessage          zor_sign.sign_reply(reply of a build route, keys)
"""

import json
import re
import time

import pytest

import lab as labmod
import zor_sign
from lab import SntpServer, wait_until
from test_network import prepare, wait_listening

HTTP_PORT = 41517
NODES = 8
COIN = 100_000_000
STAKE = 20_000 * COIN
GAS_PRICE = 100
# Intake's answer for a transaction that passed every rule: pooled.
INTAKE_POOLED = 0
# Intake codes of a refusal by the verification rules are shifted by this.
INTAKE_VERIFY_SHIFT = -10000
UNREADABLE_DOCUMENT = -3001
# The issuing node is not (yet) a qualified verify node: every other rule passed.
NOT_QUALIFIED_ISSUER = INTAKE_VERIFY_SHIFT - 5
PENDING_SECONDS = 30


def envelope(params, id_="1"):
    return {"id": id_, "jsonrpc": "2.0", "params": params}


def call(node, path, body):
    r = node.http(path, body, timeout=30)
    assert r.status == 200, (path, r.status, r.body if hasattr(r, "body") else "")
    assert r.headers.get("Content-Type") == "application/json", r.headers
    return r.json()


def stake_body(addr, amount="20000", pledge="0", rate="10", info=""):
    return envelope({"fromAddr": addr, "stakeAmount": amount, "PledgeType": pledge,
                     "commissionRate": rate, "isFindUtxo": False, "txInfo": info})


def invest_body(addr, node, amount="1500", kind="0", info=""):
    return envelope({"fromAddr": addr, "toAddr": node, "investAmount": amount,
                     "investType": kind, "isFindUtxo": False, "txInfo": info})


def transfer_body(addr, to, value, info=""):
    return envelope({"fromAddr": [addr], "toAddr": [{"addr": to, "value": value}],
                     "isFindUtxo": False, "txInfo": info})


def balance(node, addr):
    result = call(node, "/GetBalance", envelope({"addr": addr}))["result"]
    assert result["code"] == 0, result
    return int(result["balance"])


def gas_of(tx):
    """The gas the rules give a transaction, computed here from its fields."""
    utxo = tx["utxo"]
    units = 34 * len(utxo.get("owner", [])) + 64 * sum(len(v.get("prevOut", [])) for v in utxo.get("vin", []))
    units += 34 * len(utxo.get("vout", []))
    units += sum(len(tx.get(k, "").encode()) for k in ("type", "data", "info", "reserve0", "reserve1"))
    return GAS_PRICE * units


def check_built(reply, sender, funds, first_vout, tx_type):
    """The unsigned transaction of a build reply: the sender's inputs only, outputs
    (first, change, gas) that add up with the gas to the sender's funds."""
    result = reply["result"]
    assert result["code"] == 0, reply
    tx = zor_sign.parse_tx(result["txJson"])
    assert "hash" not in tx and "verifySign" not in tx
    assert tx["utxo"]["owner"] == [sender]
    assert all("vinSign" not in v for v in tx["utxo"]["vin"])
    assert "multiSign" not in tx["utxo"]
    assert tx["txType"] == tx_type and tx["type"] == "Tx" and tx["consensus"] == 7
    vouts = [(v["addr"], int(v.get("value", 0))) for v in tx["utxo"]["vout"]]
    gas = gas_of(tx)
    assert vouts[0] == first_vout
    assert vouts[1][0] == sender
    assert vouts[2] == ("VirtualBurnGas", gas)
    assert int(result["gas"]) == gas and int(result["time"]) == int(tx["time"])
    assert sum(v for _, v in vouts[:2]) + gas == funds
    assert result["txType"] == "0" and result["vrfJson"] == "{}"
    return tx


def submit(node, reply, keys):
    doc = zor_sign.sign_reply(reply, keys)
    answer = call(node, "/SendMessage", doc)
    assert answer["method"] == "SendMessage" and answer["id"] == reply["id"]
    assert answer["result"]["txHash"] == "0x" + zor_sign.signed_hash(doc), answer
    return answer["result"], doc


def assert_accepted(node, result):
    assert result["code"] == INTAKE_POOLED, (result, node.tails())


def http_lab_nodes(lab):
    """The lab's nodes configured with the HTTP API on and node 1 as the others' seed,
    not started; the hub answers their NTP requests."""
    SntpServer(lab.hub)
    nodes = list(lab)
    for n in nodes:
        prepare(n, servers=[] if n is nodes[0] else [nodes[0].ip])
        n.update_config({"rpc": True, "http_port": HTTP_PORT})
    return nodes


@pytest.fixture(scope="module")
def net(lab_ready):
    lab = labmod.Lab(NODES)
    try:
        nodes = http_lab_nodes(lab)
        for n in nodes:
            n.start()
        for n in nodes:
            n.wait_for(r"\*\*\* Program startup", 90)
            wait_listening(n)
        yield nodes
        for n in nodes:
            assert n.running, n.tails()
    finally:
        lab.close()


@pytest.fixture(scope="module")
def keys():
    return zor_sign.load_dev_keys()


@pytest.fixture(scope="module")
def dev():
    return labmod.dev_accounts()


# When node 1's stake was built: its outputs stay pending for PENDING_SECONDS.
BUILT_AT = {}


def test_each_node_stakes_over_http_and_its_intake_verifies_the_signed_stake(net, keys, dev):
    for node in net:
        addr = node.account
        funds = balance(node, addr)
        reply = call(node, "/GetStakeTransaction", stake_body("0x" + addr))
        assert reply["method"] == "GetStakeTransaction"
        tx = check_built(reply, addr, funds, ("VirtualStake", STAKE), 2)
        assert tx["identity"] == addr  # a young chain: the building node issues
        assert json.loads(tx["data"]) == {"TxInfo": {"CommissionRate": 0.1, "StakeAmount": STAKE,
                                                     "StakeType": "Net"}}
        assert reply["result"]["height"] == "0"
        BUILT_AT.setdefault("stake", time.monotonic())
        result, _ = submit(node, reply, keys)
        assert_accepted(node, result)

    # The outputs stay pending for the sender: a second build is refused.
    again = call(net[0], "/GetStakeTransaction", stake_body(net[0].account))["result"]
    assert (again["code"], again["message"]) == (-18, "utxo is using!"), again


def test_a_transfer_signed_by_the_client_passes_the_rules(net, keys, dev):
    node = net[1]
    sender, to = dev["investors"][0]["address"], dev["investors"][1]["address"]
    funds = balance(node, sender)
    reply = call(node, "/GetTransaction", transfer_body("0x" + sender, "0x" + to, "1000.5"))
    assert reply["method"] == "GetTransaction"
    check_built(reply, sender, funds, (to, 1000 * COIN + COIN // 2), 1)
    result, _ = submit(node, reply, keys)
    if result["code"] == NOT_QUALIFIED_ISSUER:
        # Signatures and ledger rules come first; no node is a qualified issuer of
        # transfers before the stakes are in blocks.
        node.wait_for(r"Verify fail ret-5", 10)
    else:
        assert_accepted(node, result)


def test_submissions_the_rules_refuse_are_answered_with_their_code(net, keys, dev):
    node = net[2]
    investors = [a["address"] for a in dev["investors"]]

    bad = envelope({})
    bad.pop("params")
    bad["result"] = {"txJson": "{not json", "vrfJson": "{}", "height": "0", "txType": "0"}
    answer = call(node, "/SendMessage", bad)
    assert answer["result"]["code"] == UNREADABLE_DOCUMENT and answer["method"] == "SendMessage", answer

    # Signed with a key that is not the owner's.
    reply = call(node, "/GetTransaction", transfer_body(investors[2], investors[3], "1"))
    assert reply["result"]["code"] == 0, reply
    forged = dict(keys, **{investors[2]: keys[investors[3]]})
    result, _ = submit(node, reply, forged)
    assert result["code"] < NOT_QUALIFIED_ISSUER, (result, node.tails())
    assert result["message"] == "TxHelper::SendMessage error"

    # Spends outputs the owner it names does not hold (every development account is paid
    # by the one genesis transaction; the genesis account itself kept no output of it),
    # signed by that owner.
    reply = call(node, "/GetTransaction", transfer_body(investors[4], investors[5], "1"))
    assert reply["result"]["code"] == 0, reply
    tx = zor_sign.parse_tx(reply["result"]["txJson"])
    tx["utxo"]["owner"] = [dev["genesis"]["address"]]
    reply["result"]["txJson"] = json.dumps(tx)
    result, _ = submit(node, reply, keys)
    assert result["code"] < NOT_QUALIFIED_ISSUER, (result, node.tails())

    # A height that is not a number is the route's read failure, nothing handed over.
    doc = zor_sign.sign_reply(reply, keys)
    doc["result"]["height"] = "abc"
    refused = node.http("/SendMessage", doc)
    assert refused.status == 200 and "EXCEPTION_WHAT" not in refused.headers
    assert refused.json()["result"]["code"] == 9090, refused.text
    assert refused.json()["result"]["message"] == "pase fail:height is not a number: abc"


def test_building_routes_refuse_bad_requests_with_their_codes(net, dev):
    node = net[3]
    me = node.account
    other = dev["investors"][7]["address"]
    cases = [
        ("/GetStakeTransaction", stake_body(""), -3),
        ("/GetStakeTransaction", stake_body("nope"), -3),
        ("/GetStakeTransaction", stake_body(me, "01"), -3004),
        ("/GetStakeTransaction", stake_body(me, "1."), -3004),
        ("/GetStakeTransaction", stake_body(me, "-1"), -3004),
        ("/GetStakeTransaction", stake_body(me, "1e3"), -3004),
        ("/GetStakeTransaction", stake_body(me, "0"), -5),
        ("/GetStakeTransaction", stake_body(me, "19999.99999999"), -6),
        ("/GetStakeTransaction", stake_body(me, "92233720368.54775808"), -5),
        ("/GetStakeTransaction", stake_body(me, "92233720368"), -15),
        ("/GetStakeTransaction", stake_body(me, pledge="1"), -7),
        ("/GetStakeTransaction", stake_body(me, rate="4"), -1),
        ("/GetStakeTransaction", stake_body(me, rate="21"), -1),
        ("/GetStakeTransaction", stake_body(me, info="x" * 769), -9),
        ("/GetInvestTransaction", invest_body(other, ""), -4),
        ("/GetInvestTransaction", invest_body(other, me, "01"), -3004),
        ("/GetInvestTransaction", invest_body(other, me, "1499.99999999"), -5),
        ("/GetInvestTransaction", invest_body(other, dev["nodes"][40]["address"]), -103),
        ("/GetTransaction", transfer_body(me, me, "1"), -5),
        ("/GetTransaction", transfer_body(me, "", "1"), -4),
        ("/GetTransaction", transfer_body(me, other, "1e3"), -3004),
        ("/GetTransaction", transfer_body(me, other, "0"), -6),
        ("/GetTransaction", transfer_body(me, other, "92233720368"), -12),
        ("/GetTransaction", transfer_body(me, other, "1", "x" * 769), -7),
        ("/GetUnStakeTransaction", envelope({"fromAddr": me, "utxoHash": "0" * 64, "isFindUtxo": False,
                                             "txInfo": ""}), -101),
        ("/GetDisInvestTransaction", envelope({"fromAddr": other, "toAddr": me, "utxoHash": "0" * 64,
                                               "isFindUtxo": False, "txInfo": ""}), -101),
    ]
    for path, body, code in cases:
        result = call(node, path, body)["result"]
        assert result["code"] == code, (path, body, result)
    assert node.running, node.tails()


def test_the_pending_outputs_build_again_after_their_period(net):
    started = BUILT_AT.get("stake")
    if started is None:
        pytest.skip("no stake was built")
    time.sleep(max(0.0, started + PENDING_SECONDS + 2 - time.monotonic()))
    reply = call(net[0], "/GetStakeTransaction", stake_body(net[0].account))
    assert reply["result"]["code"] == 0, reply
