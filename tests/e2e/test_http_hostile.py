"""The node's HTTP API under hostile clients in other lab namespaces: texts far past
every number field's length, slow connections, bodies past the size limit, malformed
requests to every route, and a minute of all of them at once, while a normal client's
queries keep being answered, the node's memory stays bounded and its log names each
refusal once per client and minute.

Every loop here is bounded in count and time and reaches only the lab's own addresses."""

import http.client
import json
import re
import socket
import threading
import time

import pytest

import lab as labmod
from lab import SntpServer, wait_until
from test_network import listening

HTTP_PORT = 41517
HOSTILE_IP = "198.18.0.201"
SLOW_IP = "198.18.0.202"

# The node's own bounds (src/api/http_limits.h).
MAX_BODY = 8 * 1024 * 1024
CONNECTIONS_PER_ADDRESS = 32
# What this test allows the node's resident memory during the hostile minute.
MAX_NODE_RSS_MIB = 768
# A chunked body of 48 MiB may raise the node's peak resident size by at most this much
# (the body it holds is at most 8 MiB).
CHUNKED_BODY = 48 * 1024 * 1024
MAX_BODY_RSS_RISE_MIB = 32
HOSTILE_SECONDS = 60
SLOW_CONNECTIONS = 64
SLOW_LINE_SECONDS = 2

LONG_DIGITS = "1" + "0" * 100000


def request(ns, ip, path, body=None, method=None, timeout=10.0, headers=None):
    """One HTTP request made from namespace ns: (status, headers, text)."""
    class Conn(http.client.HTTPConnection):
        def connect(self):
            self.sock = ns.connect(self.host, self.port, self.timeout)

    data = body
    hdrs = dict(headers or {})
    if isinstance(body, (dict, list)):
        data = json.dumps(body).encode()
        hdrs.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        data = body.encode()
    conn = Conn(ip, HTTP_PORT, timeout=timeout)
    try:
        conn.request(method or ("POST" if data is not None else "GET"), path, body=data, headers=hdrs)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode(errors="replace")
    finally:
        conn.close()


def record_of(path, text):
    """The JSON object a refusal answers: the route's record, the JSON-RPC error of "/" or
    the small error object."""
    answer = json.loads(text)
    if path == "/":
        return answer.get("error", answer)
    return answer["result"] if "result" in answer else answer


def amount_bodies(addr, other, amount):
    """The building routes with `amount` at their amount field."""
    return [
        ("/GetTransaction", {"id": "1", "params": {"fromAddr": [addr], "toAddr": [{"addr": other, "value": amount}],
                                                   "isFindUtxo": False, "txInfo": ""}}),
        ("/GetStakeTransaction", {"id": "1", "params": {"fromAddr": addr, "stakeAmount": amount, "PledgeType": "0",
                                                        "commissionRate": "10", "isFindUtxo": False, "txInfo": ""}}),
        ("/GetInvestTransaction", {"id": "1", "params": {"fromAddr": addr, "toAddr": other, "investAmount": amount,
                                                         "investType": "0", "isFindUtxo": False, "txInfo": ""}}),
    ]


ROUTES = ["/", "/GetTxInfo", "/GetBlockNumber", "/GetVersion", "/GetBalance", "/GetBlockTransactionCountByHash",
          "/GetAccounts", "/GetChainId", "/GetPeerList", "/GetRatesInfo", "/GetTransactionByHash",
          "/GetBlockByTransactionHash", "/GetBlockByHash", "/GetBlockByHeight", "/GetTransaction",
          "/GetStakeTransaction", "/GetUnStakeTransaction", "/GetInvestTransaction", "/GetDisInvestTransaction",
          "/GetBounsTransaction", "/GetStakeUtxo", "/GetDisinvestUtxo", "/SendMessage", "/SendContractMessage"]
NUMBER_KEYS = ["beginHeight", "endHeight", "height", "txType", "stakeAmount", "investAmount", "PledgeType",
               "investType", "commissionRate"]


def malformed_bodies(addr):
    """Non-numeric and overlong numbers, wrong JSON types, missing keys, arrays for
    objects and duplicated keys."""
    bodies = ["", "not json", "[]", "null", '{"params":[]}', '{"params":{"a":1},"params":[1]}',
              '{"id":"1","id":"2","params":{"txhash":"a","txhash":5}}',
              '{"params":{"fromAddr":{},"toAddr":7,"utxoHash":[],"addr":null}}',
              '{"params":"{\\"beginHeight\\":"}', '{"params":{"toAddr":[{"addr":"x","value":"1","value":[1]}]}}']
    base = {"beginHeight": "0", "endHeight": "0", "height": "0", "txType": "0", "stakeAmount": "1",
            "investAmount": "1", "PledgeType": "0", "investType": "0", "commissionRate": "10",
            "fromAddr": addr, "toAddr": addr, "txJson": "{}", "vrfJson": "{}", "isFindUtxo": False, "txInfo": ""}
    for key in NUMBER_KEYS:
        for value in ("abc", "", LONG_DIGITS, 5, ["1"]):
            params = dict(base)
            params[key] = value
            bodies.append(json.dumps({"id": "m", "params": params}))
    return bodies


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
        node.hostile = lab.add_host(HOSTILE_IP)
        node.slow = lab.add_host(SLOW_IP)
        yield node
        assert node.running, node.tails()
        assert node.stop() == 0
    finally:
        lab.close()


