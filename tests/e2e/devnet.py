"""A local development chain (scripts/devnet): the lab's 30 nodes (26 to 30 with
--nodes) in their namespaces, bootstrapped as the shared chain of the lab scenarios
is (chain_lab.Net: registration, first agreement pass, the stakes, the investments),
then an agreement pass of every node since all were qualified, so that contracts
find their packagers. A progress line per stage tells what it waits for, how many
of the nodes are there, and the seconds since the start.

Each node's HTTP port is forwarded on the host's loopback only (127.0.0.1, port
HOST_PORT_BASE + node number; loopback_forward.py), joined from the lab's hub; the
nodes stay on the lab network with no route out. Once up, a table shows every node
(lab address, host port, its account) and the funded development accounts, whose
seeds are committed test data; run/devnet/accounts.json holds the same while the
chain runs. Ctrl-C (or SIGTERM) stops the nodes and removes every namespace,
process and forward the lab made, and the accounts file. One devnet runs on a
machine at a time: a second start says so and exits with ALREADY_RUNNING.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lab as labmod  # noqa: E402
from loopback_forward import LOOPBACK, LoopbackForward  # noqa: E402

MIN_NODES = 26
MAX_NODES = 30
# A contract transaction's signers are drawn among at least 25 qualified peers of its
# packager other than the nodes it pays, so with fewer nodes contracts find too few.
CONTRACT_MIN_NODES = 27
HOST_PORT_BASE = 41700
OUT_DIR = labmod.REPO_ROOT / "run" / "devnet"
ACCOUNTS_FILE = OUT_DIR / "accounts.json"
FAILURE_FILE = OUT_DIR / "failure.txt"
# Machine-wide, since the forwarded ports are.
LOCK_FILE = Path("/run/zor-devnet.lock")
ALREADY_RUNNING = 3
# Below this many processors the bootstrap is said to take SLOW_BOOTSTRAP_MIN minutes:
# with the nodes confined to 2 processors (ZOR_LAB_NODE_CPUS=0-1) the shared chain's
# whole run, its bootstrap included, took 8 minutes (chain_lab.MIN_CORES).
SLOW_CORES = 8
SLOW_BOOTSTRAP_MIN = 8
USUAL_BOOTSTRAP_MIN = 5
# The wait for every node's agreement pass since all were qualified (the node's
# agreement timer, and some).
QUALIFIED_PASS_S = 130
# How often the running chain is looked at for a node that ended.
WATCH_S = 1.0
STOP_S = 15


class Progress:
    """One line per stage: rewritten in place on a terminal, else printed whenever
    its count changes."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.t0 = time.monotonic()
        self.tty = out.isatty()
        self._what: str | None = None
        self._shown = ""

    def seconds(self) -> float:
        return time.monotonic() - self.t0

    def update(self, what: str, done: int, total: int):
        line = f"devnet: {what}: {done} of {total}, {self.seconds():.0f} s"
        if what != self._what:
            self.end_line()
            self._what = what
        elif line == self._shown:
            return
        if self.tty:
            self.out.write("\r\033[K" + line)
        else:
            self.out.write(line + "\n")
        self._shown = line
        self.out.flush()

    def end_line(self):
        if self._what is not None and self.tty:
            self.out.write("\n")
        self._what = None
        self._shown = ""
        self.out.flush()

    def say(self, text: str):
        self.end_line()
        print(f"devnet: {text}", file=self.out, flush=True)


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="scripts/devnet", description=__doc__.split("\n\n")[0])
    p.add_argument("--nodes", type=int, default=MAX_NODES,
                   help=f"how many nodes, {MIN_NODES} to {MAX_NODES} (default {MAX_NODES})")
    args = p.parse_args(argv)
    if not MIN_NODES <= args.nodes <= MAX_NODES:
        p.exit(2, f"devnet: --nodes {args.nodes}: a devnet runs {MIN_NODES} to {MAX_NODES} nodes "
                  f"(a block needs {MIN_NODES} qualified nodes; the lab's development "
                  f"accounts are laid out for {MAX_NODES})\n")
    return args


