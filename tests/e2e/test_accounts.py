"""The node's accounts at start-up: key archives with passwords typed on standard
input, entries of ./cert that are not key files, and a key directory that cannot hold
a key."""

import os
import shutil
import subprocess

import pytest

from lab import SntpServer

STARTUP = r"\*\*\* Program startup \*\*\* "
PASSWORD = "s3cret-Archive"


def cert_names(node):
    return sorted(p.name for p in (node.workdir / "cert").iterdir())


def archive_the_account(node, tmp_path):
    """Replaces the node's key file by keys.zip holding its seed, encrypted."""
    if shutil.which("zip") is None:
        pytest.skip("the zip program is not installed")
    cert = node.workdir / "cert"
    key = cert / node.account
    seed = tmp_path / "seed"
    seed.write_bytes(key.read_bytes())
    key.unlink()
    subprocess.run(["zip", "-q", "-j", "-P", PASSWORD, str(cert / "keys.zip"), str(seed)],
                   check=True, timeout=30)
    seed.unlink()


@pytest.fixture
def node(make_lab):
    lab = make_lab(1)
    SntpServer(lab.hub)
    node = lab[1]
    node.update_config({"log": {"level": "debug"}})
    return node


def test_wrong_passwords_end_start_up_with_status_1_and_no_new_identity(node, tmp_path):
    archive_the_account(node, tmp_path)
    node.start()
    node.send("wrong\nstill wrong\n")
    assert node.wait_exit(60) == 1, node.tails()
    assert "Incorrect password or failed to process zip file: keys.zip" in node.stderr()
    assert node.stderr().count("The password was entered incorrectly") == 2
    out = node.stdout()
    assert "The current file is: ./cert/keys.zip" in out and "Please try again." in out
    assert "wrong" not in out and "wrong" not in node.log()
    # No key file of a new account beside the archive, no database made.
    assert cert_names(node) == ["keys.zip"]
    assert STARTUP not in node.log()


def test_right_password_runs_the_node_with_the_archived_account(node, tmp_path):
    archive_the_account(node, tmp_path)
    node.start()
    node.send(PASSWORD + "\n")
    node.wait_for(STARTUP, 90)
    assert cert_names(node) == ["keys.zip"]
    assert PASSWORD not in node.stdout() + node.stderr() + node.log()
    assert node.stop() == 0


def test_a_fifo_in_the_key_directory_is_skipped(node):
    os.mkfifo(node.workdir / "cert" / "fifo")
    node.start()
    node.wait_for(STARTUP, 90)
    assert "Skipping ./cert/fifo: not a regular file" in node.log()
    assert cert_names(node) == sorted([node.account, "fifo"])
    assert node.stop() == 0


def test_a_default_account_that_cannot_be_saved_stops_start_up(node):
    cert = node.workdir / "cert"
    shutil.rmtree(cert)
    cert.write_text("plain")
    node.start()
    assert node.wait_exit(60) == 0, node.tails()
    out = node.stdout()
    assert "Error: priBioFile err" in out
    assert "Failed to initialize certification!" in out
    assert cert.read_text() == "plain"
    assert STARTUP not in node.log()
