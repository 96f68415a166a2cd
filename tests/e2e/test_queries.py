"""The peer queries over the wire and the stake node, bonus, delegate and role
endpoints, on two lab nodes that share one fed chain (no block production).

Each question comes from a test-only asking peer (tests/asker) in a lab namespace of
its own: it registers with node 1 under its development account on the node's own
transport and key exchange, sends one request and prints the answer. Every answer
must arrive once, with the code and message of its query's table and the node's
version; the facts it carries must agree with the HTTP routes and the fed store.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

from lab import SntpServer
from chain_lab import result, top_of
from test_network import account_of, prepare, wait_listening
from test_store_kill import feeder_binary

FED_BLOCKS = 4
N_NODES = 2
START_S = 90
ASK_S = 120
# The investment cap of a node above height 0, in units of 10^-8 coin.
CAP = 150000000000000
# What the feeder's chain stakes (height 1) for every node account and invests (height 2)
# in node i from investor i, in units.
STAKE = 2000000000000
INVEST = 50000000000000


def asker_binary() -> Path:
    build = os.environ.get("ZOR_BUILD_DIR")
    base = Path(build) if build else Path(__file__).resolve().parents[2] / "build"
    return (base / "tests" / "zor_query_asker").resolve()


def answer_of(tool) -> tuple[int, str, dict]:
    """(answers counted, answer type, answer) printed by an asking peer that ended."""
    out = tool.stdout()
    count = re.search(r"^ANSWERS (\d+)$", out, re.M)
    m = re.search(r"^ANSWER (\w+) (.*)$", out, re.M)
    assert count and m, f"{tool.name}: no answer\n{out}\n{tool.tails()}"
    return int(count.group(1)), m.group(1), json.loads(m.group(2))


def test_peer_queries_and_node_endpoints_on_a_fed_chain(make_lab):
    feeder, asker = feeder_binary(), asker_binary()
    assert feeder.is_file(), f"feeder is not built: {feeder}"
    assert asker.is_file(), f"asking peer is not built: {asker}"

    # (request type, request body given the version and node 1's account, check).
    questions = []
    lab = make_lab(N_NODES + 12)
    SntpServer(lab.hub)
    seed = lab[1]
    for n in lab:
        prepare(n, servers=[] if n is seed else [seed.ip])
    subprocess.run([str(feeder), "feed", str(seed.workdir), str(FED_BLOCKS)], check=True, timeout=120,
                   capture_output=True)
    for i in range(2, N_NODES + 1):
        shutil.copytree(seed.workdir / "data.db", lab[i].workdir / "data.db")
    for i in range(1, N_NODES + 1):
        lab[i].update_config({"rpc": True})

    nodes = [lab[i] for i in range(1, N_NODES + 1)]
    tools = [lab[i] for i in range(N_NODES + 1, N_NODES + 13)]
    try:
        for n in nodes:
            n.start()
            wait_listening(n, START_S)
        assert top_of(seed) == FED_BLOCKS
        account = account_of(seed)
        version = result(seed, "/GetVersion")["clientVersion"]
        balance = result(seed, "/GetBalance", {"addr": "0x" + account})
        assert balance["code"] == 0, balance
        block2 = result(seed, "/GetBlockByHeight", {"beginHeight": "2", "endHeight": "2"})["blocks"]
        assert len(block2) == 1

        v = {"version": version}
        questions = [
            ("GetHeightReq", v, 0, " GetHeight Success ", {"height": str(FED_BLOCKS)}),
            ("GetHeightReq", {}, -1, "", {"height": "0"}),
            ("GetBlockReq", {"height": "2"}, -1, "The version is wrong", {"list": []}),
            ("GetBlockReq", {**v, "height": "2"}, 0, "", {"height": "2"}),
            ("GetBalanceReq", {**v, "address": account}, 0, "Get Amount Success",
             {"address": account, "balance": balance["balance"], "height": str(FED_BLOCKS)}),
            # Empty version and address: the version refuses before the work could.
            ("GetBalanceReq", {}, -1, "", {"address": ""}),
            ("GetUtxoReq", {**v, "address": "0x" + account}, -101, "The addr is empty /  addr invalid", {}),
            ("GetNodeInfoReq", v, 0, "Get Node Info Success",
             {"address": account, "ver": version, "height": str(FED_BLOCKS), "gas": "0"}),
            ("GetStakeListReq", {**v, "addr": account}, 0, "Get Stake List Success", {}),
            ("GetRestInvestAmountReq", {**v, "addr": account}, 0, "success",
             {"amount": str(CAP - INVEST), "addr": account}),
            ("GetAllInvestAddressReq", {**v, "addr": account}, 0, "Get AllInvestAddress Success",
             {"addr": account}),
            ("GetSDKReq", {**v, "address": [account]}, 0, "GetSDKAllNeedReq Success",
             {"height": str(FED_BLOCKS)}),
        ]
        assert len(questions) == len(tools)
        for tool, (kind, body, *_rest) in zip(tools, questions):
            tool.binary = asker
            tool.start([account, kind, json.dumps(body), "60"])
        for tool in tools:
            assert tool.wait_exit(ASK_S) == 0, f"{tool.name}\n{tool.stdout()}\n{tool.tails()}"
        for tool, (kind, body, code, message, fields) in zip(tools, questions):
            count, answer_type, ack = answer_of(tool)
            what = f"{kind} {body}: {ack}"
            assert count == 1, what
            assert answer_type == kind[:-3] + "Ack", what
            assert ack["version"] == version, what
            assert (ack["code"], ack["message"]) == (code, message), what
            for key, value in fields.items():
                assert ack[key] == value, (key, what)
            if kind == "GetStakeListReq":
                assert [(s["blockheight"], s["amount"], s["fromaddr"], s["toaddr"]) for s in ack["list"]] == \
                    [(1, str(STAKE), account, "VirtualStake")], what
            if kind == "GetAllInvestAddressReq":
                investors = {i["addr"]: i["value"] for i in ack["list"]}
                assert list(investors.values()) == [str(INVEST)], what
            if kind == "GetBlockReq" and code == 0:
                listed = ack["list"]
                assert ["0x" + b["blockhash"] for b in listed] == [block2[0]["block"]["hash"]], what
                assert len(listed[0]["addr"]) == 7, what
        # The work of the refused balance query never ran.
        assert "GetBalanceReqImpl: empty address" not in seed.log()

        # The four endpoints against the routes main has and the fed store.
        stake_utxo = result(seed, "/GetStakeUtxo", {"fromAddr": account})
        assert stake_utxo["code"] == 0 and list(stake_utxo["utxos"].values()) == [STAKE], stake_utxo
        staked = True
        roles = result(seed, "/GetAddrType", {"addr": "0x" + account})
        assert roles == {"code": 0, "message": "success", "isStaked": staked, "isInvested": False,
                         "isQualified": False, "isBonus": False}
        delegate = result(seed, "/GetDelegateInfo", {"addr": "0x" + account})
        assert delegate == {"code": 0, "message": "success",
                            "info": {"0x" + a: value for a, value in investors.items()}}
        # The fed blocks are dated long before yesterday: no signer list of yesterday.
        bonus = result(seed, "/GetBonusInfo")
        assert bonus == {"code": -1, "message": "DB get sign addr failed!", "info": None}, bonus
        nodes_list = result(seed, "/GetAllStakeNodeList")
        assert nodes_list["code"] == 0, nodes_list
        listed = {n["addr"] for n in nodes_list["list"]["list"]}
        assert "0x" + account in listed
        assert "0x" + account_of(lab[2]) in listed
        heights = {n["addr"]: n.get("height", "0") for n in nodes_list["list"]["list"]}
        assert heights["0x" + account] == str(FED_BLOCKS)
    finally:
        for tool in tools:
            if tool.running:
                tool.stop()
        for n in nodes:
            if n.running:
                assert n.stop() == 0
