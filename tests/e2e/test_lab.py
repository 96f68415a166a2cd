"""The lab itself: isolation of the nodes, their private views, the helper servers, and
a tear-down that leaves nothing behind."""

import filecmp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import lab as labmod
from lab import Lab, PublicIpResponder, SntpServer, wait_until

PY = "/usr/bin/python3"


def _leftovers(names, suffix, folder, pids):
    """What of a closed lab still exists on the host."""
    left = []
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    left += [n for n in names if n in netns.split()]
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    if suffix in links:
        left.append(f"host link with {suffix}")
    if Path(folder).exists():
        left.append(str(folder))
    if str(folder) in Path("/proc/self/mountinfo").read_text():
        left.append("mount of the lab folder")
    left += [f"pid {p}" for p in pids if labmod._pid_alive(p)]
    return left


def test_node_has_its_address_and_no_way_out(make_lab):
    lab = make_lab(2)
    for node in lab:
        r = node.run("ip -o -4 addr show; ip route show", check=True)
        assert f"inet {node.ip}/24" in r.stdout
        assert "default" not in r.stdout
        # Only the lab subnet is routable: anything else is refused before a packet leaves.
        r = node.run("ip route get 192.0.2.1")
        assert r.returncode != 0 and "unreachable" in r.stderr.lower()
    assert [n.ip for n in lab] == ["198.18.0.1", "198.18.0.2"]


def test_nodes_and_hub_reach_each_other(make_lab):
    lab = make_lab(2)
    server = lab[1].socket()
    server.bind((lab[1].ip, 5000))
    server.listen()
    for client in (lab.hub, lab[2]):
        c = client.connect(lab[1].ip, 5000)
        conn, peer = server.accept()
        assert peer[0] == client.ip
        c.sendall(b"ping")
        assert conn.recv(4) == b"ping"
        conn.close()
        c.close()
    server.close()


def test_private_tmp_processors_and_hosts(make_lab):
    lab = make_lab(2, ntp_hosts={"time.lab.test": "198.18.0.254",
                                 "ntp2.lab.test": "198.18.0.77"})
    n1, n2 = lab[1], lab[2]
    n1.run("echo one > /tmp/my_pid_file", check=True)
    assert n1.read_file("/tmp/my_pid_file") == "one\n"
    assert n2.read_file("/tmp/my_pid_file") is None
    assert n1.run("df --output=fstype /tmp").stdout.split()[-1] == "tmpfs"

    ncpu = f"{PY} -c 'import os; print(os.sysconf(\"SC_NPROCESSORS_ONLN\"))'"
    assert int(n1.run(ncpu).stdout) >= 8
    n2.set_cpu_online("0-6")
    assert n2.run("cat /sys/devices/system/cpu/online").stdout == "0-6\n"
    assert n2.run(ncpu).stdout.strip() == "7"
    assert int(n1.run(ncpu).stdout) >= 8
    assert Path("/sys/devices/system/cpu/online").read_text() != "0-6\n" or \
        os.cpu_count() == 7

    hosts = n1.run("getent hosts time.lab.test ntp2.lab.test").stdout.split()
    assert hosts == ["198.18.0.254", "time.lab.test", "198.18.0.77", "ntp2.lab.test"]
    assert n1.run("getent hosts no-such.lab.test").returncode != 0


def test_node_process_runs_in_the_node_namespaces(make_lab):
    lab = make_lab(2, binary="/bin/sleep", config=False)
    node = lab[2]
    node.start(["30"])
    cmdline = Path(f"/proc/{node.pid}/cmdline")
    # nsenter and stdbuf replace themselves: the pid is the program's.
    wait_until(lambda: cmdline.read_bytes() == b"/bin/sleep\x0030\x00", 5, "exec")
    assert Path(f"/proc/{node.pid}/cwd").resolve() == node.workdir
    assert os.stat(f"/proc/{node.pid}/ns/net").st_ino == os.stat(node.netns_path).st_ino
    assert os.readlink(f"/proc/{node.pid}/ns/mnt") == \
        os.readlink(f"/proc/{node.holder.pid}/ns/mnt")
    assert node.stop() == -signal.SIGTERM
    node.start(["0.1"])  # a second run gets output files of its own
    assert node.wait_exit(10) == 0 and node.returncode == 0


def test_zor_runs_in_the_lab(lab_ready, node):
    # A build tree below /tmp is run from a copy, which the private /tmp leaves visible.
    assert filecmp.cmp(node.binary, lab_ready, shallow=False)
    node.start(["--help"])
    assert isinstance(node.wait_exit(20), int)
    assert not node.running


