"""The node's HTTP API against a real node: the built-in routes, the chain queries on
the genesis chain in their exact views, refusals of bad input over real HTTP, and the
server's start with "rpc" off and with its port taken."""

import concurrent.futures
import json
import re
import socket
import time
from pathlib import Path

import pytest

import lab as labmod
from lab import SntpServer, wait_until
from test_network import listening

HTTP_PORT = 41517
SRC = Path(__file__).resolve().parents[2] / "src"


# ------------------------------------------------------------------ genesis, decoded

def _genesis_bytes() -> bytes:
    text = (SRC / "db" / "genesis_data.cpp").read_text()
    body = text.split("kGenesisBlockHex =", 1)[1].split(";", 1)[0]
    return bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', body)))


def _varint(data: bytes, at: int):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def _fields(data: bytes) -> dict:
    """The protobuf wire fields of a message: number -> list of values (ints or bytes)."""
    out, at = {}, 0
    while at < len(data):
        key, at = _varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = _varint(data, at)
        elif wire == 2:
            size, at = _varint(data, at)
            value, at = data[at:at + size], at + size
        elif wire == 1:
            value, at = int.from_bytes(data[at:at + 8], "little"), at + 8
        elif wire == 5:
            value, at = int.from_bytes(data[at:at + 4], "little"), at + 4
        else:
            raise ValueError(f"wire type {wire}")
        out.setdefault(number, []).append(value)
    return out


def _text(fields, number):
    return fields.get(number, [b""])[0].decode()


def _hex(text):
    return "0x" + text if text else ""


def genesis_view():
    """The block view of the built-in genesis block, built from its bytes."""
    raw = _genesis_bytes()
    block = _fields(raw)
    (tx_bytes,) = block[7]
    tx = _fields(tx_bytes)
    utxo = _fields(tx[6][0])
    vouts = [_fields(v) for v in utxo.get(3, [])]
    data = json.loads(_text(block, 8))
    txview = {
        "time": tx[2][0],
        "txHash": _hex(_text(tx, 5)),
        "identity": _hex(_text(tx, 4)),
        "Type": _text(tx, 7),
        "utxo": {
            "owner": [_hex(o.decode()) for o in utxo[1]],
            "vout": [{"addr": _hex(_text(v, 2)), "value": v.get(1, [0])[0]} for v in vouts],
        },
    }
    assert 2 not in utxo and 4 not in utxo and 10 not in block  # no inputs, no signatures
    view = {
        "block": {
            "hash": _hex(_text(block, 3)),
            "prevhash": _hex(_text(block, 4)),
            "merkleroot": _hex(_text(block, 6)),
            "height": block.get(5, [0])[0],
            "time": block[2][0],
            "bytes": len(raw),
            "data": {_hex(k): v for k, v in data.items()},
        },
        "tx": [txview],
    }
    return view, raw.hex()


def reply(node, path, body=None, **kw):
    r = node.http(path, body, **kw)
    assert r.status == 200, (path, r.status, r.headers)
    assert r.headers.get("Content-Type") == "application/json", r.headers
    return r


# ------------------------------------------------------------------ one node, rpc on

@pytest.fixture(scope="module")
def api(lab_ready):
    lab = labmod.Lab(1)
    try:
        SntpServer(lab.hub)
        node = lab[1]
        node.update_config({"rpc": True, "http_port": HTTP_PORT, "log": {"level": "debug"}})
        node.start()
        node.wait_for(r"\*\*\* Program startup", 60)
        wait_until(lambda: listening(node, HTTP_PORT), 20, "HTTP port open")
        yield node
        assert node.running, node.tails()
        assert node.stop() == 0
    finally:
        lab.close()


