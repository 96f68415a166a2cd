"""The console menu under a real terminal (a tmux pane), tried as a new user would:
the main menu's choices, the account sub-menu with its export and set-default, the
end of the input (at the main prompt, inside an operation, and the daemon's child on
the null device) and item 0."""

import os
import stat
import subprocess
import time

from lab import SntpServer, Terminal, dev_accounts, wait_until

from test_entry import _zor_processes
from test_network import wait_listening

PROMPT = "Please input your choice: "
SUB_PROMPT = "5. Export SeedKey"
ENDED = "Console input has ended: the console stops reading, the node runs on."
START_S = 90
QR_ROWS = 37


def _prepare(node, servers=()):
    node.update_config({"log": {"level": "debug", "console": False}, "rpc": True,
                        "server": list(servers)})


def _console(lab, node, servers=()):
    _prepare(node, servers)
    term = Terminal(node)
    term.wait_count(PROMPT, 1, START_S)
    return term


def _choose(term, word, wait_for=PROMPT, times=1, timeout=30):
    n = term.count(wait_for)
    term.type(word)
    return term.wait_count(wait_for, n + times, timeout)


def _cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _hello(node):
    return node.http("/hello", "anything", timeout=10).text


def test_main_menu_as_a_new_user(make_lab):
    lab = make_lab(1)
    SntpServer(lab.hub)
    term = _console(lab, lab[1])
    raw = term.raw()
    assert raw.count("Version: ") == 1 and raw.count("Block top: ") == 1
    banner = raw.splitlines()[1]
    for word in ["abc", "05", "+5", "-1", "11", "99"]:
        invalid = term.count("Invalid input.")
        _choose(term, word)
        assert term.count("Invalid input.") == invalid + 1, word
    # An empty line is skipped: no new list, no refusal.
    lists, invalid = term.count(PROMPT), term.count("Invalid input.")
    term.type("")
    time.sleep(2)
    assert (term.count(PROMPT), term.count("Invalid input.")) == (lists, invalid)
    # Two choices on one line run one after the other; the banner stays once. Item 8
    # asks for the deployer, whom a word that is no address ends.
    _choose(term, "7 8", wait_for="Please enter your addr:")
    _choose(term, "nobody")
    raw = term.raw()
    assert raw.count("Block top: ") == 2 and raw.count("Input addr error!") == 1
    assert raw.index("Block top: ", raw.index("7 8")) < raw.rindex("Please enter your addr:")
    assert raw.count(banner) == 1
    term.type("0")
    term.wait_count("Exiting, bye!", 1, 10)
    assert term.wait_exit() == 0
    assert "*** Program exits normally *** " in lab[1].log()


def _qr_image(rows, path):
    """The module rows of the export as a PGM image with a quiet zone, 4 px a module."""
    scale, quiet = 4, 4
    modules = [[row[8 + 2 * i] == "\u2588" for i in range(QR_ROWS)] for row in rows]
    size = (QR_ROWS + 2 * quiet) * scale
    pixels = bytearray([255]) * (size * size)
    for y, line in enumerate(modules):
        for x, dark in enumerate(line):
            if dark:
                for dy in range(scale):
                    at = ((y + quiet) * scale + dy) * size + (x + quiet) * scale
                    pixels[at:at + scale] = bytes(scale)
    path.write_bytes(f"P5 {size} {size} 255\n".encode() + bytes(pixels))


