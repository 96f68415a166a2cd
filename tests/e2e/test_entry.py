"""Process entry as an operator meets it: usage, early exits, the single-instance lock
file, the termination signals and the machine gate. (-c: test_config.py)"""

import os
import signal

import pytest

from lab import wait_until

LOCK = "/tmp/my_pid_file"

HELP_TAIL = ": --help version:3.4.1 \n -m show Menu\n -s value, signature fee\n -p value, package fee\n"


def test_help_prints_usage_and_ends_with_4(node):
    node.start(["--help"])
    assert node.wait_exit(20) == 4
    assert node.stdout() == f"{node.binary}{HELP_TAIL}"


@pytest.mark.parametrize("args,status,out", [
    (["--help"] * 6, 2, "Too many parameters!\n"),   # counted before any option
    (["-m", "foo"], 4, "Parameter parsing error!\n"),
    (["-m", "-d"], 4, "Parameter parsing error!\n"),  # "-d" is taken as the word after -m
    (["-x"], 5, "Parameter parsing error!\n"),
    (["-x", "--help"], 5, "Parameter parsing error!\n"),
])
def test_early_exits(bare_node, args, status, out):
    node = bare_node
    node.start(args)
    assert node.wait_exit(20) == status
    assert node.stdout() == out
    assert not node.config_path().exists()


def test_lock_held_by_a_live_process_refuses_the_start(node):
    live = node.spawn("sleep 60")  # visible to the node: no pid namespace
    node.write_file(LOCK, str(live.pid))
    node.start(["--help"])
    assert node.wait_exit(20) == 255
    assert node.stdout() == f"Program already exists, pid={live.pid}\n"
    assert node.read_file(LOCK) == str(live.pid)


def _dead_pid(node):
    return int(node.run("sh -c 'echo $$'", check=True).stdout)


@pytest.mark.parametrize("old", ["", "dead", "99999999", "dead\n"])
def test_stale_or_empty_lock_is_taken_over(node, old):
    # 99999999 is above any pid_max, and longer than the new id: the file must hold
    # exactly the new digits afterwards.
    node.write_file(LOCK, old.replace("dead", str(_dead_pid(node))))
    node.start(["--help"])  # early exits take the lock too, and leave it behind
    assert node.wait_exit(20) == 4
    assert node.read_file(LOCK) == str(node.pid)


@pytest.mark.parametrize("sig,status,file_stays", [
    (signal.SIGTERM, 0, False),
    (signal.SIGINT, 0, False),
    (signal.SIGABRT, 6, True),
])
def test_signals_end_a_running_node(node, sig, status, file_stays):
    node.start()
    pid = str(node.pid)
    wait_until(lambda: node.read_file(LOCK) == pid or not node.running, 20,
               "lock file written")
    assert node.read_file(LOCK) == pid, node.stdout() + node.stderr()
    assert node.stop(sig, timeout=20) == status
    assert node.read_file(LOCK) == (pid if file_stays else None)


def _memory_mb():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") >> 20


@pytest.mark.parametrize("args", [["--help"], ["-c"], ["-x"] * 6])
def test_machine_gate_refuses_seven_processors(bare_node, args):
    node = bare_node
    node.set_cpu_online("0-6")
    node.start(args)
    assert node.wait_exit(20) == 1
    assert node.stdout() == (
        "Current machine configuration:\n"
        "The number of processors currently available: 7\n"
        f"The memory size: {_memory_mb()} MB\n"
        "\033[31mZor basic configuration:\n"
        "The number of processors currently available: 8\n"
        "The memory size: 16,384 MB\033[0m\n")
    assert not node.config_path().exists()


def _zor_processes(node):
    """argv of every zor process in the node's namespace, by pid."""
    found = {}
    for pid in node.pids():
        try:
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and argv[0] == str(node.binary).encode():
            found[pid] = [a.decode() for a in argv]
    return found


def test_daemon_supervisor_restarts_the_node(node):
    node.start(["-d"])
    assert node.wait_exit(60) == 0  # the shell gets its prompt back
    children = wait_until(
        lambda: [p for p, argv in _zor_processes(node).items() if argv[1:] == ["-m"]], 30,
        "a node child with -m")
    child = children[0]
    assert os.readlink(f"/proc/{child}/cwd") == str(node.workdir)
    supervisors = [p for p, argv in _zor_processes(node).items() if argv[1:] == ["-d"]]
    assert len(supervisors) == 1 and supervisors[0] != node.pid
    os.kill(child, signal.SIGKILL)
    # About 10 s after the child ended the supervisor starts the next one.
    again = wait_until(
        lambda: [p for p, argv in _zor_processes(node).items()
                 if argv[1:] == ["-m"] and p != child], 30, "a new node child")
    assert again and supervisors == [p for p, a in _zor_processes(node).items()
                                     if a[1:] == ["-d"]]


def test_daemon_with_a_failing_start_leaves_no_supervisor(node):
    (node.workdir / "data.db").write_text("not a store")
    node.start(["-d"])
    assert node.wait_exit(60) == 0
    assert "Failed to initialize database!" in node.stdout()
    assert _zor_processes(node) == {}


def test_sigsegv_in_a_running_node_writes_the_stack_to_the_log(node):
    node.update_config({"log": {"level": "debug"}})
    node.start()
    node.wait_for(r"\*\*\* Program startup \*\*\*", 60)
    assert node.stop(signal.SIGSEGV, timeout=30) == -signal.SIGSEGV
    log = node.log()
    assert "[error]:System error, Stack trace:" in log
    assert "[error]:0: " in log.split("System error, Stack trace:", 1)[1]
    assert node.read_file(LOCK) == str(node.pid)
