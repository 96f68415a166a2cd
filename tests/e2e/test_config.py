"""The configuration file as the node writes it, and the node address chosen with
-m publicip from a seed's "/GetPublicIp" answer."""

import json
import re

import pytest

from lab import PublicIpResponder, SntpServer, wait_until


def test_c_writes_the_default_config_once(bare_node):
    node = bare_node
    node.start(["-c"])
    assert node.wait_exit(20) == 3
    assert node.stdout() == "Init Config file\n"
    text = node.config_path().read_text()
    cfg = json.loads(text)
    # 4-space indent, keys in byte order, no line break at the end.
    assert text == json.dumps(cfg, indent=4, sort_keys=True, ensure_ascii=False)
    assert list(cfg) == ["http_callback", "http_port", "info", "ip", "log", "rpc",
                         "server", "server_port", "version"]
    servers = cfg.pop("server")
    assert cfg == {"http_callback": {"ip": "", "path": "", "port": 0}, "http_port": 41517,
                   "info": {"logo": "", "name": ""}, "ip": "",
                   "log": {"console": False, "level": "OFF", "path": "./logs"},
                   "rpc": True, "server_port": 41516, "version": "1.0.0"}
    assert len(servers) == 2 and all(s.count(".") == 3 for s in servers)

    # An existing file, even one that is no JSON at all, is left as it is.
    node.config_path().write_text("{ not json")
    node.start(["-c"])
    assert node.wait_exit(20) == 3
    assert node.stdout() == "Init Config file\n"
    assert node.config_path().read_text() == "{ not json"


def _config_ip(node):
    try:
        return node.config().get("ip")
    except (OSError, ValueError):  # being rewritten just now
        return None


def _node_with_config_ip(make_lab, ip):
    """Node 1 at 198.18.0.3 with the default config.json naming ip, a time server in
    the hub and a fake seed namespace at 198.18.0.1."""
    lab = make_lab(1, first_ip=3)
    SntpServer(lab.hub)
    seed = lab.add_host("198.18.0.1")
    node = lab[1]
    node.update_config({"ip": ip})
    return lab, seed, node


def test_publicip_takes_the_seed_answer(make_lab):
    lab, seed, node = _node_with_config_ip(make_lab, "10.9.9.9")
    responder = PublicIpResponder(seed, answer="203.0.113.7")
    node.start(["-m", "publicip", seed.ip])
    wait_until(lambda: _config_ip(node) == "203.0.113.7", 30, "ip from the seed")
    assert responder.requests == [
        "GET /GetPublicIp HTTP/1.1\r\nHost: 198.18.0.1\r\nConnection: close\r\n\r\n"]
    assert "ip is set to the local IP" not in node.stdout()
    node.stop()


@pytest.mark.parametrize("seed_ip,mode", [
    ("198.18.0.1", "no_blank_line"),  # an answer without "\r\n\r\n" counts as none
    ("198.18.0.99", None),            # nobody there: the connect times out
])
def test_publicip_without_an_answer_falls_back_to_the_local_ip(make_lab, seed_ip, mode):
    lab, seed, node = _node_with_config_ip(make_lab, "10.9.9.9")
    if mode:
        PublicIpResponder(seed, answer="203.0.113.7", mode=mode)
    node.start(["-m", "publicip", seed_ip])
    node.wait_for(r"^ip is set to the local IP$", 30, source="stdout")
    # The file's address is gone: empty, or the local address once the network is up.
    wait_until(lambda: _config_ip(node) in ("", node.ip), 30, "file's ip replaced")
    node.stop()


RED, RESET = "\033[31m", "\033[0m"


@pytest.mark.parametrize("changes,source,message", [
    ({"ip": "256.1.1.1"}, "stderr", "ip address format error and has set default"),
    ({"server_port": 8}, "stderr", "server port format error"),
    ({"http_port": 0}, "stderr", "http port format error"),
    ({"server": ["198.18.0.1", "1.2.3"]}, "stderr",
     "server ip address format error and has set default"),
    ({"log": {"level": "loud"}}, "stderr", "log level input error "),
    ({"log": {"path": "./logs/"}}, "stderr", "log path input error "),
    ({"http_callback": {"port": 8}}, "stderr", "server port format error"),
    ({"info": {"name": "a" * 46}}, "stdout",
     "Config error in name length! name : " + "a" * 46 + " length is: 46 The range should be:0 - 45"),
])
def test_a_bad_value_is_reported_and_the_file_repaired(make_lab, changes, source, message):
    lab = make_lab(1)
    SntpServer(lab.hub)
    node = lab[1]
    default = lab.default_config
    # A valid own address keeps the network start-up from writing the file again.
    node.update_config({"ip": node.ip, **changes})
    node.start()
    node.wait_for("^" + re.escape(RED + message + RESET) + "$", 30, source=source)
    # The file is replaced by the default; the run itself goes on with what it read.
    wait_until(lambda: _config_or_none(node) == default, 10, "default config.json")
    if node.running:
        node.stop()


def _config_or_none(node):
    try:
        return node.config()
    except (OSError, ValueError):
        return None
