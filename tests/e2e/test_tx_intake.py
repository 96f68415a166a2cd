"""Intake at the issuing node on an 8-node lab: a transaction submitted at one node
(X) that names another node (Y) as its issuing node is relayed to Y as a `TxMsgReq`,
taken in by Y's intake, signed by Y and pooled; Y's block builder then cannot find
signers for it among 8 nodes and retries the designation itself at its next passes.

Who issues: the VRF draw of the issuing node applies only while the chain's newest
block is at most 30 s old. Eight nodes make no block (a block needs a signer ring of
at least 25 nodes), so on this lab every build names its building node as the issuing
node (the own node issues up to height 500): the reply's "txType" is "0" and
"vrfJson" is "{}". The scenario therefore builds on Y and submits at X, which is what a
wallet that asks one node to build and another to send does; X hands the message to
the node the transaction names. There is no draw to repeat.

What the issuing node may take: before any stake is in a block no node is a
qualified verify node, so Y's intake refuses a transfer at its own qualification step
(-10000 shift, -5) and passes a stake (stakes and investments skip that step while the
chain is young).

Log lines asserted (H the transaction hash, H6 its first 6 characters):
    X  "*** rpc send tx hash: H", "DropshippingTx txHash:H sent to Y"
    Y  "Start DoHandleTx txHash:H6", "add verify sign addr = Y", "End DoHandleTx txHash:H6"
    Y  "TTT NodelistHeight discontent, repeat commit tx ,NodeHeight:0, txUtxoHeight:0",
       "local verifyVrfDataSource fail!!!,txhash:H, HeightAddrs.size:7,
        buildBlockHeight:0, ret:-5", "UpdateTxMsg failed txHash:H, ret:-103"
    Y  (transfer) "Verify fail ret-5", "trasaction H turnover fail -10005"
"""

import re
import time

import pytest

import lab as labmod
import zor_sign
from lab import wait_until
from test_network import wait_listening
from test_tx_http import call, envelope, http_lab_nodes, stake_body, submit, transfer_body

NODES = 8
# X submits, Y issues (indexes into the node list).
SUBMITTER, ISSUER = 1, 2
# The relay answers 0 at X once the message is on its way; Y's verdict is in Y's log.
RELAY_SENT = 0
# Y's intake refusal of a transfer: the verification rules' -5 (this node is not a
# qualified verify node), shifted by -10000.
NOT_QUALIFIED_ISSUER = -10005
# The pool's signer designation shifts the signer choice's -3 (peers not an
# acceptable data source, message parked) by -100.
SIGNERS_PARKED = -103
# The retry cache checks every 2 s; two full periods show that a parked message stays.
RETRY_PERIOD_S = 2
# Deadlines.
START_S = 90
PEERS_S = 15
REGISTER_TRIES = 2
INTAKE_S = 10
BUILD_PASS_S = 10  # the pool builds every 3 s


def peers_known(node):
    return call(node, "/GetPeerList", envelope({}))["result"]["size"]


def start_network(lab, nodes):
    """Starts the seed, then the others, and waits until every node knows the other 7.
    The seed listens before the others register with it. A node whose registration
    with the seed failed (a connection refused or not made within its 3 s) does not
    try again before its first node-list pass, 100 s after start; it is restarted."""
    def start(n):
        n.start()
        n.wait_for(r"\*\*\* Program startup", START_S)
        wait_listening(n)

    start(nodes[0])
    for n in nodes[1:]:
        n.start()
    for n in nodes[1:]:
        n.wait_for(r"\*\*\* Program startup", START_S)
        wait_listening(n)

    def everyone_known():
        return all(peers_known(n) == NODES - 1 for n in nodes)

    for _ in range(REGISTER_TRIES):
        try:
            wait_until(everyone_known, PEERS_S, step=0.5)
            return
        except AssertionError:
            pass
        for n in nodes[1:]:
            if peers_known(n) == 0 and "StartRegisterNode error" in n.log():
                n.stop()
                start(n)
    lab.wait_until(everyone_known, PEERS_S, f"every node knows the other {NODES - 1}")


@pytest.fixture(scope="module")
def net(lab_ready, request):
    lab = labmod.Lab(NODES)
    failed_before = request.session.testsfailed
    try:
        nodes = http_lab_nodes(lab)
        start_network(lab, nodes)
        yield nodes
        if request.session.testsfailed > failed_before:
            lab.keep_logs("test_tx_intake")
        for n in nodes:
            assert n.running, n.tails()
    except BaseException:
        lab.keep_logs("test_tx_intake")
        raise
    finally:
        lab.close()


