"""The confirmation round of chosen UTXOs against two peers, started by the HTTP
transfer builder ("/GetTransaction" with "isFindUtxo").

Before start, the test-only feeder saves the same stake and investment blocks (heights
1 to 4) into every node's store and then a block of transfers at height 5: node
1's pays other amounts than the one of nodes 2 and 3 (salted from height 5), so at the
same height node 1 holds outputs that its peers do not. An account whose outputs come from
the blocks every node holds is confirmed by the peers; one whose outputs all come from
node 1's own block is refused.
"""

import json
import subprocess
from pathlib import Path

import lab as labmod
from lab import SntpServer
from test_network import account_of, prepare, wait_listening
from test_store_kill import feeder_binary

HTTP_PORT = 41517
ACCOUNTS = json.loads((Path(__file__).resolve().parents[1] / "data" / "dev_accounts.json").read_text())
# The feeder's first block of transfers: stakes at 1, investments at 2, stakes of two
# investors at 3 and 4 (the investments count for the signers from 5 on).
FIRST_TRANSFER_HEIGHT = 5
FED_BLOCKS = FIRST_TRANSFER_HEIGHT
SALTED_FROM = FIRST_TRANSFER_HEIGHT
# Paid only by the blocks below the salted height (its stake's change); and paid only
# by the transfers of the salted block (it spends everything it had there and is paid
# by node 2's transfer).
COMMON_ONLY = ACCOUNTS["nodes"][10]["address"]
FED_ONLY = ACCOUNTS["nodes"][3]["address"]


def transfer(node, sender):
    body = {"params": {"fromAddr": [sender], "toAddr": [{"addr": ACCOUNTS["nodes"][11]["address"], "value": "1"}],
                       "isFindUtxo": True, "txInfo": ""}}
    # The round waits at most 60 s for its quorum.
    r = node.http("/GetTransaction", body, timeout=70)
    assert r.status == 200, (r.status, r.headers)
    return r.json()


def test_peers_confirm_the_outputs_they_hold_and_refuse_the_others(make_lab):
    binary = feeder_binary()
    assert binary.is_file(), f"feeder is not built: {binary}"
    lab = make_lab(3)
    SntpServer(lab.hub)
    seeds = [lab[1].ip, lab[2].ip]
    for n in lab:
        prepare(n, servers=seeds)
        salt = "1" if n.index == 1 else "0"
        subprocess.run([str(binary), "feed", str(n.workdir), str(FED_BLOCKS), salt, str(SALTED_FROM)],
                       check=True, timeout=60, capture_output=True)
    lab[1].update_config({"rpc": True, "http_port": HTTP_PORT})

    try:
        for n in lab:
            n.start()
            n.wait_for(r"\*\*\* Program startup \*\*\* ", 90)
            wait_listening(n)
        # Node 1 holds both peers, at the fed height, in its node map.
        for other in (lab[2], lab[3]):
            lab[1].wait_for(rf"addr\(0x{account_of(other)}\).*height\( {FED_BLOCKS} \)", 60)
        labmod.wait_until(lambda: "41517" in lab[1].run("ss -Hltn").stdout, 20, "HTTP port open")

        held = transfer(lab[1], COMMON_ONLY)
        assert held["result"]["code"] == 0, held

        refused = transfer(lab[1], FED_ONLY)
        assert (refused["result"]["code"], refused["result"]["message"]) == (-8, "FindUtxo failed!"), refused
        log = lab[1].log()
        assert "SendConfirmTransactionReq = 0 , rate = 0" in log
        assert "SendConfirmUtxoHashReq error ret : -5" in log
    finally:
        for n in lab:
            if n.running:
                assert n.stop() == 0, n.tails()
