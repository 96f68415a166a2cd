"""The intake of contract transactions on a lab node: messages of ContractTxMsgReq
from a registered peer (the test-only asking peer of tests/asker) reach the node's
handler on its transaction pool, which refuses each broken or unchecked one with its
logged reason and answers none of them.
"""

import base64
import json

from chain_lab import result
from lab import SntpServer
from test_network import account_of, prepare, wait_listening
from test_queries import asker_binary

START_S = 90
ASK_S = 60
# The asking peer waits this long for an answer that must not come.
NO_ANSWER_S = "5"
# The node's bound on the contracts one transaction may name.
MAX_CONTRACTS = 256


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def test_contract_transactions_from_a_peer_are_refused_with_their_reasons(make_lab):
    asker = asker_binary()
    assert asker.is_file(), f"asking peer is not built: {asker}"
    lab = make_lab(5)
    SntpServer(lab.hub)
    node = lab[1]
    for n in lab:
        prepare(n, servers=[] if n is node else [node.ip])
    node.update_config({"rpc": True})
    tools = [lab[2], lab[3], lab[4], lab[5]]
    node.start()
    wait_listening(node, START_S)
    version = result(node, "/GetVersion")["clientVersion"]
    account = account_of(node)

    # A CTransaction with a time and an identity only (fields 2 and 4): it parses, and
    # its manager cannot be checked on a chain of the genesis block alone.
    tx = bytes([0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x22, 0x01, 0x61])
    questions = [
        ("no version", "", {"txMsgInfo": {"tx": b64(tx)}}, "Incompatible version!"),
        ("bad bytes", version, {"txMsgInfo": {"tx": b64(b"\xff\xff\xff")}}, "Failed to deserialize transaction body!"),
        ("past the bound", version,
         {"txMsgInfo": {"tx": b64(tx), "contractStorageList": ["c"] * (MAX_CONTRACTS + 1)}},
         f"contract transaction touches {MAX_CONTRACTS + 1} contracts, at most {MAX_CONTRACTS}, ret:-8"),
        ("unchecked manager", version, {"txMsgInfo": {"tx": b64(tx), "nodeHeight": "0"}},
         "VerifyContractDistributionManager error ret :"),
    ]
    assert len(questions) == len(tools)
    for tool, (_what, ver, req, _line) in zip(tools, questions):
        tool.binary = asker
        body = {"version": ver, "txMsgReq": req}
        tool.start([account, "ContractTxMsgReq", json.dumps(body), NO_ANSWER_S])
    for tool in tools:
        # No answer is sent for a contract transaction.
        assert tool.wait_exit(ASK_S) == 1, f"{tool.name}\n{tool.stdout()}\n{tool.tails()}"
        assert "NO ANSWER" in tool.stdout(), tool.stdout()
    log = node.log()
    for what, _ver, _req, line in questions:
        assert line in log, f"{what}: {line!r} not logged"
    # Nothing got as far as a cycle.
    assert "@@@@@ Dispenser" not in log