@pytest.fixture(scope="module")
def keys():
    return zor_sign.load_dev_keys()


def build_on_issuer(issuer, path, body):
    """A build on the issuing-node-to-be: on this lab it names itself."""
    reply = call(issuer, path, body)
    result = reply["result"]
    assert result["code"] == 0, reply
    assert (result["txType"], result["vrfJson"]) == ("0", "{}"), result
    assert zor_sign.parse_tx(result["txJson"])["identity"] == issuer.account
    return reply


def relay(x, y, reply, keys):
    """Submits at X what names Y; answers the hash. X's log shows the hand-over to Y
    and no intake of its own."""
    result, _ = submit(x, reply, keys)
    assert result["code"] == RELAY_SENT, (result, x.tails())
    h = result["txHash"][2:]
    x.wait_for(rf"\*\*\* rpc send tx hash: {h}", INTAKE_S)
    x.wait_for(rf"DropshippingTx txHash:{h} sent to {y.account}", INTAKE_S)
    assert f"DoHandleTx txHash:{h[:6]}" not in x.log()
    return h


def test_a_stake_submitted_at_x_is_taken_in_signed_and_retried_by_y(net, keys):
    x, y = net[SUBMITTER], net[ISSUER]
    reply = build_on_issuer(y, "/GetStakeTransaction", stake_body("0x" + x.account))
    h = relay(x, y, reply, keys)

    # Y's intake: it came over the network (Y's HTTP sent nothing), passed the rules,
    # and Y added its verify-signature before pooling it.
    end = y.wait_for(rf"End DoHandleTx txHash:{h[:6]}", INTAKE_S)
    log = y.log()
    assert f"rpc send tx hash: {h}" not in log
    start = log.index(f"Start DoHandleTx txHash:{h[:6]}")
    signed = log.index(f"add verify sign addr = {y.account} ", start)
    assert start < signed < end.start(), log[start:end.end()]
    assert "turnover fail" not in log[start:]

    # The pool's build pass (build height 0: every peer is at the genesis top) asks the
    # signer choice for the transaction's signers. No node is qualified and no
    # node-list pass has run yet (the first comes 100 s after start, after this
    # scenario), so the 7 peers are checked by the small-network rule against an empty
    # consensus list (-5) and the designation fails (-3 shifted by -100). That cause
    # passes by itself, so the pool keeps the transaction and retries the designation
    # at its next pass instead of parking it or dropping it.
    dropped = y.wait_for(rf"UpdateTxMsg failed txHash:{h}, ret:{SIGNERS_PARKED}", BUILD_PASS_S)
    log = y.log()
    choice = re.search(rf"^\[[^]]*\]\[[^]]*\]\[(\d+)\].*local verifyVrfDataSource fail!!!,txhash:{h}, "
                       rf"HeightAddrs.size:{NODES - 1}, buildBlockHeight:0, ret:-5$", log, re.M)
    assert choice and choice.start() < dropped.start(), log[-4000:]
    retried = y.wait_for(rf"transaction designation retried: hash {h} attempt 1 code {SIGNERS_PARKED}",
                         BUILD_PASS_S)
    assert dropped.start() < retried.start()
    assert "TTT NodelistHeight discontent, repeat commit tx" not in y.log()

    # Nothing was parked in the retry cache, so the intake never runs again.
    time.sleep(2 * RETRY_PERIOD_S + 1)
    log = y.log()
    assert "TTT tx verify" not in log, log[-4000:]
    assert log.count(f"Start DoHandleTx txHash:{h[:6]}") == 1


def test_a_transfer_submitted_at_x_reaches_y_and_is_refused_by_its_qualification_step(net, keys):
    x, y = net[SUBMITTER], net[ISSUER]
    investors = [a["address"] for a in labmod.dev_accounts()["investors"]]
    reply = build_on_issuer(y, "/GetTransaction", transfer_body("0x" + investors[0], "0x" + investors[1], "10"))
    h = relay(x, y, reply, keys)
    # "turnover fail" is the network handler's line: the message reached Y as TxMsgReq.
    refused = y.wait_for(rf"trasaction {h} turnover fail {NOT_QUALIFIED_ISSUER}$", INTAKE_S)
    log = y.log()
    start = log.index(f"Start DoHandleTx txHash:{h[:6]}")
    assert "Verify fail ret-5" in log[start:refused.start()]
