"""On the bootstrapped 30-node chain (the chain scenario's own, after test_chain.py's
scenarios): one node is brought back under a real terminal with its console menu, and
a transfer and an investment typed there land on every node; item 7 shows the new
balance, and the hash the console reports is found by "/GetTransactionByHash"."""

from __future__ import annotations

import re
import signal
import time

import chain_lab as cl
from chain_lab import COIN, N_NODES, result
from lab import Terminal, dev_accounts

PROMPT = "Please input your choice: "
SUB_PROMPT = "5. Export SeedKey"
HANDED = re.compile(r"Transaction handed over, hash: ([0-9a-f]{64})")
TRANSFER_COINS = "2.5"
INVEST_COINS = "1500"
# An investor of the development accounts that the bootstrap did not use: it has
# never invested, which an investment requires.
FRESH_INVESTOR = N_NODES + 5


def _choose(term, word, wait_for=PROMPT, timeout=60):
    n = term.count(wait_for)
    term.type(word)
    return term.wait_count(wait_for, n + 1, timeout)


def _answer(term, words, timeout):
    """Types an operation's answers and answers the hash it reports."""
    n = term.count("Transaction handed over, hash: ")
    failed = term.count("Transaction not ")
    for word in words:
        term.type(word)
        time.sleep(0.3)
    cl.labmod._wait_until(lambda: term.count("Transaction handed over, hash: ") > n
                          or term.count("Transaction not ") > failed, timeout)
    raw = term.raw()
    assert term.count("Transaction not ") == failed, raw[-3000:]
    return HANDED.findall(raw)[n]


def _balance(term):
    n = term.count("Block top: ")
    term.type("7")
    raw = term.wait_count("Block top: ", n + 1, 30)
    return float(re.findall(r"Balance: ([0-9.]+)", raw)[-1])


def test_transfer_and_investment_typed_at_a_console_land_everywhere(chain):
    chain.require("bootstrap")
    lab = chain.lab
    busy = {1, 2, cl.CALLBACK_NODE, cl.TERM_NODE}
    killed = getattr(chain, "killed", None)
    node = next(n for n in chain.nodes[4:] if n.index not in busy and n is not killed and n.running)
    addr = chain.node_acct[node.index]["address"]
    other = next(n for n in chain.nodes if n is not node and n.running)
    to = chain.node_acct[other.index]["address"]

    # Back under a terminal with the console menu, rejoined as after a restart.
    assert node.stop(signal.SIGTERM) == 0
    offset = node.log_size()
    term = Terminal(node)
    term.wait_count(PROMPT, 1, cl.RESTART_S)
    chain.wait_log(node, r"HandleRegisterNodeAck node\.id", cl.RESTART_S, since=offset)
    lab.wait_until(lambda: result(node, "/GetPeerList").get("size") == N_NODES - 1, cl.RESTART_S,
                   f"{node.name} knows the {N_NODES - 1} others again", step=1.0)
    chain.wait_log(node, r"split of \d+ counted addresses begins", cl.AGREEMENT_S + 30, since=offset)
    chain.settle()
    running = [n for n in chain.nodes if n.running or n is node]

    before = _balance(term)
    lists = term.count(PROMPT)
    term.type("1")
    term.wait_count("input FromAddr :", 1, 30)
    transfer = _answer(term, [addr, "0x" + to, TRANSFER_COINS, "0", "typed at the console"], 120)
    lab.wait_until(lambda: all(chain.landed_on_all([transfer], n) for n in running), cl.LANDED_S,
                   "the console's transfer on every node", step=1.0)
    assert f"Transaction result,ret:0  txHash:{transfer}" in node.log()
    info = result(other, "/GetTransactionByHash", {"txHash": transfer})
    assert info.get("code") == 0, info
    term.wait_count(PROMPT, lists + 1, 30)
    after = _balance(term)
    spent = before - after
    assert float(TRANSFER_COINS) <= spent < float(TRANSFER_COINS) + 1, (before, after)
    assert abs(after - cl.balance_of(node, addr) / COIN) < 1e-8

    # An investment from an investor account imported at the console.
    investor = dev_accounts()["investors"][FRESH_INVESTOR - 1]
    _choose(term, "10", SUB_PROMPT)
    _choose(term, "4", "SeedKey string: ")
    _choose(term, investor["seed"], SUB_PROMPT)
    _choose(term, "0")
    lists = term.count(PROMPT)
    term.type("4")
    term.wait_count("Please enter your addr:", 1, 30)
    invest = _answer(term, [investor["address"], addr, INVEST_COINS, "0", "invested at the console"], 120)
    lab.wait_until(lambda: all(chain.landed_on_all([invest], n) for n in running), cl.LANDED_S,
                   "the console's investment on every node", step=1.0)
    assert f"Transaction result,ret:0  txHash:{invest}" in node.log()
    assert result(other, "/GetTransactionByHash", {"txHash": invest}).get("code") == 0
    chain.say(f"{node.name}: a transfer and an investment typed at its console landed on "
              f"{len(running)} nodes; balance {before:.8f} -> {after:.8f}")

    # Item 0 ends the console node; it is started again as the chain's other nodes are.
    term.wait_count(PROMPT, lists + 1, 30)
    term.type("0")
    assert term.wait_exit() == 0
    term.close()
    # The log holds the earlier runs' start lines: wait for this run's.
    offset = node.log_size()
    node.start()
    chain.wait_log(node, r"\*\*\* Program startup \*\*\* ", cl.RESTART_S, since=offset)
