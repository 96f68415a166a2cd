"""scripts/devnet as a user runs it: in a terminal (a pty), in the background, until its
table; a node's HTTP answer read through its loopback forward; the README's
walk-through block run as it stands (a transfer stored on every node, a contract
deployed and called); a second start refused while it runs; then Ctrl-C, after which
no namespace, process, forward or accounts file of it is left.

The devnet takes the machine-wide crowd lock in its own process (lab.py), so the test
first waits, without a bound of its own, for the devnet's first stage line (the lock
taken), and gives every later step a deadline.
"""

from __future__ import annotations

import json
import os
import pty
import re
import subprocess
import termios
import threading
import time
import fcntl
from pathlib import Path

import pytest

import chain_lab as cl
import contract_lab as ct
import devnet
import lab as labmod

pytestmark = [
    pytest.mark.crowd,
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
]

REPO = labmod.REPO_ROOT
README = REPO / "README.md"
WALK_MARKER = "<!-- devnet walk-through:"
# 30 nodes, as the shared chain: with 26 the bootstrap and a transfer pass, but a
# contract transaction finds too few signers (devnet.CONTRACT_MIN_NODES).
NODES = 30
# Waiting for another crowd to end (the chain part of a run beside this one) is not
# the devnet's time.
LOCK_WAIT_S = 3600
BOOTSTRAP_S = 900
WALK_S = 600
STOP_S = 120
SECOND_START_S = 30
PROGRESS_LINE = re.compile(r"^devnet: (.+): (\d+) of (\d+), (\d+) s$")
TABLE_ROW = re.compile(r"^\s*(\d+)  (198\.18\.0\.\d+)\s+127\.0\.0\.1:(\d+)\s+0x([0-9A-Fa-f]{40})  (\S+)$")
FUNDED_ROW = re.compile(r"^(\S+)\s+0x([0-9A-Fa-f]{40})  (\S+)$")
UP_LINE = re.compile(r"^devnet: (\d+) nodes up after \d+ s")
STORED_LINE = re.compile(r"^([0-9a-f]{64}) stored on (\d+) of (\d+) nodes$", re.M)
STAGES = ["seeds listening", "nodes started (startup line logged)",
          f"nodes whose map holds the {NODES - 1} others",
          f"nodes whose first agreement pass counted the {NODES - 1} others",
          "stakes stored on every node", "investments stored on every node",
          "nodes that passed an agreement since all were qualified"]
MARGIN_STAGE = re.compile(r"^margin stake \d+ stored on every node$")
TRANSFER_UNITS = 12 * cl.COIN
TOKEN_UNITS = 4321


class Terminal:
    """A program in a pty of its own (its controlling terminal), all it writes kept."""

    def __init__(self, args: list[str], env: dict):
        master, slave = pty.openpty()
        self.master = master

        def own_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, cwd=REPO, env=env,
                                     start_new_session=True, preexec_fn=own_terminal)
        os.close(slave)
        self._raw = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._raw += chunk

    def raw(self) -> str:
        with self._lock:
            return self._raw.decode(errors="replace")

    def lines(self) -> list[str]:
        """Every line shown, each rewrite of a line in place counted as a line."""
        text = self.raw().replace("\x1b[K", "")
        return [l for l in re.split(r"[\r\n]+", text) if l]

    def wait_line(self, pattern: re.Pattern, timeout: float, what: str) -> re.Match:
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines():
                m = pattern.search(line)
                if m:
                    return m
            if self.proc.poll() is not None or time.monotonic() > deadline:
                state = "ended" if self.proc.poll() is not None else f"{timeout} s passed"
                raise AssertionError(f"{what}: not seen ({state}); the terminal showed:\n" + self.raw()[-6000:])
            time.sleep(1.0)

    def ctrl_c(self):
        os.write(self.master, b"\x03")

    def close(self):
        # A test that failed midway still lets the devnet take its lab down (its
        # nodes run in sessions of their own, which a kill of this group misses);
        # only one that does not end in time is killed.
        if self.proc.poll() is None:
            self.ctrl_c()
            try:
                self.proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)
        os.close(self.master)


