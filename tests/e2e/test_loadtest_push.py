"""The load test's block pushes (loadtest_push.py): what it takes from a node's block
view, per node by the push's source address; and the lab's receiver handing each
request to it, on this machine's loopback (no lab)."""

from __future__ import annotations

import http.client
import json
import socket
import threading
import time
import types

import pytest

import lab as labmod
import loadtest_push as push

US = 1_000_000


def view(block_hash: str, txs: list[tuple[str, float]], data="") -> bytes:
    """A block view as the node posts it: sorted members (its JSON objects are ordered
    maps), indented by 4 spaces."""
    return json.dumps({
        "block": {"blocksign": [{"pub": "p", "sign": "s", "signaddr": "0xabc"}], "bytes": 900, "data": data,
                  "hash": "0x" + block_hash, "height": 7, "merkleroot": "0x00", "prevhash": "0x11",
                  "time": 1_800_000_000 * US},
        "tx": [{"Consensus": 7, "Type": "tx", "identity": "0xdd", "info": "", "time": int(at * US),
                "txHash": "0x" + h, "txType": 0, "utxo": {"owner": ["0xaa"]},
                "verifySign": [{"pub": "p", "sign": "s", "signaddr": "0xee"}]} for h, at in txs] or None,
    }, indent=4, sort_keys=True).encode()


NAMES = {"198.18.0.1": "n1", "198.18.0.2": "n2"}


def test_the_hash_comes_from_the_view_s_head_and_the_transfers_from_the_whole():
    body = view("b1", [("t1", 100.5), ("t2", 101.25)])
    assert body.count(push.TX_MEMBER) == 1
    assert push.block_hash_of(body) == "b1"
    assert push.transfers_of(body) == [("t1", 100.5), ("t2", 101.25)]
    # Block data holding a nested "tx"-like member, and a block without transfers.
    nested = view("b2", [("t3", 5.0)], data={"0xc1": {"tx": ["x"], "dependentCTx": []}})
    assert push.block_hash_of(nested) == "b2" and push.transfers_of(nested) == [("t3", 5.0)]
    assert push.block_hash_of(view("b3", [])) == "b3" and push.transfers_of(view("b3", [])) == []
    # Another layout (no indentation) is read whole.
    flat = json.dumps(json.loads(view("b4", [("t4", 1.0)]))).encode()
    assert push.block_hash_of(flat) == "b4"
    for bad in (b"", b"not json", b'{"tx": []}', b'{\n    "block": 5,\n    "tx": []\n}'):
        with pytest.raises((ValueError, KeyError, TypeError)):
            push.block_hash_of(bad)


def test_each_node_s_first_push_of_a_block_is_its_store_of_the_block_s_transfers():
    pushes = push.BlockPushes(NAMES)
    b1 = view("b1", [("t1", 100.0), ("t2", 101.0)])
    pushes.take("POST", push.ADD_BLOCK, {}, b1, "198.18.0.1", 103.0)
    pushes.take("POST", push.ADD_BLOCK, {}, b1, "198.18.0.1", 109.0)   # the same block again
    pushes.take("POST", push.ADD_BLOCK, {}, b1, "198.18.0.2", 104.5)
    # A later block holding t2 again: a node keeps its first store.
    pushes.take("POST", push.ADD_BLOCK, {}, view("b2", [("t2", 101.0), ("t3", 130.0)]), "198.18.0.2", 131.0)
    ignored = [("GET", push.ADD_BLOCK, b1, "198.18.0.1"),
               ("POST", push.PUSH_PATH + "/rollbackblock", b1, "198.18.0.1"),
               ("POST", push.ADD_BLOCK, b1, "198.18.0.9"),
               ("POST", push.ADD_BLOCK, b"{broken", "198.18.0.1")]
    for method, path, body, source in ignored:
        pushes.take(method, path, {}, body, source, 200.0)
    assert pushes.ignored == {"other request": 2, "unknown source": 1, "unreadable": 1}
    assert pushes.pushes() == 3
    assert pushes.built_between(100.0, 101.0) == {"t1": 100.0, "t2": 101.0}
    assert pushes.built_between(101.5, 200.0) == {"t3": 130.0}
    assert pushes.stores(["t1", "t2", "t3", "never"]) == {
        "n1": {"t1": 103.0, "t2": 103.0},
        "n2": {"t1": 104.5, "t2": 104.5, "t3": 131.0},
    }
    assert pushes.stores([]) == {"n1": {}, "n2": {}}


def test_the_receiver_hands_each_push_with_its_source_to_the_handler():
    # The lab's receiver on this machine's loopback: a stand-in namespace that makes
    # its sockets here.
    ns = types.SimpleNamespace(ip="127.0.0.1", lab=types.SimpleNamespace(_servers=[]), socket=socket.socket)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    pushes = push.BlockPushes({"127.0.0.1": "n1"})
    calls = []
    done = threading.Event()

    def handler(*args):
        calls.append(args)
        pushes.take(*args)
        done.set()
    receiver = labmod.HttpReceiver(ns, port, handler=handler)
    try:
        # Larger than one read of the receiver.
        body = view("b9", [(f"{i:064x}", 50.0 + i) for i in range(400)])
        assert len(body) > 65536
        before = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", push.ADD_BLOCK, body, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        assert (reply.status, reply.read()) == (200, b"{}")
        conn.close()
        assert done.wait(10)
    finally:
        receiver.close()
    assert receiver.requests == []
    method, path, headers, got, source, at = calls[0]
    assert (method, path, headers["content-type"], got, source) == \
        ("POST", push.ADD_BLOCK, "application/json", body, "127.0.0.1")
    assert before <= at <= time.time()
    assert len(pushes.stores([f"{i:064x}" for i in range(400)])["n1"]) == 400


def test_the_push_config_points_at_the_receiver():
    assert push.push_config("198.18.0.254") == {
        "http_callback": {"ip": "198.18.0.254", "port": push.PUSH_PORT, "path": push.PUSH_PATH}}