def answers_now(node, timeout=1.0):
    """A normal client's query from the hub: its answer time in seconds."""
    start = time.monotonic()
    r = node.http("/GetBlockNumber", {"id": "n"}, timeout=timeout)
    assert r.status == 200 and r.json()["result"]["code"] == 0, r.text
    return time.monotonic() - start


def rss_mib(node, key="VmRSS"):
    """The node's resident size now (VmRSS) or at its peak (VmHWM), in MiB."""
    for line in open(f"/proc/{node.pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no " + key)


def test_hundred_thousand_digit_amounts_are_refused_and_the_node_answers_on(api):
    other = api.account[:-1] + ("1" if api.account[-1] != "1" else "2")
    for path, body in amount_bodies(api.account, other, LONG_DIGITS):
        status, _, text = request(api.hostile, api.ip, path, body, timeout=30)
        assert status == 200, (path, status)
        result = json.loads(text)["result"]
        assert result["code"] == -3004, (path, result)
        assert result["message"] == "input value error:" + "1" + "0" * 63 + "...(100001 bytes)"
    assert api.running
    assert answers_now(api, timeout=5) < 5
    assert api.http("/hello").text == "Hello World!!!"


def test_a_body_at_the_maximum_is_answered_and_one_byte_over_is_413_json(api):
    head, tail = '{"id":"p","params":{"pad":"', '"}}'
    at = head + "x" * (MAX_BODY - len(head) - len(tail)) + tail
    status, _, text = request(api.hostile, api.ip, "/GetBlockNumber", at, timeout=60)
    assert status == 200 and json.loads(text)["result"]["code"] == 0, text[:200]
    status, headers, text = request(api.hostile, api.ip, "/GetBlockNumber", at + " ", timeout=60)
    assert (status, headers.get("Content-Type")) == (413, "application/json")
    assert json.loads(text) == {"code": 413, "message": "request too large"}
    # The refusals outside the routes share that shape; "/" answers a JSON-RPC error.
    status, _, text = request(api.hostile, api.ip, "/nowhere", "x")
    assert json.loads(text) == {"code": 404, "message": "not found"}, text
    status, _, text = request(api.hostile, api.ip, "/", "x")
    assert json.loads(text)["error"] == {"code": -32700, "message": "Internal error"}, text
    assert answers_now(api, timeout=5) < 5


def peak_rss_reset(node):
    """Resets the node's peak resident size; answers its resident size now (MiB)."""
    with open(f"/proc/{node.pid}/clear_refs", "w") as f:
        f.write("5")
    return rss_mib(node)


def test_a_client_that_sends_sixty_four_mib_before_reading_reads_the_413(api):
    # http.client sends the whole body before it reads the answer, as most libraries do:
    # the node answers at once and drops the rest before it closes.
    status, headers, text = request(api.hostile, api.ip, "/GetBlockNumber", b"x" * (64 * 1024 * 1024),
                                    timeout=60, headers={"Content-Type": "application/json"})
    assert (status, headers.get("Content-Type")) == (413, "application/json")
    assert json.loads(text) == {"code": 413, "message": "request too large"}
    assert answers_now(api, timeout=5) < 5


