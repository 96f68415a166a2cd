"""The console's contract items on the shared 30-node chain: a node brought back under a
real terminal (tmux) deploys the solc Token with item 8 from a code file in its
contract directory with the supply as constructor input, answering every prompt; the
transaction reaches the distribution manager's intake and, run by its packager and
checked by every node, is stored. Item 9 then lists the stored deployer and its
contract and walks the call of the Token's `transfer`, which is handed over and
reaches its manager's intake too.
"""

from __future__ import annotations

import os
import re
import signal

import pytest

import chain_lab as cl
import contract_lab as ct
from chain_lab import N_NODES, result
from lab import Terminal

pytestmark = [
    pytest.mark.skipif(cl.CHAIN_SKIPPED, reason="ZOR_CHAIN=0 leaves the 30-node run out"),
]

PROMPT = "Please input your choice: "
ADDR_PROMPT = "Please enter your addr:"
UTXO_PROMPT = "Whether to look for network-wide utxo status (1 means yes, 0 means no)"
DESCRIPTION_PROMPT = "Enter a description of the transaction, no more than 1 kb"
PATH_PROMPT = "Please enter contract path : (enter 0 use default path ./contract/contract) "
INPUT_PROMPT = "Please enter input data (enter 0 to skip):"
DEPLOYERS_RULE = "=====================deployers======================"
TO_PROMPT = "Please enter to addr:"
CONTRACTS_RULE = "=====================contract addresses====================="
CONTRACT_PROMPT = "Please enter contract address:"
ARGS_PROMPT = "Please enter args:"
TIP_PROMPT = "input contract tip amount :"
TRANSFER_PROMPT = "input contract transfer amount :"
HANDED = re.compile(r"Transaction handed over, hash: ([0-9a-f]{64})")
NOT_BUILT = re.compile(r"Transaction not sent: it could not be built \(code (-?\d+)\)")
NOT_HANDED = re.compile(r"Transaction not handed over \(code (-?\d+)\)")
OUTCOMES = (("handed", HANDED), ("not built", NOT_BUILT), ("not handed over", NOT_HANDED))
# From a deploy's hand-over to the node storing its block (cycle, packager, signing, save).
STORED_S = 90
TRANSFER_UNITS = 4321
# The deploy's last answer is typed here in the 10 s, well before its cycle closes.
SAFE_TYPE_S = (5.0, 6.5)
STEP_S = 30


def walk(term, item: str, steps, timeout=STEP_S):
    """Chooses the menu item, then types each answer once its prompt has appeared once
    more than before the item was chosen (the raw pane log is counted, so an old prompt
    is never taken for the new one)."""
    seen = {p: term.count(p) for p, _ in steps}
    term.type(item)
    for prompt, answer in steps:
        seen[prompt] += 1
        term.wait_count(prompt, seen[prompt], timeout)
        if callable(answer):
            answer = answer()
        term.type(answer)


def outcome(term, start: int, timeout=120):
    """The item's outcome line after the raw log offset `start`: ("handed", hash),
    ("not built", code) or ("not handed over", code)."""
    found = []

    def done():
        tail = term.raw()[start:]
        for kind, pattern in OUTCOMES:
            m = pattern.search(tail)
            if m:
                found[:] = [kind, m.group(1) if kind == "handed" else int(m.group(1))]
                return True
        return False
    assert cl.labmod._wait_until(done, timeout), term.raw()[start:][-3000:]
    return tuple(found)


def supply_in_time() -> str:
    """The constructor input, typed when the deploy's time leaves its cycle open long
    enough for the hand-over."""
    ct.wait_for_phase(*SAFE_TYPE_S)
    return "0x" + ct.word(ct.TOKEN_SUPPLY)