def take_lock() -> int | None:
    """The machine's devnet lock (its descriptor, held until exit), or None while
    another devnet holds it."""
    fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    os.ftruncate(fd, 0)
    os.write(fd, f"{os.getpid()} {labmod.REPO_ROOT}\n".encode())
    return fd


def holder_of_lock() -> str:
    try:
        return LOCK_FILE.read_text().strip() or "unknown"
    except OSError:
        return "unknown"


def coins(units: int) -> str:
    import chain_lab
    whole, part = divmod(units, chain_lab.COIN)
    return f"{whole}.{part:08d}".rstrip("0").rstrip(".")


def describe(net, forwards) -> dict:
    """What accounts.json holds: each node with its host port and account, and every
    funded development account that no node holds, as node 1 answers them."""
    import chain_lab
    accounts = labmod.dev_accounts()
    first = net.nodes[0]
    nodes = []
    for n, fw in zip(net.nodes, forwards):
        acct = net.node_acct[n.index]
        nodes.append({"node": n.index, "ip": n.ip, "http": f"{LOOPBACK}:{fw.port}",
                      "http_port": fw.port, "account": acct["address"], "seed": acct["seed"],
                      "balance": chain_lab.balance_of(first, acct["address"])})
    held = {a["address"] for a in net.node_acct.values()}
    candidates = [("genesis", accounts["genesis"])] + \
        [(f"investor{i}", a) for i, a in enumerate(accounts["investors"], 1)] + \
        [(f"node{i}", a) for i, a in enumerate(accounts["nodes"], 1) if a["address"] not in held]
    funded = []
    for name, a in candidates:
        balance = chain_lab.balance_of(first, a["address"])
        if balance > 0:
            funded.append({"name": name, "address": a["address"], "seed": a["seed"], "balance": balance})
    return {"pid": os.getpid(), "nodes": nodes, "funded": funded, "namespaces": net.lab.names()}


def table(doc: dict) -> str:
    """The nodes, then the funded accounts beside the nodes' own that the terminal
    shows (genesis and the investors of the lab's nodes; accounts.json lists them all)."""
    shown = [a for a in doc["funded"] if a["name"] == "genesis" or
             (a["name"].startswith("investor") and int(a["name"][len("investor"):]) <= len(doc["nodes"]))]
    lines = [f"{'node':>4}  {'lab address':<13} {'HTTP on this host':<17}  {'account':<42}  balance (coins)"]
    for n in doc["nodes"]:
        lines.append(f"{n['node']:>4}  {n['ip']:<13} {n['http']:<17}  0x{n['account']}  {coins(n['balance'])}")
    lines.append("")
    lines.append("funded development accounts (committed seeds: anyone may sign for them):")
    lines.append(f"{'name':<11} {'account':<42}  balance (coins)")
    for a in shown:
        lines.append(f"{a['name']:<11} 0x{a['address']}  {coins(a['balance'])}")
    if len(shown) < len(doc["funded"]):
        lines.append(f"and {len(doc['funded']) - len(shown)} more funded development accounts in {ACCOUNTS_FILE}")
    return "\n".join(lines)


def write_accounts(doc: dict):
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    tmp = ACCOUNTS_FILE.with_suffix(".tmp")
    tmp.write_text(json.dumps(doc, indent=2) + "\n")
    tmp.replace(ACCOUNTS_FILE)


def watch(net, progress: Progress):
    """Until Ctrl-C: says once when a node ends by itself."""
    ended: set[int] = set()
    while True:
        for n in net.nodes:
            if n.index not in ended and not n.running:
                ended.add(n.index)
                progress.say(f"node {n.index} ended by itself with status {n.returncode} "
                             f"(its log: {n.workdir / 'logs'})")
        time.sleep(WATCH_S)


