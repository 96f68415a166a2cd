"""The chain store as a running node makes and keeps it: the built-in genesis block
written on the first start, found again on the next one."""

from lab import wait_until

DB_FAIL = "Failed to initialize database!"
MISMATCH = "The current version data is inconsistent with the new version !"


def _debug_log(node):
    node.start(["-c"])
    assert node.wait_exit(20) == 3
    cfg = node.config()
    cfg["log"]["level"] = "debug"
    cfg["ip"] = node.ip  # a node runs only with its own external address
    node.write_config(cfg)


def test_first_start_writes_the_store_and_later_starts_pass_the_genesis_check(node):
    _debug_log(node)
    store = node.workdir / "data.db"
    assert not store.exists()
    for start in range(2):
        node.start()
        # One daily log for both runs: wait for this run's line.
        wait_until(lambda: node.log().count("*** Program startup") == start + 1 or not node.running,
                   60, "start-up finished")
        assert node.running, node.stdout()
        assert (store / "CURRENT").is_file()
        assert node.stop(timeout=30) == 0
        out = node.stdout()
        assert DB_FAIL not in out and MISMATCH not in out, (start, out)


def test_a_store_that_cannot_be_opened_stops_the_start(node):
    _debug_log(node)
    (node.workdir / "data.db").write_text("not a store")
    node.start()
    assert node.wait_exit(60) == 0
    assert DB_FAIL in node.stdout()