def test_hello_and_the_json_rpc_envelope(api):
    for method in ("GET", "POST"):
        r = api.http("/hello", "anything", method=method)
        assert (r.status, r.text, r.headers.get("Content-Type")) == (200, "Hello World!!!", "text/plain")
    nowhere = api.http("/nowhere")
    assert (nowhere.status, nowhere.json()) == (404, {"code": 404, "message": "not found"})

    # A JSON-RPC client's six shapes: each answered as a JSON-RPC 2.0 error object,
    # keys in ascending order, indented by four; the request's "id" is not echoed.
    not_found = {"code": -32601, "message": "Method not found"}
    internal = {"code": -32700, "message": "Internal error"}
    for body, expected in [({"jsonrpc": "2.0", "method": "eth_chainId", "params": []}, not_found),
                           ({"jsonrpc": "2.0", "method": "eth_chainId", "id": 3, "params": []}, not_found),
                           ("this is not json", internal),
                           ({"method": 5, "id": 4}, internal),
                           ({"id": 1}, internal),
                           ([{"jsonrpc": "2.0", "method": "eth_chainId", "id": 5}], internal)]:
        r = reply(api, "/", body)
        envelope = {"error": expected, "id": "", "jsonrpc": "2.0"}
        assert r.text == json.dumps(envelope, indent=4, sort_keys=True), (body, r.text)
        assert r.json()["error"]["code"] == expected["code"]


def test_chain_queries_answer_the_genesis_chain_in_its_exact_views(api):
    view, hexed = genesis_view()
    # The exact one-line answer on a fresh node.
    assert reply(api, "/GetBlockNumber", {"id": "1", "jsonrpc": "2.0"}).text == (
        '{"id":"1","jsonrpc":"2.0","method":"GetBlockNumber",'
        '"result":{"code":0,"message":"success","top":"0"}}')
    # GET answers like POST (the library reads no body of a GET: an empty body).
    get = reply(api, "/GetBlockNumber", method="GET")
    assert get.text == reply(api, "/GetBlockNumber", "", method="POST").text
    assert get.json()["result"]["code"] == 9090

    chain = reply(api, "/GetChainId", {"id": "2"}).json()
    assert chain["result"] == {"chainId": "0x" + hexed[:8], "code": 0, "message": "success"}
    assert chain["result"]["chainId"] == "0x108080f8"

    version = reply(api, "/GetVersion", {}).json()["result"]
    assert version["clientVersion"] == version["dbVersion"] == "1_3.4.1_p"
    assert version["netVersion"] == "3.4" and version["configVersion"] == api.config()["version"]

    by_height = reply(api, "/GetBlockByHeight", {"params": {"beginHeight": "0", "endHeight": "0"}}).json()
    assert by_height["method"] == "GetBlockByHeight"
    assert by_height["result"] == {"blocks": [view], "code": 0, "message": "success"}

    block_hash = view["block"]["hash"]
    for h in (block_hash, block_hash[2:]):
        by_hash = reply(api, "/GetBlockByHash", {"params": {"blockHash": h}}).json()
        assert by_hash["result"] == {"blockInfo": view, "code": 0, "message": "success"}

    tx_hash = view["tx"][0]["txHash"]
    tx = reply(api, "/GetTransactionByHash", {"params": {"txHash": tx_hash}}).json()["result"]
    assert tx == {"code": 0, "message": "success", "tx": view["tx"][0]}
    holder = reply(api, "/GetBlockByTransactionHash", {"params": {"txHash": tx_hash[2:]}}).json()
    assert holder["result"]["blockInfo"] == view
    info = reply(api, "/GetTxInfo", {"params": {"txhash": tx_hash[2:]}}).json()["result"]
    assert (info["blockhash"], info["blockheight"]) == (block_hash[2:], 0)
    assert json.loads(info["tx"]) == view["tx"][0]
    count = reply(api, "/GetBlockTransactionCountByHash", {"params": {"blockHash": block_hash}}).json()
    assert count["result"]["txCount"] == "1"

    accounts = reply(api, "/GetAccounts", {}).json()["result"]["acccountlist"]
    assert accounts == ["0x" + api.account]