def test_close_removes_everything(make_lab):
    lab = make_lab(2)
    lab.add_host("198.18.0.9")
    SntpServer(lab.hub)
    PublicIpResponder(lab.hosts[0])
    helper = lab[1].spawn("sleep 300")
    # A process that leaves its session, like a daemon, is found through its namespace.
    lab[2].run("setsid sleep 300 >/dev/null 2>&1 < /dev/null &", check=True)
    daemon = [p for p in lab[2].pids() if p != lab[2].holder.pid]
    assert daemon
    pids = [helper.pid, lab[1].holder.pid, lab[2].holder.pid] + daemon
    names, folder = lab.names(), lab.dir
    assert len(names) == 4 and all(lab.suffix in n for n in names)
    lab.close()
    assert _leftovers(names, lab.suffix, folder, pids) == []
    lab.close()  # a second close does nothing


def test_close_runs_when_the_test_fails(lab_ready):
    with pytest.raises(ZeroDivisionError):
        with Lab(1) as lab:
            names, folder, pid = lab.names(), lab.dir, lab[1].holder.pid
            1 / 0
    assert _leftovers(names, lab.suffix, folder, [pid]) == []


def test_a_failed_run_keeps_each_node_log_and_waits_show_every_node(lab_ready, monkeypatch):
    keep = Path(tempfile.mkdtemp(prefix="zorlab-keep-test-", dir="/var/tmp"))
    monkeypatch.setenv("ZOR_LAB_KEEP_DIR", str(keep))
    try:
        with pytest.raises(ZeroDivisionError):
            with Lab(3, binary="/bin/sh", config=False) as lab:
                for node, word in ((lab[1], "alpha"), (lab[2], "beta")):
                    node.start(["-c", f"mkdir -p logs && echo {word} > logs/zor_x.log"
                                      f" && echo out-{word} && echo err-{word} >&2"])
                    assert node.wait_exit(10) == 0
                with pytest.raises(AssertionError) as waited:
                    lab.wait_until(lambda: False, 0.3, "nothing")
                with pytest.raises(AssertionError) as node_wait:
                    lab[1].wait_for("never", 0.3, source="log")
                1 / 0
        # Every started node's last words, the node never started left out.
        text = str(waited.value)
        assert text.startswith("nothing: not reached within 0.3 s")
        assert "alpha" in text and "beta" in text and "err-beta" in text
        assert lab[3].name not in text
        assert "=== the other nodes ===" in str(node_wait.value) and "beta" in str(node_wait.value)
        (kept,) = keep.iterdir()
        assert kept.name.endswith(f"ZeroDivisionError-{lab.suffix}")
        assert sorted(p.name for p in kept.iterdir()) == ["node1", "node2"]
        assert (kept / "node2" / "logs" / "zor_x.log").read_text() == "beta\n"
        assert (kept / "node2" / "run1.stdout").read_text() == "out-beta\n"
        assert (kept / "node1" / "run1.stderr").read_text() == "err-alpha\n"
        assert not lab.dir.exists()
    finally:
        shutil.rmtree(keep, ignore_errors=True)


def test_a_node_log_spans_its_daily_files(lab_ready):
    # A node that runs across midnight writes into a new day's file; what it wrote
    # before stays readable and an offset taken before the new file stays valid.
    with Lab(1, binary="/bin/sh", config=False) as lab:
        node = lab[1]
        node.start(["-c", "mkdir -p logs && echo 'late line' > logs/zor_2026-12-15.log"])
        assert node.wait_exit(10) == 0
        offset = node.log_size()
        assert offset == len("late line\n")
        node.start(["-c", "echo 'early line' > logs/zor_2026-12-16.log"])
        assert node.wait_exit(10) == 0
        assert node.log() == "late line\nearly line\n"
        assert node.wait_for(r"^late line$", 1).group(0) == "late line"
        assert node.log_since(offset) == "early line\n"
        assert node.log_since(5) == "line\nearly line\n"
        assert node.log_since(offset + 6) == "line\n"


@pytest.mark.parametrize("node_cpus, machine_cpus, online, shown", [
    (None, 15, "0-14\n", "0-14"),        # the machine's own list
    (None, 4, "0-3\n", "0-7"),           # a small machine passes the node's gate
    ("0-7", 15, "0-14\n", "0-7"),        # a cpuset of 8: pins 0..7 all land in it
    ("0-3,8-11", 15, "0-14\n", "0-3,8-11"),
    ("0-1", 15, "0-14\n", "0-7"),        # a small cpuset, as a small machine
    ("0", 1, "0\n", "0-7"),
])
def test_nodes_read_the_processors_they_may_use(node_cpus, machine_cpus, online, shown):
    assert labmod.default_cpu_online(node_cpus, machine_cpus, online) == shown