def test_account_manager_as_a_new_user(make_lab):
    lab = make_lab(2)
    SntpServer(lab.hub)
    one, two = lab[1], lab[2]
    _prepare(two)
    two.start()
    two.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
    wait_listening(two)
    term = _console(lab, one, servers=[two.ip])
    one.wait_for(r"HandleRegisterNodeAck node\.id", 60)
    cert = one.workdir / "cert"
    keys = len(list(cert.iterdir()))

    _choose(term, "10", SUB_PROMPT)
    for word in ["6", "05"]:
        invalid = term.count("Invalid input.")
        _choose(term, word, SUB_PROMPT)
        assert term.count("Invalid input.") == invalid + 1
    # Counts: not a number (a message, the sub-menu still reads), 0, -3, then 2.
    for word in ["abc", "0", "-3", "2"]:
        _choose(term, "2", "generated: ")
        _choose(term, word, SUB_PROMPT)
    raw = term.raw()
    assert raw.count("the number of accounts must be a whole number") == 1
    assert raw.count("Successfully generated account ") == 1
    assert len(list(cert.iterdir())) == keys + 2
    made = sorted({p.name for p in cert.iterdir()} - {one.account})

    # Remove: a lower-case y is refused; the default account is never removed.
    _choose(term, "3", "want to remove :")
    _choose(term, made[0], "(Y / N) ")
    _choose(term, "y", SUB_PROMPT)
    assert term.raw().count("Invalid input\r\n") >= 1 and (cert / made[0]).exists()
    _choose(term, "3", "want to remove :")
    _choose(term, "0x" + one.account, "(Y / N) ")
    _choose(term, "Y", SUB_PROMPT)
    assert "Default account cannot be deleted" in term.raw() and (cert / one.account).exists()

    # Seeds of the wrong form: the message, then the main menu.
    investor = dev_accounts()["investors"][0]
    for seed in [investor["seed"][:31], investor["seed"] + "0", investor["seed"][:31] + "g"]:
        _choose(term, "4", "SeedKey string: ")
        _choose(term, seed, "0.Exit\r\n" + PROMPT)
        assert term.raw().rstrip().endswith(PROMPT.strip())
        _choose(term, "10", SUB_PROMPT)
    assert term.count("Invalid input. Please enter a 32-character hexadecimal string.") == 3
    # An upper-case seed imports the account of the lower-case one.
    _choose(term, "4", "SeedKey string: ")
    _choose(term, investor["seed"].upper(), SUB_PROMPT)
    addr = investor["address"]
    assert (cert / addr).exists()

    # Export: "<addr>.txt", mode 600 even over an old 644 file, its QR code decodes to the seed.
    export = one.workdir / f"{addr}.txt"
    export.write_text("old")
    os.chmod(export, 0o644)
    _choose(term, "5", "want to export")
    _choose(term, "0x" + addr, SUB_PROMPT)
    assert stat.S_IMODE(export.stat().st_mode) == 0o600
    lines = export.read_text().split("\n")
    assert lines[4] == "seed key: " + investor["seed"]
    mnemonic = lines[3][len("Mnemonic: "):]
    assert len(mnemonic.split(" ")) == 12
    image = lab.dir / "qr.pgm"
    _qr_image(lines[7:7 + QR_ROWS], image)
    decoded = subprocess.run(["zbarimg", "-q", "--raw", str(image)], capture_output=True, text=True,
                             timeout=30)
    assert decoded.stdout.strip() == investor["seed"], decoded.stderr
    log = one.log()
    assert investor["seed"] not in log and investor["seed"].upper() not in log and mnemonic not in log

    # Set-default: the other node hears of it and keys its peer record anew.
    _choose(term, "1", "want to set :")
    _choose(term, "0x" + addr, SUB_PROMPT)
    assert "Set Default account success" in term.raw()
    two.wait_for(r"HandleNodeAddrChangedReq", 30)

    def peers():
        reply = two.http("/GetPeerList", {"id": "1", "jsonrpc": "2.0", "params": {}}, timeout=10).json()
        listed = [p.get("addr", "").removeprefix("0x") for p in reply["result"].get("peers") or []]
        return listed, reply["result"].get("size")
    # The record is re-keyed to the new id on the same connection: the peer list names
    # the new id at once, the old one no more.
    wait_until(lambda: peers() == ([addr], 1), 30, f"{addr} alone in the peer list of {two.name}")
    _choose(term, "0", "0.Exit\r\n" + PROMPT)
    term.type("0")
    term.wait_count("Exiting, bye!", 1, 10)
    assert term.wait_exit() == 0


def _assert_runs_on(term, node, since_log):
    """After the end of the input: one line, the node answers and stays idle."""
    term.wait_count(ENDED, 1, 15)
    pid = term.pid
    assert pid is not None
    before = _cpu_seconds(pid)
    time.sleep(5)
    assert term.exit_status() is None and term.count(ENDED) == 1
    assert _cpu_seconds(pid) - before < 1.5
    assert _hello(node) == "Hello World!!!"
    assert "Invalid input." not in node.log()[since_log:]
    assert term.raw().count("Invalid input.") == 0


def test_end_of_input_leaves_the_node_running(make_lab):
    lab = make_lab(2)
    SntpServer(lab.hub)
    one, two = lab[1], lab[2]
    # Node 1: Ctrl-D at the main prompt.
    term = _console(lab, one)
    wait_listening(one)
    term.keys("C-d")
    _assert_runs_on(term, one, 0)

    # Node 2 registers with node 1, makes an account, then ends its input inside an
    # operation's prompt: its peer, the account and node 1's view of it stay.
    term2 = _console(lab, two, servers=[one.ip])
    two.wait_for(r"HandleRegisterNodeAck node\.id", 60)
    _choose(term2, "10", SUB_PROMPT)
    _choose(term2, "2", "generated: ")
    _choose(term2, "1", SUB_PROMPT)
    _choose(term2, "0")
    keys = sorted(p.name for p in (two.workdir / "cert").iterdir())
    _choose(term2, "1", "input FromAddr :")
    term2.keys("C-d")
    _assert_runs_on(term2, two, 0)
    assert sorted(p.name for p in (two.workdir / "cert").iterdir()) == keys and len(keys) == 2

    def peer_of(node, other):
        reply = node.http("/GetPeerList", {"id": "1", "jsonrpc": "2.0", "params": {}}, timeout=10).json()
        return other.account in [p.get("addr", "").removeprefix("0x")
                                 for p in reply["result"].get("peers") or []]
    assert peer_of(two, one) and peer_of(one, two)


def test_daemon_child_on_the_null_device_is_not_restarted(node):
    _prepare(node)
    node.start(["-d"])
    assert node.wait_exit(60) == 0
    children = wait_until(
        lambda: [p for p, argv in _zor_processes(node).items() if argv[1:] == ["-m"]], 30,
        "a node child with -m")
    child = children[0]
    node.wait_for(r"\*\*\* Program startup \*\*\* ", START_S)
    wait_until(lambda: "console input ended" in node.log(), 30, "the child's console stops reading")
    before = _cpu_seconds(child)
    # The supervisor starts a new child about 10 s after one ends: none may come.
    time.sleep(25)
    assert [p for p, argv in _zor_processes(node).items() if argv[1:] == ["-m"]] == [child]
    assert _cpu_seconds(child) - before < 5
    assert "Invalid input." not in node.log()