def test_console_deploys_the_token_and_walks_its_transfer(chain):
    chain.require("bootstrap")
    lab = chain.lab
    node = ct.spare_nodes(chain, 3)[2]
    addr = chain.node_acct[node.index]["address"]
    to = chain.node_acct[ct.spare_nodes(chain, 1)[0].index]["address"]
    contract_dir = node.workdir / "contract"
    made_dir = not contract_dir.exists()
    code_file = contract_dir / "contract"
    term = None
    try:
        # Back under a terminal with the console menu; it rejoins as after a restart.
        assert node.stop(signal.SIGTERM) == 0
        offset = node.log_size()
        contract_dir.mkdir(exist_ok=True)
        # As solc writes a .bin file: hex, a line end.
        code_file.write_text(ct.token_code() + "\n")
        term = Terminal(node)
        term.wait_count(PROMPT, 1, cl.RESTART_S)
        chain.wait_log(node, r"HandleRegisterNodeAck node\.id", cl.RESTART_S, since=offset)
        lab.wait_until(lambda: result(node, "/GetPeerList").get("size") == N_NODES - 1, cl.RESTART_S,
                       f"{node.name} knows the {N_NODES - 1} others again", step=1.0)
        # Until its first agreement pass since the restart the node finds no packager
        # when its own deploy's time draws it as the distribution manager.
        ct.wait_rejoined(chain, also=[node])

        # Item 8: the default code file, the supply as constructor input.
        mark = node.log_size()
        start = len(term.raw())
        menus = term.count(PROMPT)
        walk(term, "8", [(ADDR_PROMPT, "0x" + addr), (UTXO_PROMPT, "0"),
                         (DESCRIPTION_PROMPT, "the Token, deployed at the console"), (PATH_PROMPT, "0"),
                         (INPUT_PROMPT, supply_in_time)])
        kind, deploy_hash = outcome(term, start)
        shown = term.raw()[start:]
        assert kind == "handed", shown[-3000:]
        assert "AddrList : " in shown and f"0x{addr} [default]" in shown
        assert "code :" + ct.token_code() in shown
        log = node.log_since(mark)
        assert f"Transaction result,ret:0  txHash:{deploy_hash}" in log
        managers = ct.MANAGER_LINE.findall(log)
        assert len(managers) == 1 and f"packager: 0x{managers[0]}" in shown, managers
        manager = ct.node_of(chain, managers[0])
        ct.wait_intake(chain, manager, deploy_hash, 0)
        chain.say(f"{node.name}: the Token deployed at the console ({deploy_hash[:12]}) accepted at "
                  f"{manager.name}'s intake")

        # Item 9, once the node stores the deploy: a transfer of the Token.
        lab.wait_until(lambda: chain.landed_on(deploy_hash, [node]), STORED_S,
                       f"{node.name} stores the deploy {deploy_hash[:12]}", step=1.0)
        term.wait_count(PROMPT, menus + 1, STEP_S)
        mark = node.log_size()
        start = len(term.raw())
        menus = term.count(PROMPT)
        walk(term, "9", [(ADDR_PROMPT, "0x" + addr), (TO_PROMPT, "0x" + addr),
                         (CONTRACT_PROMPT, "0x" + ct.first_contract_address(addr)),
                         (ARGS_PROMPT, "0x" + ct.call_input("transfer(address,uint256)", to, TRANSFER_UNITS)),
                         (TIP_PROMPT, "0"), (TRANSFER_PROMPT, "0"), (UTXO_PROMPT, "0"),
                         (DESCRIPTION_PROMPT, "a transfer typed at the console")])
        kind, call_hash = outcome(term, start)
        shown = term.raw()[start:]
        assert kind == "handed", shown[-3000:]
        # The stored deployer and its contract, each between its list's rules.
        for rule, entry in ((DEPLOYERS_RULE, f"deployer: 0x{addr}"),
                            (CONTRACTS_RULE, f"contract address: 0x{ct.first_contract_address(addr)}")):
            parts = shown.split(rule)
            assert len(parts) >= 3 and entry in parts[1], (rule, shown[-3000:])
        managers = ct.MANAGER_LINE.findall(node.log_since(mark))
        assert len(managers) == 1 and f"packager: 0x{managers[0]}" in shown, managers
        ct.wait_intake(chain, ct.node_of(chain, managers[0]), call_hash, 0)
        chain.say(f"{node.name}: the Token's transfer called at the console ({call_hash[:12]}) accepted at "
                  f"{ct.node_of(chain, managers[0]).name}'s intake")

        # Item 0 ends the console node; it is started again as the chain's other nodes are.
        term.wait_count(PROMPT, menus + 1, STEP_S)
        term.type("0")
        assert term.wait_exit() == 0
    finally:
        if term is not None:
            # A console node whose terminal goes away keeps running without its console.
            if term.exit_status() is None and term.pid:
                os.kill(term.pid, signal.SIGTERM)
                term.wait_exit(cl.RESTART_S)
            term.close()
        code_file.unlink(missing_ok=True)
        if made_dir and contract_dir.exists():
            contract_dir.rmdir()
        if not node.running:
            offset = node.log_size()
            node.start()
            chain.wait_log(node, r"\*\*\* Program startup \*\*\* ", cl.RESTART_S, since=offset)
            chain.wait_log(node, r"HandleRegisterNodeAck node\.id", cl.RESTART_S, since=offset)
            lab.wait_until(lambda: result(node, "/GetPeerList").get("size") == N_NODES - 1, cl.RESTART_S,
                           f"{node.name} knows the {N_NODES - 1} others after its restart", step=1.0)