PIN_PROBE = textwrap.dedent("""
    import os
    try:
        os.sched_setaffinity(0, {os.cpu_count() - 1})
        print("moved", sorted(os.sched_getaffinity(0)))
    except OSError as e:
        print("refused", e.errno, sorted(os.sched_getaffinity(0)))
""")


@pytest.mark.skipif(not Path(labmod.CPUSET_ROOT, "cpuset.cpus").exists() or (os.cpu_count() or 1) < 2,
                    reason="no cpuset hierarchy, or one processor")
def test_node_cpus_hold_even_a_process_that_pins_itself(lab_ready):
    with Lab(1, binary=PY, config=False, node_cpus="0") as lab:
        cpuset = lab.cpuset
        assert cpuset.is_dir()
        lab[1].start(["-c", PIN_PROBE])
        assert lab[1].wait_exit(20) == 0
        assert lab[1].stdout() == "refused 22 [0]\n"
        assert lab[1].run("cat /sys/devices/system/cpu/online").stdout == "0-7\n"
    assert not cpuset.exists()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_close_runs_when_interrupted(lab_ready, sig):
    script = textwrap.dedent(f"""
        import signal, sys, time
        # A shell's background job starts its children with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, {str(Path(labmod.__file__).parent)!r})
        import lab
        with lab.Lab(1) as l:
            print(l.suffix, l.dir, l[1].holder.pid, *l.names(), flush=True)
            time.sleep(60)
    """)
    p = subprocess.Popen([PY, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        suffix, folder, pid, *names = p.stdout.readline().split()
        p.send_signal(sig)
        p.wait(30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert _leftovers(names, suffix, folder, [int(pid)]) == []


def test_two_labs_at_once(make_lab):
    a, b = make_lab(1), make_lab(1)
    assert a.suffix != b.suffix and a[1].ip == b[1].ip
    server = a[1].socket()
    server.bind((a[1].ip, 5001))
    server.listen()
    with pytest.raises(OSError):  # the same address in the other lab is another host
        b.connect(b[1].ip, 5001, timeout=2)
    assert a.connect(a[1].ip, 5001)
    server.close()


SNTP_CLIENT = textwrap.dedent("""
    import socket, struct, sys, time
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.5)
    req = bytearray(48); req[0] = (3 << 3) | 3
    req[40:48] = struct.pack("!II", int(time.time()) + 2208988800, 0)
    s.sendto(bytes(req), (sys.argv[1], 123))
    try:
        data = s.recv(100)
    except socket.timeout:
        print("timeout"); sys.exit()
    sec, frac = struct.unpack("!II", data[40:48])
    print(len(data), data[0] & 7, data[24:32] == req[40:48],
          round(sec - 2208988800 + frac / 2**32 - time.time()))
""")


def test_fake_sntp_server(make_lab):
    lab = make_lab(1, ntp_hosts=["pool.lab.test"])
    server = SntpServer(lab.hub, offset=1.5 * 3600)
    out = lab[1].run([PY, "-c", SNTP_CLIENT, "pool.lab.test"], check=True).stdout
    assert out.split() == ["48", "4", "True", "5400"]
    server.silent = True
    assert lab[1].run([PY, "-c", SNTP_CLIENT, "pool.lab.test"]).stdout == "timeout\n"
    assert server.requests == 2 and server.peers[0][0] == lab[1].ip


HTTP_CLIENT = textwrap.dedent("""
    import socket, sys
    s = socket.create_connection((sys.argv[1], 41517), timeout=1)
    s.sendall(b"GET /GetPublicIp HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n")
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        data += b"<timeout>"
    print(repr(data))
""")


@pytest.mark.parametrize("mode,answer,expect", [
    ("ok", "203.0.113.5", b"\r\n\r\n203.0.113.5"),
    ("ok", None, b"\r\n\r\n198.18.0.3"),  # echoes the caller, as a node does
    ("no_blank_line", "203.0.113.5", b"Content-Type: text/plain\r\n203.0.113.5\r\n"),
    ("silent", "203.0.113.5", b"<timeout>"),
])
def test_public_ip_responder(make_lab, mode, answer, expect):
    lab = make_lab(1, first_ip=3)
    seed = lab.add_host("198.18.0.1")
    responder = PublicIpResponder(seed, answer=answer, mode=mode)
    data = eval(lab[1].run([PY, "-c", HTTP_CLIENT, seed.ip], check=True).stdout)
    assert data.startswith(b"HTTP/1.1 200 OK") or mode == "silent"
    assert data.endswith(expect)
    if mode == "no_blank_line":
        assert b"\r\n\r\n" not in data and b"203.0.113.5" in data
    assert responder.requests[0].startswith("GET /GetPublicIp HTTP/1.1\r\n")


def test_http_from_the_hub(make_lab):
    lab = make_lab(1)
    responder = PublicIpResponder(lab[1], answer="10.1.2.3")
    reply = lab[1].http("/GetPublicIp")
    assert (reply.status, reply.text) == (200, "10.1.2.3")
    reply = lab[1].http("/x", {"a": 1})
    assert responder.requests[1].startswith("POST /x HTTP/1.1")
    assert responder.requests[1].endswith('\r\n\r\n{"a": 1}')


def test_node_i_gets_development_account_i(make_lab):
    accounts = labmod.dev_accounts()
    assert accounts is not None, "tests/data/dev_accounts.json is missing"
    lab = make_lab(2)
    for node, acct in zip(lab, accounts["nodes"]):
        files = list((node.workdir / "cert").iterdir())
        assert [f.name for f in files] == [acct["address"]] == [node.account]
        assert files[0].read_bytes() == bytes.fromhex(acct["seed"])
        assert len(files[0].read_bytes()) == 16
    bare = make_lab(1, accounts=False)
    assert not (bare[1].workdir / "cert").exists() and bare[1].account is None


def test_run_node_script(lab_ready):
    wd = Path("/var/tmp") / f"run-node-test-{os.getpid()}"
    try:
        r = subprocess.run(["bash", str(labmod.REPO_ROOT / "scripts" / "run-node"), "--help"],
                           capture_output=True, text=True, timeout=60,
                           env={**os.environ, "ZOR_RUN_NODE_DIR": str(wd)})
        assert r.returncode == 4, r.stdout + r.stderr
        assert ": --help version:3.4.1 \n" in r.stdout
        name = r.stdout.split(" in namespace ")[1].split(",")[0]
        suffix = name[len(labmod.NAME_PREFIX):].split("-")[0]
        assert _leftovers([name, name.replace("-n1", "-hub")], suffix, "/nonexistent", []) == []
        assert wd.is_dir()  # kept: it is the node's home between runs
    finally:
        shutil.rmtree(wd, ignore_errors=True)


def test_nodes_get_the_default_config_with_their_address(make_lab):
    lab = make_lab(2)
    assert lab.default_config["ip"] == "" and "server_port" in lab.default_config
    for node in lab:
        assert node.config() == {**lab.default_config, "ip": node.ip}
        assert node.read_file("/tmp/my_pid_file") is None  # -c ran elsewhere
    assert not (make_lab(1, config=False)[1].config_path().exists())


def _crowd_lock_free(path) -> bool:
    """Whether another process can take the crowd lock at path now."""
    probe = ("import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
             "try:\n    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "except BlockingIOError:\n    sys.exit(1)\n")
    return subprocess.run([PY, "-c", probe, str(path)]).returncode == 0


def test_a_crowd_holds_the_machine_wide_lock_from_open_to_close(lab_ready, monkeypatch, tmp_path):
    # Labs of CROWD_NODES or more exclude each other across processes, but nest within
    # one (a chain scenario may open a crowd while the shared chain lives); a smaller
    # lab never takes the lock, and a lab that fails while being made gives it back.
    lock = tmp_path / "crowd.lock"
    monkeypatch.setattr(labmod, "CROWD_LOCK", lock)
    monkeypatch.setattr(labmod, "CROWD_NODES", 2)
    with Lab(1, binary="/bin/sh", config=False):
        assert _crowd_lock_free(lock)
    with Lab(2, binary="/bin/sh", config=False) as outer:
        assert not _crowd_lock_free(lock)
        with Lab(3, binary="/bin/sh", config=False):
            assert not _crowd_lock_free(lock)
        assert not _crowd_lock_free(lock), "the inner crowd's close dropped the outer's lock"
    assert outer._closed and _crowd_lock_free(lock)
    monkeypatch.setattr(labmod.Lab, "_make_hub", lambda self: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        Lab(2, binary="/bin/sh", config=False)
    assert _crowd_lock_free(lock)