def stop_nodes(net, progress: Progress):
    import chain_lab
    running = [n for n in net.nodes if n.running]
    progress.say(f"stopping {len(running)} nodes")

    def stop(n):
        try:
            return n.stop(timeout=STOP_S)
        except labmod.LabError:
            return None
    statuses = chain_lab.parallel(stop, running, workers=max(1, len(running)))
    bad = [(n.index, s) for n, s in zip(running, statuses) if s != 0]
    if bad:
        progress.say(f"nodes that did not end with status 0 (node, status): {bad}")


def run(args, progress: Progress) -> int:
    import chain_lab
    import contract_lab
    import zor_sign

    class DevNet(chain_lab.Net):
        def say(self, text: str):
            progress.end_line()
            super().say(text)

    cores = chain_lab.cores_for_nodes()
    if cores < SLOW_CORES:
        progress.say(f"the nodes have {cores} processors (fewer than {SLOW_CORES}): the bootstrap "
                     f"takes about {SLOW_BOOTSTRAP_MIN} minutes here")
    else:
        progress.say(f"the bootstrap takes about {USUAL_BOOTSTRAP_MIN} minutes")
    if args.nodes < CONTRACT_MIN_NODES:
        progress.say(f"with {args.nodes} nodes contract transactions find too few signers: "
                     f"contracts need {CONTRACT_MIN_NODES} nodes or more")
    progress.say(f"making the lab of {args.nodes} nodes")
    lab = labmod.Lab(args.nodes, node_cpus=chain_lab.NODE_CPUS or None)
    forwards: list[LoopbackForward] = []
    net = None
    try:
        for n in lab:
            forwards.append(LoopbackForward(HOST_PORT_BASE + n.index,
                                            lambda ip=n.ip: lab.connect(ip, labmod.HTTP_PORT)))
        net = DevNet(lab, zor_sign, probes=False, progress=progress.update)
        net.build()
        net.wait_every("nodes that passed an agreement since all were qualified",
                       lambda n: contract_lab.agreed_since_qualified(net, n), QUALIFIED_PASS_S)
        progress.end_line()
        doc = describe(net, forwards)
        write_accounts(doc)
        print(table(doc), flush=True)
        progress.say(f"{args.nodes} nodes up after {progress.seconds():.0f} s; accounts in "
                     f"{ACCOUNTS_FILE}; Ctrl-C stops them and removes the lab")
        watch(net, progress)
    except KeyboardInterrupt:
        progress.end_line()
        return 0
    except BaseException:
        progress.end_line()
        try:
            lab.keep_logs("devnet")
        except OSError as e:  # the failure itself is what the user needs to see
            progress.say(f"the nodes' logs were not kept: {e}")
        raise
    finally:
        for fw in forwards:
            fw.close()
        try:
            if net is not None:
                stop_nodes(net, progress)
        except KeyboardInterrupt:
            pass
        finally:
            ACCOUNTS_FILE.unlink(missing_ok=True)
            lab.close()
            progress.say("stopped: the lab's namespaces, processes and forwards are removed")


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    # Ctrl-C stops the chain even when this was started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    progress = Progress()
    reason = labmod.lab_unavailable_reason()
    if reason:
        progress.say(reason)
        return 1
    binary = labmod.zor_binary()
    if not binary.is_file():
        progress.say(f"{binary} is not built (bash scripts/build)")
        return 1
    lock = take_lock()
    if lock is None:
        progress.say(f"a devnet is already running (pid and clone: {holder_of_lock()}); "
                     "Ctrl-C in its terminal stops it")
        return ALREADY_RUNNING
    try:
        return run(args, progress)
    except Exception as e:
        # A failed wait carries every node's last log lines: those go to a file.
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        FAILURE_FILE.write_text(f"{type(e).__name__}: {e}\n")
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        progress.say(f"failed: {first} (the whole text: {FAILURE_FILE})")
        return 1
    finally:
        os.close(lock)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