def test_bonus_info_on_a_chain_of_only_the_genesis_block_fails_with_null_info(api):
    # No block but the genesis one: no signer list of yesterday is stored.
    assert reply(api, "/GetBlockNumber", {}).json()["result"]["top"] == "0"
    r = reply(api, "/GetBonusInfo", {"id": "b", "jsonrpc": "2.0"})
    assert r.json() == {"id": "b", "jsonrpc": "2.0", "method": "GetBonusInfo",
                        "result": {"code": -1, "message": "DB get sign addr failed!", "info": None}}, r.text
    assert '"info":null' in r.text


def test_requests_are_served_several_at_a_time(api):
    body = {"params": {"beginHeight": "0", "endHeight": "0"}}
    first = reply(api, "/GetBlockByHeight", body).text
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        texts = list(pool.map(lambda _: reply(api, "/GetBlockByHeight", body, timeout=20).text, range(32)))
    assert texts == [first] * 32


def test_balance_of_a_funded_development_account_is_its_genesis_amount(api):
    view, _ = genesis_view()
    funded = {o["addr"]: o["value"] for o in view["tx"][0]["utxo"]["vout"]}
    addr = "0x" + api.account
    result = reply(api, "/GetBalance", {"params": {"addr": addr}}).json()["result"]
    assert result == {"addr": addr, "balance": str(funded[addr]), "code": 0, "message": "success"}


def test_balance_refuses_an_address_with_a_wrong_checksum(api):
    wrong = "0x" + api.account.swapcase()
    result = reply(api, "/GetBalance", {"params": {"addr": wrong}}).json()["result"]
    assert result == {"addr": wrong, "balance": "", "code": -1, "message": "address is invalid"}


def _pase_fail(r):
    res = r.json()
    assert res["result"]["code"] == 9090, r.text
    assert (res["id"], res["method"], res["jsonrpc"]) == ("", "", "")
    return res["result"]["message"]


TYPE_STRING = "pase fail:[json.exception.type_error.302] type must be string, but is number"
PARSE_ERROR = "pase fail:[json.exception.parse_error.101]"