def walk_through() -> str:
    """The README's walk-through block, as it stands."""
    text = README.read_text()
    at = text.index(WALK_MARKER)
    start = text.index("```sh\n", at) + len("```sh\n")
    return text[start:text.index("```", start)]


def http_via_forward(port: int, path: str, params: dict) -> dict:
    import http.client
    conn = http.client.HTTPConnection(devnet.LOOPBACK, port, timeout=20)
    try:
        conn.request("POST", path, json.dumps({"id": "1", "jsonrpc": "2.0", "params": params}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        assert r.status == 200, (port, path, r.status)
        return json.loads(r.read())
    finally:
        conn.close()


def loopback_listeners(ports: set[int]) -> list[tuple[str, int]]:
    """(local address, port) of every listening TCP socket of the host's network
    namespace on one of ports, IPv4 and IPv6."""
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            addr, port_hex = fields[1].rsplit(":", 1)
            if fields[3] == "0A" and int(port_hex, 16) in ports:
                out.append((addr, int(port_hex, 16)))
    return out


def test_devnet_refuses_a_node_count_outside_its_range():
    for count in ("25", "31"):
        r = subprocess.run(["bash", "scripts/devnet", "--nodes", count], cwd=REPO, capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 2 and f"--nodes {count}: a devnet runs 26 to 30 nodes" in r.stderr, (count, r)


def test_devnet_runs_the_walk_through_and_leaves_nothing(lab_ready):
    reason = cl.skip_reason()
    if reason:
        pytest.skip(reason)
    evm_dir = ct.token() and next(d for d in ct.EVM_TESTS_DIRS if (d / "contracts" / "compiled.json").is_file())
    env = {**os.environ, "ZOR_EVM_TESTS_DIR": str(evm_dir), "TERM": "xterm"}
    term = Terminal(["bash", "scripts/devnet", "--nodes", str(NODES)], env)
    try:
        term.wait_line(re.compile(r"^devnet: seeds listening: 0 of 2"), LOCK_WAIT_S, "the devnet's first stage")
        up = term.wait_line(UP_LINE, BOOTSTRAP_S, "the devnet's table")
        assert int(up.group(1)) == NODES
        lines = term.lines()

        # Progress: the stages in order, each ending with all of its count, the seconds
        # never going back.
        # Between the investments and the last pass, one stage per margin stake (one
        # transaction each) raises the chain past the qualification margin.
        progress = [PROGRESS_LINE.match(l) for l in lines if PROGRESS_LINE.match(l)]
        stages = list(dict.fromkeys(m.group(1) for m in progress))
        margin = [s for s in stages if MARGIN_STAGE.match(s)]
        after_investments = STAGES.index("investments stored on every node") + 1
        assert margin and stages == STAGES[:after_investments] + margin + STAGES[after_investments:], stages
        for stage in stages:
            last = [m for m in progress if m.group(1) == stage][-1]
            want = 2 if stage == "seeds listening" else 1 if stage in margin else NODES
            assert last.group(2) == last.group(3) == str(want), last.group(0)
        seconds = [int(m.group(4)) for m in progress]
        assert seconds == sorted(seconds)

        # The table and accounts.json tell the same nodes, ports and accounts.
        doc = json.loads(devnet.ACCOUNTS_FILE.read_text())
        dev = labmod.dev_accounts()
        rows = [TABLE_ROW.match(l) for l in lines if TABLE_ROW.match(l)]
        assert [(int(r.group(1)), r.group(2), int(r.group(3)), r.group(4)) for r in rows] == \
            [(i, f"198.18.0.{i}", devnet.HOST_PORT_BASE + i, dev["nodes"][i - 1]["address"]) for i in range(1, NODES + 1)]
        assert [(n["node"], n["ip"], n["http_port"], n["account"], n["seed"]) for n in doc["nodes"]] == \
            [(int(r.group(1)), r.group(2), int(r.group(3)), r.group(4), dev["nodes"][int(r.group(1)) - 1]["seed"])
             for r in rows]
        funded = {m.group(1): m.group(2) for m in (FUNDED_ROW.match(l) for l in lines) if m}
        assert funded.items() <= {a["name"]: a["address"] for a in doc["funded"]}.items()
        assert {f"investor{i}" for i in range(1, NODES + 1)} <= funded.keys()
        assert {"investor1", "investor2"} <= funded.keys() and all(a["balance"] > 0 for a in doc["funded"])
        keys = {a["address"]: a["seed"] for a in [dev["genesis"], *dev["nodes"], *dev["investors"]]}
        assert all(keys[a["address"]] == a["seed"] for a in doc["funded"])

        # A node's HTTP answer through its forward on the host's loopback, and the
        # forwards bound there only; the nodes' namespaces have no route out.
        ports = {n["http_port"] for n in doc["nodes"]}
        top = int(http_via_forward(doc["nodes"][-1]["http_port"], "/GetBlockNumber", {})["result"]["top"])
        assert top > 0
        assert sorted(loopback_listeners(ports)) == sorted(("0100007F", p) for p in ports)
        names = doc["namespaces"]
        assert len(names) == NODES + 1 and all(Path(f"/run/netns/{n}").exists() for n in names)
        for name in names:
            routes = subprocess.run(["ip", "-n", name, "route"], capture_output=True, text=True).stdout
            assert "default" not in routes, (name, routes)
        pids = [int(p) for n in names for p in
                subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split()]
        assert len(pids) >= NODES

        # A second start while it runs says so and exits.
        second = subprocess.run(["bash", "scripts/devnet"], cwd=REPO, capture_output=True, text=True,
                                timeout=SECOND_START_S)
        assert second.returncode == devnet.ALREADY_RUNNING and "a devnet is already running" in second.stdout, second

        # The README's walk-through, as it stands.
        walk = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", walk_through()], cwd=REPO, env=env,
                              capture_output=True, text=True, timeout=WALK_S)
        assert walk.returncode == 0, (walk.stdout[-4000:], walk.stderr[-4000:])
        out = walk.stdout.splitlines()
        sender = next(a for a in doc["funded"] if a["name"] == "investor1")
        assert int(out[0]) == sender["balance"], out
        stored = STORED_LINE.findall(walk.stdout)
        assert [(int(n), int(of)) for _, n, of in stored] == [(NODES, NODES)] * 3, walk.stdout
        to = next(a for a in doc["funded"] if a["name"] == "investor2")["address"]
        assert out[-1] == f"balanceOf {to}: {TOKEN_UNITS}", out
        # Stored on every node, as the forwards answer it: the transfer moved 12 coins.
        transfer, deploy, call = (h for h, _, _ in stored)
        received = next(a for a in doc["funded"] if a["name"] == "investor2")["balance"] + TRANSFER_UNITS
        for n in doc["nodes"]:
            for h in (transfer, deploy, call):
                assert http_via_forward(n["http_port"], "/GetTransactionByHash", {"txHash": h})["result"]["code"] == 0
            assert int(http_via_forward(n["http_port"], "/GetBalance", {"addr": "0x" + to})["result"]["balance"]) == received

        # Ctrl-C: the nodes stop, and nothing of the lab is left.
        term.ctrl_c()
        assert term.proc.wait(STOP_S) == 0, term.raw()[-4000:]
        assert "devnet: stopped: the lab's namespaces, processes and forwards are removed" in term.lines()
        assert not any(Path(f"/run/netns/{n}").exists() for n in names)
        assert not any(labmod._pid_alive(p) for p in pids)
        assert loopback_listeners(ports) == []
        assert not devnet.ACCOUNTS_FILE.exists()
    finally:
        term.close()
