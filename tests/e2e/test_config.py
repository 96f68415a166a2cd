"""The configuration file as the node writes it, and the node address chosen with
-m publicip from a seed's "/GetPublicIp" answer."""

import json


def test_c_writes_the_default_config_once(node):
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
