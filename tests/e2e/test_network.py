"""Network start-up, registration and the connection key exchange, in the lab."""

import re
import signal
import time

import pytest

PORT = 41516


def prepare(node, ip=None, servers=(), name="", level="debug"):
    """Writes the node's config.json with the keys and values of the built-in default,
    its own address, the given seeds and name, and a log that shows the start-up
    steps."""
    node.write_config({
        "http_callback": {"ip": "", "path": "", "port": 0},
        "http_port": 41517,
        "info": {"logo": "", "name": name},
        "ip": node.ip if ip is None else ip,
        "log": {"console": False, "level": level, "path": "./logs"},
        "rpc": False,
        "server": list(servers),
        "server_port": PORT,
        "version": "1.0.0",
    })


def account_of(node):
    """The address of the node's account: its development account, else the one key
    file the node made itself."""
    if node.account:
        return node.account
    files = [p.name for p in (node.workdir / "cert").iterdir()]
    assert len(files) == 1, files
    return files[0]


def listening(node, port=PORT):
    out = node.run("ss -Hltn").stdout
    return re.search(rf"[:.]{port}\s", out) is not None


def wait_listening(node, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(node):
            return
        assert node.running, node._tails()
        time.sleep(0.2)
    raise AssertionError(f"{node.name} does not listen on {PORT}\n" + node._tails())


def test_one_node_starts_and_ends_on_sigterm(make_lab):
    lab = make_lab(1)
    node = lab[1]
    prepare(node)
    node.start()
    node.wait_for(r"\*\*\* Program startup \*\*\* ", 90)
    wait_listening(node)
    assert node.config()["ip"] == node.ip
    assert (node.workdir / "data.db").is_dir()
    assert (node.workdir / "cert" / account_of(node)).is_file()
    # Start-up order: the chain layer, then the network, then the genesis check.
    log = node.log()
    assert log.index("The Intranet ip is not empty") < log.index("*** Program startup *** ")
    assert node.stop(signal.SIGTERM) == 0
    assert node.read_file("/tmp/my_pid_file") is None


@pytest.mark.parametrize("ip", ["192.168.1.5", "10.0.0.7", "172.16.5.5"])
def test_a_lan_address_in_ip_is_refused(make_lab, ip):
    lab = make_lab(1)
    node = lab[1]
    prepare(node, ip=ip)
    node.start()
    assert node.wait_exit(90) == 0
    assert f"The current IP address is {ip}. Please use an external IP address." in node.stdout()
    assert "*** Program startup *** " not in node.log()


def test_a_lan_interface_address_is_refused_and_not_written(make_lab):
    lab = make_lab(1)
    node = lab[1]
    prepare(node, ip="")
    node.run("ip addr add 10.9.9.9/32 dev lo", check=True)
    node.start()
    assert node.wait_exit(90) == 0
    assert "The current IP address is 10.9.9.9. Please use an external IP address." in node.stdout()
    assert node.config()["ip"] == ""