def test_a_chunked_body_past_the_limit_is_413_with_the_nodes_memory_bounded(api):
    class Conn(http.client.HTTPConnection):
        def connect(self):
            self.sock = api.hostile.connect(self.host, self.port, self.timeout)

    def chunks(total, size=64 * 1024):
        piece = b"x" * size
        for _ in range(total // size):
            yield piece

    before = peak_rss_reset(api)
    conn = Conn(api.ip, HTTP_PORT, timeout=60)
    try:
        conn.request("POST", "/GetBlockNumber", body=chunks(CHUNKED_BODY), encode_chunked=True,
                     headers={"Content-Type": "application/json", "Transfer-Encoding": "chunked"})
        r = conn.getresponse()
        status, text = r.status, r.read().decode()
    finally:
        conn.close()
    rise = rss_mib(api, "VmHWM") - before
    assert status == 413, (status, text[:200])
    assert json.loads(text) == {"code": 413, "message": "request too large"}
    assert rise < MAX_BODY_RSS_RISE_MIB, rise
    # A chunked body within the limit is the route's body.
    conn = Conn(api.ip, HTTP_PORT, timeout=10)
    try:
        conn.request("POST", "/GetBlockNumber", body=iter([b'{"id":"c",', b'"params":{}}']), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        r = conn.getresponse()
        assert r.status == 200 and json.loads(r.read())["id"] == "c"
    finally:
        conn.close()


def open_slow(ns, ip):
    s = ns.connect(ip, HTTP_PORT, timeout=5)
    s.sendall(b"POST /GetBlockNumber HTTP/1.1\r\nHost: zor\r\n")
    return s


def test_sixty_four_slow_connections_leave_a_normal_client_answered_within_a_second(api):
    slow = [open_slow(api.slow, api.ip) for _ in range(SLOW_CONNECTIONS)]
    try:
        times = []
        deadline = time.monotonic() + 4 * SLOW_LINE_SECONDS + 1
        line = 0
        while time.monotonic() < deadline:
            for s in slow:
                try:
                    s.sendall(f"X-Slow-{line}: 1\r\n".encode())
                except OSError:
                    pass  # refused or cut by the node
            line += 1
            times.append(answers_now(api, timeout=1.0))
            time.sleep(SLOW_LINE_SECONDS)
        assert max(times) < 1.0, times
    finally:
        for s in slow:
            s.close()
    assert api.running


def refusal_lines(text):
    return re.findall(r"HTTP request of (\S+) refused \(([^)]*)\)", text)


def test_a_hostile_minute_from_other_namespaces(api):
    """Slow connections from one namespace and every hostile request of the tests above
    from another, for a minute; the hub's queries keep answering."""
    offset = api.log_size()
    stop = time.monotonic() + HOSTILE_SECONDS
    sent = {"requests": 0, "slow": 0}
    errors = []
    bodies = malformed_bodies(api.account)
    other = api.account[:-1] + ("1" if api.account[-1] != "1" else "2")

    def flood():
        i = 0
        while time.monotonic() < stop and i < 100000:
            i += 1
            kind = i % 5
            try:
                if kind == 0:
                    path, body = amount_bodies(api.account, other, LONG_DIGITS)[i % 3]
                elif kind == 1:
                    path, body = ROUTES[i % len(ROUTES)], bodies[(i // 5) % len(bodies)]
                elif kind == 2:
                    # A body declared 400 MiB: refused before it is read.
                    s = api.hostile.connect(api.ip, HTTP_PORT, timeout=10)
                    s.sendall(b"POST /GetBlockNumber HTTP/1.1\r\nHost: zor\r\nContent-Length: 419430400\r\n\r\n"
                              + b"x" * 65536)
                    s.recv(4096)
                    s.close()
                    sent["requests"] += 1
                    continue
                elif kind == 3:
                    path, body = "/nowhere/" + str(i), "{}"
                else:
                    path, body = "/", {"method": "eth_chainId", "id": i}
                status, headers, text = request(api.hostile, api.ip, path, body, timeout=15)
                sent["requests"] += 1
                record = record_of(path, text)
                if not isinstance(record.get("code"), int) or "EXCEPTION_WHAT" in headers:
                    errors.append((path, status, text[:200]))
            except (OSError, http.client.HTTPException):
                sent["requests"] += 1  # a connection refused at the address's limit
            except ValueError as e:
                errors.append(("not JSON", str(e)))

    def slowloris():
        conns = []
        line = 0
        while time.monotonic() < stop and sent["slow"] < 5000:
            while len(conns) < SLOW_CONNECTIONS and sent["slow"] < 5000:
                try:
                    conns.append(open_slow(api.slow, api.ip))
                    sent["slow"] += 1
                except OSError:
                    break
            kept = []
            for s in conns:
                try:
                    s.sendall(f"X-Slow-{line}: 1\r\n".encode())
                    kept.append(s)
                except OSError:
                    s.close()
            conns = kept
            line += 1
            time.sleep(SLOW_LINE_SECONDS)
        for s in conns:
            s.close()

    workers = [threading.Thread(target=flood) for _ in range(4)] + [threading.Thread(target=slowloris)]
    for w in workers:
        w.start()
    times, peak = [], 0.0
    try:
        while time.monotonic() < stop:
            times.append(answers_now(api, timeout=5.0))
            peak = max(peak, rss_mib(api))
            time.sleep(0.5)
    finally:
        for w in workers:
            w.join(timeout=HOSTILE_SECONDS)
    assert not errors, errors[:5]
    assert api.running
    assert len(times) > HOSTILE_SECONDS, len(times)
    assert max(times) < 5.0, sorted(times)[-5:]
    assert peak < MAX_NODE_RSS_MIB, peak
    assert sent["requests"] > 200, sent

    # Each refusal is logged once per client, kind and minute, not once per request.
    lines = refusal_lines(api.log_since(offset))
    assert lines, api.log_since(offset)[-2000:]
    counts = {}
    for client, kind in lines:
        counts[(client, kind)] = counts.get((client, kind), 0) + 1
    assert max(counts.values()) <= 2, sorted(counts.items(), key=lambda kv: -kv[1])[:5]
    assert {c for c, _ in counts} <= {HOSTILE_IP, SLOW_IP}, counts
    assert len(lines) * 10 < sent["requests"] + sent["slow"], (len(lines), sent)
    assert answers_now(api, timeout=5) < 5