def test_bad_input_over_http_gets_its_refusal_and_the_node_answers_on(api):
    view, _ = genesis_view()
    block_hash = view["block"]["hash"]
    cases = [
        # path, body, expected message (prefix when it ends with "]")
        ("/GetBlockByHash", "{\"params\": {\"blockHash\": ", PARSE_ERROR),
        ("/GetBlockByHash", "", PARSE_ERROR),
        ("/GetBlockByHash", {"params": {"blockHash": 5}}, TYPE_STRING),
        ("/GetBlockByHash", {"id": 5, "params": {"blockHash": block_hash}}, TYPE_STRING),
        ("/GetBlockByHeight", {"params": {"beginHeight": 0, "endHeight": "0"}}, TYPE_STRING),
        ("/GetBlockByHash", {"params": {"isFindUtxo": True, "txInfo": ""}}, "pase fail:not found key:blockHash"),
        ("/GetTransactionByHash", {"isFindUtxo": 1, "txInfo": 1}, "pase fail:not found key:id"),
        ("/GetBlockByHash", {"params": 5}, "pase fail:unsupported type for key params"),
        ("/GetBlockByHash", {"params": [block_hash]}, "pase fail:unsupported type for key params"),
        ("/GetBlockByHash", {"params": "{\"blockHash\":"}, "pase fail:parse fail for key params: "
                                                           "[json.exception.parse_error.101]"),
        ("/GetChainId", b"{\"params\": {\"x\": \"\xff\"}}", PARSE_ERROR),
        ("/GetBlockByHash", "{\"pad\": \"" + "x" * (4 << 20) + "\"", PARSE_ERROR),
    ]
    for path, body, expected in cases:
        r = api.http(path, body, timeout=30)
        assert r.status == 200, (path, body if len(str(body)) < 200 else "huge", r.headers)
        message = _pase_fail(r)
        assert message.startswith(expected) if expected.endswith("]") or expected.endswith(": ") \
            else message == expected, (path, message)

    # Params as an object and as JSON inside a string read alike; a huge valid body too.
    as_object = reply(api, "/GetBlockByHash", {"params": {"blockHash": block_hash}}).json()
    as_text = reply(api, "/GetBlockByHash", {"params": json.dumps({"blockHash": block_hash})}).json()
    huge = reply(api, "/GetBlockByHash", {"pad": "x" * (4 << 20), "params": {"blockHash": block_hash}},
                 timeout=30).json()
    assert as_object == as_text == huge and as_object["result"]["code"] == 0
    # Deep nesting is read without recursion (a copy would overflow the worker's stack).
    deep = "[" * 300000 + "]" * 300000
    nested = reply(api, "/GetBlockNumber", '{"id":"d","params":{"x":' + deep + '}}', timeout=30).json()
    assert (nested["id"], nested["result"]["code"], nested["result"]["top"]) == ("d", 0, "0")

    # Refusals of the endpoints themselves.
    refusals = [
        ("/GetBlockByHash", {"params": {"blockHash": "not-hex-at-all"}}, -1, "Block hash error"),
        ("/GetBlockByHash", {"params": {"blockHash": "0x"}}, -1, "Block hash error"),
        ("/GetTransactionByHash", {"params": {"txHash": "zz"}}, -1, "Tx hash error"),
        ("/GetBlockByTransactionHash", {"params": {"txHash": "zz"}}, -1, "Tx hash error"),
        ("/GetTxInfo", {"params": {"txhash": view["tx"][0]["txHash"]}}, -2, "txhash error"),
        ("/GetBlockTransactionCountByHash", {"params": {"blockHash": "0x"}}, -1, "GetBlockByBlockHash error"),
        ("/GetBlockByHeight", {"params": {"beginHeight": "1", "endHeight": "0"}}, 0, "success"),
    ]
    for path, body, code, message in refusals:
        result = reply(api, path, body).json()["result"]
        assert (result["code"], result["message"]) == (code, message), (path, result)

    # Heights beyond the top are lowered to it: the genesis block again.
    beyond = reply(api, "/GetBlockByHeight", {"params": {"beginHeight": "7", "endHeight": "18446744073709551615"}})
    assert beyond.json()["result"]["blocks"] == [view]

    # A height that is not decimal text: the route's read failure, and the node goes on.
    r = reply(api, "/GetBlockByHeight", {"params": {"beginHeight": "x", "endHeight": "0"}})
    assert "EXCEPTION_WHAT" not in r.headers
    assert r.json()["result"]["code"] == 9090
    assert r.json()["result"]["message"] == "pase fail:beginHeight is not a number: x"
    assert api.http("/hello").text == "Hello World!!!"
    assert api.running


# ------------------------------------------------------------------ server start

def test_rpc_off_opens_no_port_and_a_taken_port_leaves_the_node_running(make_lab):
    lab = make_lab(1)
    SntpServer(lab.hub)
    node = lab[1]
    node.update_config({"rpc": False, "http_port": HTTP_PORT, "log": {"level": "debug"}})
    node.start()
    node.wait_for(r"\*\*\* Program startup", 60)
    with pytest.raises(ConnectionRefusedError):
        node.http("/hello", timeout=5)
    assert not listening(node, HTTP_PORT)
    assert node.stop() == 0

    # Something else holds the port inside the node's namespace.
    holder = node.socket()
    try:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", HTTP_PORT))
        holder.listen(1)
        node.update_config({"rpc": True})
        node.start()
        node.wait_for(rf"HTTP server cannot listen on port {HTTP_PORT}", 60)
        # One daily log for both runs: this run's start-up line is the second.
        wait_until(lambda: node.log().count("*** Program startup") == 2 or not node.running, 60,
                   "second start-up finished")
        time.sleep(1)
        assert node.running, node.tails()
        assert node.stop() == 0
    finally:
        holder.close()
