"""The diagnostics of a node: the block listing and block view routes, the process and
host reports, the caller's address, and the peers' diagnostics requests, on three lab
nodes that share one fed chain (no block production).

Node 1 lists the hub as a diagnostics client and some asking peers as diagnostics
nodes in config.json; node 2 lists nobody. The HTTP requests come from the hub; the
peer requests from the test-only asking peer (tests/asker) in lab namespaces of their
own, each registered under its development account.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

from lab import HUB_IP, SntpServer
from chain_lab import result, top_of
from fed_lab import start_seeds_first
from test_network import account_of, prepare, wait_listening
from test_queries import answer_of, asker_binary
from test_store_kill import feeder_binary

FED_BLOCKS = 6
N_NODES = 3
START_S = 90
ASK_S = 120
# The most a log answer holds (60 MiB).
LOG_CAP = 62914560
REFUSED = "refused: this node is not on the diagnostics allow-list"
BUSY = "refused: too many diagnostics answers are being built"
BUSY_RETRIES = 3
SECTIONS = ["GetMemOccupy\n", "get_cpu_info\n", "GetNetRate\n", "ApiGetSystemInfo\n",
            "time check======================\n", "GetProcessInfo\n"]


def children_of(pid: int) -> set[str]:
    """The child processes of every thread of pid, as the kernel lists them."""
    found = set()
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found.update((task / "children").read_text().split())
        except OSError:
            pass
    return found


def listing_heights(text: str) -> list[int]:
    return [int(m.group(1)) for m in re.finditer(r"^(\d+)\t", text, re.M)]


def data_of(ack: dict) -> str:
    return base64.b64decode(ack["data"]).decode(errors="replace")


def test_diagnostics_routes_and_peer_answers(make_lab):
    feeder, asker = feeder_binary(), asker_binary()
    assert feeder.is_file(), f"feeder is not built: {feeder}"
    assert asker.is_file(), f"asking peer is not built: {asker}"

    n_tools = 15
    lab = make_lab(N_NODES + n_tools)
    SntpServer(lab.hub)
    seed = lab[1]
    nodes = [lab[i] for i in range(1, N_NODES + 1)]
    tools = [lab[i] for i in range(N_NODES + 1, N_NODES + n_tools + 1)]
    for n in lab:
        prepare(n, servers=[] if n is seed else [seed.ip])
    subprocess.run([str(feeder), "feed", str(seed.workdir), str(FED_BLOCKS)], check=True, timeout=120,
                   capture_output=True)
    for n in nodes[1:]:
        shutil.copytree(seed.workdir / "data.db", n.workdir / "data.db")
    # The last two asking peers are left off node 1's list.
    allowed_peers = [account_of(t) for t in tools[:-2]]
    seed.update_config({"rpc": True, "diagnostics": {"clients": [HUB_IP], "nodes": allowed_peers}})
    for n in nodes[1:]:
        n.update_config({"rpc": True})
    try:
        # The seed listens before the others start: a node whose one registration finds
        # no listener tries again only at its next node-list pass, 100 s later.
        start_seeds_first(nodes, 1, START_S)
        for n in nodes:
            wait_listening(n, START_S)
        assert top_of(seed) == FED_BLOCKS
        account = account_of(seed)

        # Block views: the genesis views without parameters, one height, the span bound.
        r = seed.http("/get_block")
        assert r.status == 200 and r.headers.get("Content-Type") == "application/json"
        views = json.loads(r.text)
        assert [v["block"]["height"] for v in views] == [0]
        five = json.loads(seed.http("/get_block?top=5&num=0").text)
        assert {v["block"]["height"] for v in five} == {5}
        assert seed.http("/get_block?top=0&num=1000").text == seed.http("/get_block?top=0&num=500").text
        assert len(json.loads(seed.http("/get_block?top=0&num=1000").text)) == FED_BLOCKS + 1
        above = seed.http(f"/get_block?top={FED_BLOCKS + 1}")
        assert above.status == 200 and above.text == ""
        seed.wait_for(r"_ApiGetBlock begin > myTop", 10)

        # Block listings, open to every client.
        hashes = seed.http("/block?hash=1").text
        assert hashes.startswith("top:\n--------------\n") and hashes.endswith("--------------\n")
        assert len(re.findall(r"^[0-9a-f]{64} $", hashes, re.M)) == FED_BLOCKS + 1
        contract = seed.http("/block?hash=abc").text
        assert listing_heights(contract) == list(range(FED_BLOCKS, -1, -1))
        for num in ("0", "-5"):
            assert listing_heights(seed.http(f"/block?num={num}").text) == list(range(FED_BLOCKS, -1, -1))
        assert listing_heights(lab[2].http("/block?num=2").text) == [FED_BLOCKS, FED_BLOCKS - 1]

        # The process report: its sections, once another node is in node 1's map, the node's accounts with their balances.
        lab.wait_until(lambda: "Public PeerNode size is: 0\n" not in seed.http("/pub").text, 60, "a peer known")
        pub = seed.http("/pub")
        assert pub.status == 200, pub
        for section in ("file_name:", "ca_active_task:", "g_queueRead:", "g_queueWork:", "g_queueWrite:",
                        "Count: ", "amount:\n"):
            assert section in pub.text, section
        balance = result(seed, "/GetBalance", {"addr": "0x" + account})["balance"]
        assert f"0x{account}:{balance}\n" in pub.text
        peers = re.search(r"^Public PeerNode size is: (\d+)$", pub.text, re.M)
        assert peers and int(peers.group(1)) >= 1, pub.text
        assert len(re.findall(r" addr\(0x", pub.text)) == int(peers.group(1)), pub.text

        # The host report: six sections, at least 2 s, and no program started by the node.
        seen = set()
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.update(children_of(seed.pid))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        began = time.monotonic()
        try:
            report = seed.http("/SystemInfo", timeout=30)
        finally:
            done.set()
            watcher.join()
        assert time.monotonic() - began >= 2.0
        assert report.status == 200
        at = 0
        for title in SECTIONS:
            at = report.text.find(title, at)
            assert at >= 0, title
        assert seen == set(), f"the node started processes: {seen}"

        ip = seed.http("/GetPublicIp")
        assert ip.status == 200 and ip.text == HUB_IP

        # Node 2 has no allow-list: the hub is refused its reports, once logged.
        for path in ("/pub", "/SystemInfo"):
            assert lab[2].http(path).status == 403, path
        lab[2].wait_for(r"diagnostics client not on the allow-list", 10)

        # The peers' requests. (type, body, check of the answer text or None for none)
        log_name = seed.log_paths()[-1].name
        log_text = seed.log_paths()[-1].read_text(errors="replace")
        # A start second after the file's first one: the first line of that second is
        # the found line.
        seconds = re.findall(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\]", log_text, re.M)
        start = next(s for s in seconds if s > seconds[0])
        other = account_of(lab[2])
        questions = [
            ("GetLogReq", {"filename": log_name, "lines": 10}),
            ("GetLogReq", {"filename": log_name, "lines": -1}),
            ("GetLogReq", {"filename": log_name, "lines": 0, "startTime": start, "endTime": "never in a log"}),
            ("GetLogReq", {"filename": "../config.json", "lines": 10}),
            ("GetLogReq", {"filename": "logs/" + log_name, "lines": 10}),
            ("GetLogReq", {"filename": "", "lines": 0, "startTime": start}),
            ("GetRpcSySInfoReq", {}),
            ("GetRpcPubReq", {}),
            ("GetRpcBlockInfoReq", {"top": FED_BLOCKS, "num": 0}),
            ("GetRpcBlockInfoReq", {"top": FED_BLOCKS + 1, "num": 0}),
            ("GetRpcBlockReq", {"num": 3}),
            ("GetLogReq", {"filename": log_name, "lines": 0, "startTime": "not a time"}),
            # Its address names another node than its connection's: no answer.
            ("GetLogReq", {"filename": log_name, "lines": 10, "address": other}),
            # The last two peers are not on the allow-list.
            ("GetLogReq", {"filename": log_name, "lines": 10}),
            ("GetRpcSySInfoReq", {}),
        ]
        assert len(questions) == len(tools)

        def ask(i, tool, kind, body, attempt=0):
            full = {"address": account_of(tool), "msg_id": f"m{i}.{attempt}", **body}
            tool.binary = asker
            tool.start([account, kind, json.dumps(full), "30" if "address" in body else "60"])

        def busy(tool):
            # The node builds at most two answers at once: on a loaded machine a
            # question asked while two others are still being built is refused so.
            if tool.returncode != 0:
                return False
            _, _, ack = answer_of(tool)
            return "data" in ack and data_of(ack) == BUSY

        for i, (tool, (kind, body)) in enumerate(zip(tools, questions)):
            ask(i, tool, kind, body)
        for tool in tools:
            tool.wait_exit(ASK_S)
        # A question refused as busy is asked again alone, so that its own answer is
        # what the checks below see.
        for i, (tool, (kind, body)) in enumerate(zip(tools, questions)):
            attempt = 0
            while busy(tool) and attempt < BUSY_RETRIES:
                attempt += 1
                ask(i, tool, kind, body, attempt)
                tool.wait_exit(ASK_S)
        after = seed.log_paths()[-1].read_text(errors="replace")

        answers = []
        for tool, (kind, body) in zip(tools, questions):
            if "address" in body:
                assert tool.returncode == 1 and "NO ANSWER" in tool.stdout(), tool.stdout()
                answers.append(None)
                continue
            assert tool.returncode == 0, f"{tool.name} {kind} {body}\n{tool.stdout()}\n{tool.tails()}"
            count, answer_type, ack = answer_of(tool)
            assert count == 1 and answer_type == kind[:-3] + "Ack", (kind, body, ack)
            assert ack["msg_id"] and ack["address"] == account, ack
            answers.append(data_of(ack))

        last10, whole, ranged, dotdot, subdir, empty_name, sysinfo, pub_text, views6, views7, listing, \
            bad_time, _, refused_log, refused_sys = answers
        assert last10.count("\n") == 10 and last10 in after
        assert after.startswith(whole) and len(whole) <= LOG_CAP and len(whole) >= len(log_text)
        # The range starts after the first line of its second: an empty first line.
        lines = after.splitlines(keepends=True)
        found = next(i for i, l in enumerate(lines) if l.startswith("[" + start))
        assert found > 0 and ranged.startswith("\n" + lines[found + 1]), ranged[:300]
        assert (dotdot, subdir, empty_name) == ("", "", "Read failure")
        for title in SECTIONS:
            assert title in sysinfo, title
        assert "amount:\n" in pub_text and f"0x{account}:" in pub_text
        assert [v["block"]["height"] for v in json.loads(views6)] == [FED_BLOCKS]
        assert views7.startswith("error -2"), views7
        assert listing_heights(listing) == [FED_BLOCKS, FED_BLOCKS - 1, FED_BLOCKS - 2]
        assert bad_time == "Failed to parse date/time"
        assert (refused_log, refused_sys) == (REFUSED, REFUSED)
        seed.wait_for(r"not on the allow-list", 10)
        assert seed.running
    finally:
        for tool in tools:
            if tool.running:
                tool.stop()
        for n in nodes:
            if n.running:
                assert n.stop() == 0
