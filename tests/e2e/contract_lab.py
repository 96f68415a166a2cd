"""What the contract scenarios on the shared chain share: the solc Token of the shared
EVM material, its ABI encodings computed here (selector = the first 4 bytes of the
Keccak-256 of the signature), the contract cycle's clock, the nodes a contract scenario
may use, and the log lines of a contract transaction's way from its distribution
manager's intake to a packager.

The nodes read the machine's clock (gettimeofday; a lab gives them no time namespace),
so the test's time.time() is the node's clock; the scenarios check that against the
times of the transactions the nodes build.
"""

from __future__ import annotations

import json
import os
import re
import time
from pathlib import Path

import chain_lab as cl
from chain_lab import result
from loadtest_accounts import checksum_address, keccak256

_REPO = Path(__file__).resolve().parents[2]
# The shared EVM material, where the build looks for it too (ZOR_EVM_TESTS_DIR).
EVM_TESTS_DIRS = [Path(p) for p in [os.environ.get("ZOR_EVM_TESTS_DIR", "")] if p] + [
    _REPO.parent / "shared" / "evm-tests", _REPO.parent.parent / "shared" / "evm-tests"]
# The Token's constructor mints this supply to its deployer.
TOKEN_SUPPLY = 1_000_000
# Contract cycles are 5 s; seconds 8 and 9 of every 10 are the blackout.
CYCLE_S = 5
BLACKOUT_PERIOD_S = 10
BLACKOUT_FROM_S = 8
# A manager dispatches a cycle this long after its start (the dispatcher's delay).
DISPATCH_DELAY_S = 6
# From the dispatch on, a batch reaches its packager within this.
BATCH_S = 30
# The intake of a transaction the manager accepted.
INTAKE_S = 20
# Nodes other chain scenarios use for their own transactions or restart.
BUSY = {1, 2, cl.CALLBACK_NODE, cl.TERM_NODE}
AGREEMENT_LINE = re.compile(r"split of \d+ counted addresses begins")
STARTUP_LINE = "*** Program startup *** "
# A node's log line: [time][n][thread][file:line:function][level]:message
LOG_LINE = re.compile(r"^\[[^\]]*\]\[[^\]]*\]\[(\d+)\]\[[^\]]*\]\[[a-z]+\]:(.*)$", re.M)
# The building node's choice of the distribution manager.
MANAGER_LINE = re.compile(r"GetContractDistributionManager : ([0-9A-Fa-f]{40}) , tx time")
# The dispatcher's line for each transaction that went in a batch, after (on the same
# thread) the batch's candidate list, one "add addr" line per address.
SENT_LINE = re.compile(r"send packager : ([0-9A-Fa-f]{40}) , tx hash : ([0-9a-f]{64}), time:")
CANDIDATE_LINE = re.compile(r"add addr = ([0-9A-Fa-f]{40})$")
# What a packager logs once it has checked a batch from a manager, before it runs the
# batch's time buckets: the batch's size, its manager, the bucket count and the code.
# Each bucket then logs "contract bucket of N transactions executed: K kept for the
# block at height H" and, with a block, "contract block of K transactions built at
# height H" (or "CODE build block fail").
BATCH_CHECKED = re.compile(r"contract batch of (\d+) transactions from ([0-9A-Fa-f]{40}) checked: "
                           r"\d+ time buckets, ret:(-?\d+)")
BATCH_CHECKED_CODE = 0
BUCKET_RUN = re.compile(r"contract bucket of (\d+) transactions executed: (\d+) kept for the block at height (\d+)")
BLOCK_BUILT = re.compile(r"contract block of (\d+) transactions built at height (\d+)")
BLOCK_NOT_BUILT = re.compile(r"(-?\d+) build block fail")


def token() -> dict:
    found = [d / "contracts" / "compiled.json" for d in EVM_TESTS_DIRS if (d / "contracts" / "compiled.json").is_file()]
    assert found, f"no contracts/compiled.json in {[str(d) for d in EVM_TESTS_DIRS]} (set ZOR_EVM_TESTS_DIR)"
    return json.loads(found[0].read_text())["contracts"]["Token"]


def token_code() -> str:
    """The Token's creation code, hex without "0x"."""
    code = token()["bytecode"]
    return code[2:] if code.startswith("0x") else code


def selector(signature: str) -> str:
    return keccak256(signature.encode("ascii")).hex()[:8]


def word(value: int | str) -> str:
    """One ABI word: an unsigned integer, or an address of 40 hex digits."""
    if isinstance(value, str):
        return value.lower().rjust(64, "0")
    return f"{value:064x}"


def call_input(signature: str, *args) -> str:
    return selector(signature) + "".join(word(a) for a in args)


def first_contract_address(deployer: str) -> str:
    """The address of a deployer's first contract: the checksummed last 20 bytes of
    the Keccak-256 of the deployer's address text followed by "1"."""
    return checksum_address(keccak256((deployer + "1").encode("ascii")).hex()[-40:])


# ---- the cycle clock


def phase(t: float) -> float:
    return t % BLACKOUT_PERIOD_S


def in_blackout(t: float) -> bool:
    return phase(t) >= BLACKOUT_FROM_S


def wait_for_phase(lo: float, hi: float) -> float:
    """Sleeps until the clock's second within its 10 s lies in [lo, hi); answers the time."""
    now = time.time()
    if not lo <= phase(now) < hi:
        time.sleep((lo - phase(now)) % BLACKOUT_PERIOD_S)
    now = time.time()
    assert lo <= phase(now) < hi, f"overslept: at second {phase(now):.3f} of the cycle, wanted [{lo}, {hi})"
    return now


# ---- the nodes


def spare_nodes(chain, count: int) -> list:
    """`count` running nodes that no other chain scenario builds on or restarts, from
    the last node down (the console scenario takes the first free one, the load test
    every one's account for a moment, which is free again by then)."""
    killed = getattr(chain, "killed", None)
    out = [n for n in chain.nodes[::-1] if n.running and n is not killed and n.index not in BUSY]
    assert len(out) >= count, f"only {len(out)} spare nodes"
    return out[:count]


def agreed_since_qualified(chain, n) -> bool:
    """The node passed a node-list agreement since every node was qualified and since
    its own last start: before that its stake agreement is empty, and as a manager it
    finds no packager ("stake consensus list is empty") and drops the cycle."""
    text = n.log_since(chain.marks["invested"][n.index])
    return AGREEMENT_LINE.search(text, text.rfind(STARTUP_LINE) + 1) is not None


def wait_rejoined(chain, also=()):
    """Every running node knows the others (an earlier scenario may have just restarted
    one), holds the stake agreement of the qualified nodes, and they are at one top: a
    manager or packager drawn among them can do its part. `also`: nodes that run under
    a terminal, which the lab does not count as running."""
    running = [n for n in chain.nodes if n.running] + [n for n in also if not n.running]
    chain.lab.wait_until(lambda: all(result(n, "/GetPeerList").get("size") == cl.N_NODES - 1 for n in running),
                         cl.RESTART_S, f"every node knows the {cl.N_NODES - 1} others", step=1.0)
    chain.lab.wait_until(lambda: all(agreed_since_qualified(chain, n) for n in running), cl.AGREEMENT_S + 30,
                         "every node's agreement pass since all were qualified and since its last start", step=2.0)
    chain.settle(running)


def node_of(chain, addr: str):
    index = chain.node_of_address(addr, 0)
    assert index, f"{addr} is the account of no lab node"
    return chain.lab[index]


# ---- a contract transaction's way


def intake_line(tx_hash: str) -> str:
    """What the distribution manager logs when its intake accepts a transaction."""
    return f"@@@@@ Dispenser : txhash = {tx_hash} txTime:"


def wait_intake(chain, manager, tx_hash: str, since: int):
    chain.wait_log(manager, re.escape(intake_line(tx_hash)), INTAKE_S, since=since,
                   what=f"{manager.name} (the manager) accepts {tx_hash} at its intake")


def dispatched(manager, tx_hash: str, since: int, timeout: float) -> tuple[str, list[str]]:
    """The packager the manager sent the transaction's batch to, and the candidates it
    drew it from (the batch's VRF node list), read from the dispatching thread's lines."""
    lab = manager.lab
    found: list = []

    def sent():
        lines = [(m.group(1), m.group(2)) for m in LOG_LINE.finditer(manager.log_since(since))]
        for i, (thread, text) in enumerate(lines):
            m = SENT_LINE.search(text)
            if m and m.group(2) == tx_hash:
                # The batch's list is logged as it is sent, before the lines of the
                # transactions that went in it.
                candidates = []
                for earlier_thread, earlier in reversed(lines[:i]):
                    if earlier_thread != thread or SENT_LINE.search(earlier):
                        continue
                    c = CANDIDATE_LINE.search(earlier)
                    if c:
                        candidates.append(c.group(1))
                    elif candidates:
                        break
                candidates.reverse()
                found[:] = [m.group(1), candidates]
                return bool(candidates)
        return False
    lab.wait_until(sent, timeout, f"{manager.name} sends the batch of {tx_hash} to a packager", step=0.5)
    return found[0], found[1]


def batch_checked_on(chain, marks: dict[int, int], manager_addr: str) -> list[tuple[object, int, int]]:
    """Every node that logged the check of a contract batch from this manager since
    `marks`: (node, transactions in the batch, code)."""
    out = []
    for n in chain.nodes:
        for m in BATCH_CHECKED.finditer(n.log_since(marks.get(n.index, 0))):
            if m.group(2).lower() == manager_addr.lower():
                out.append((n, int(m.group(1)), int(m.group(3))))
    return out


def bucket_outcome(node, since: int) -> tuple[tuple[int, int, int], str] | None:
    """The first contract bucket the packager ran since `since`: (transactions, kept,
    block height) and what became of its block ("built" or "refused <code>"), or None
    while either line is missing."""
    text = node.log_since(since)
    run = BUCKET_RUN.search(text)
    if run is None:
        return None
    head = (int(run.group(1)), int(run.group(2)), int(run.group(3)))
    if head[1] == 0:
        return head, "no block: nothing kept"
    rest = text[run.end():]
    built, refused = BLOCK_BUILT.search(rest), BLOCK_NOT_BUILT.search(rest)
    if built is None and refused is None:
        return None
    first = min((m for m in (built, refused) if m is not None), key=lambda m: m.start())
    outcome = "built" if first is built else f"refused {first.group(1)}"
    return head, outcome
