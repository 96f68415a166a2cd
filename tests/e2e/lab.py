"""A network-namespace lab for zor nodes.

Every node runs in a network namespace of its own, with one address 198.18.0.N/24 on a
bridge that lives in a hub namespace of the lab, and no default route: nothing a node
sends can leave the lab. Each node also has a mount namespace of its own, held open by a
small holder process for the node's whole life in the lab, in which
  - /tmp is a private tmpfs (so "/tmp/my_pid_file" is per node and survives restarts),
  - /sys/devices/system/cpu/online is a file of the lab (default_cpu_online: "0-7" where
    the machine has fewer than 8 processors, the lab's cpuset where it has 8 or more;
    changeable with Node.set_cpu_online),
  - /etc/hosts maps the node's NTP host names to an address inside the lab,
  - /etc/resolv.conf names no outside resolver.
The hub has 198.18.0.254/24; the test reaches nodes through sockets made in the hub
(Lab.connect, Node.http) or by commands run there (Lab.hub_run, Lab.hub_spawn).

Everything the lab makes (namespaces, bridge, veths, mounts, processes, its temporary
folder) is removed by Lab.close(), which the context manager runs also on failure and on
interruption. Every name carries a per-lab suffix, so several labs can run at once; but
a crowd (a lab of CROWD_NODES nodes or more) holds a machine-wide lock for its whole
life, so two crowds, from one run or from two, never share the machine's cores.

The test process itself never opens a socket in the host's network namespace: every
socket helper here first joins a lab namespace.
"""

from __future__ import annotations

import ctypes
import dataclasses
import errno
import http.client
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from pathlib import Path
from typing import Callable, Iterable, Sequence

REPO_ROOT = Path(__file__).resolve().parents[2]
SUBNET = "198.18.0"
# Attempts of a hub connection whose neighbour entry failed (EHOSTUNREACH).
HUB_CONNECT_TRIES = 4
PREFIX_LEN = 24
HUB_IP = f"{SUBNET}.254"
MAX_NODES = 64
# The node's own default ports (config.json "server_port" / "http_port").
SERVER_PORT = 41516
HTTP_PORT = 41517
# Host names the node's built-in configuration uses for time servers; read from the
# sources when they are there (see default_ntp_hosts), else none.
NTP_SOURCE_GLOBS = ("src/utils/time*.cpp", "src/utils/time*.h", "src/utils/ntp*.cpp")
DEV_ACCOUNTS = REPO_ROOT / "tests" / "data" / "dev_accounts.json"
# Room for the node's private /tmp.
TMPFS_SIZE = "64m"
# Where lab folders go; never under /tmp, which the node's private tmpfs hides.
DEFAULT_BASE_DIR = "/var/tmp"
NAME_PREFIX = "zl"
# Where the logs of a failed run are kept (ZOR_LAB_KEEP_DIR overrides), and how many
# such runs are kept there at most (the oldest go first).
DEFAULT_KEEP_DIR = "/var/tmp/zorlab-failed"
KEPT_RUNS = 10
# A lab of this many nodes or more keeps every other such lab waiting while it lives:
# its agreement passes and sync deadlines are measured for a machine it has to itself.
CROWD_NODES = 20
CROWD_LOCK = Path("/run/zorlab-crowd.lock")
# The cgroup v1 cpuset hierarchy in which Lab(node_cpus=...) makes its cpuset.
CPUSET_ROOT = "/sys/fs/cgroup/cpuset"
# Characters of each node's log in a lab-wide failure message.
TAIL_CHARS = 800

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class LabError(Exception):
    """The lab could not do what was asked (set-up, a wait, a stop)."""


# --------------------------------------------------------------------------- helpers

# The kernel's neighbour (ARP) table is one table for all namespaces. A full mesh of 30
# nodes holds about 900 entries, and the default hard limit is 1024: past it a node no
# longer answers ARP for a new neighbour, so connections fail with "No route to host" for
# seconds at a time. The lab raises the limits machine-wide (never lowers them) before
# its first namespace; they are not restored, since another lab may be running.
NEIGH_LIMITS = {"gc_thresh1": 4096, "gc_thresh2": 16384, "gc_thresh3": 32768}
# 30 nodes run about 13,000 threads; other labs may run beside them.
MIN_PID_MAX = 4194304


def raise_kernel_limits():
    """Raises the neighbour table limits and pid_max to the lab's needs (see above)."""
    wanted = {Path(f"/proc/sys/net/ipv4/neigh/default/{k}"): v for k, v in NEIGH_LIMITS.items()}
    wanted[Path("/proc/sys/kernel/pid_max")] = MIN_PID_MAX
    for path, value in wanted.items():
        try:
            if int(path.read_text()) < value:
                path.write_text(f"{value}\n")
        except (OSError, ValueError) as e:
            print(f"lab: cannot raise {path} to {value}: {e}", file=sys.stderr, flush=True)


def lab_unavailable_reason() -> str | None:
    """None when the lab can run here, else why not (not root, no `ip netns`...)."""
    if os.geteuid() != 0:
        return "the lab needs root (network and mount namespaces)"
    for tool in ("ip", "unshare", "nsenter", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if r.returncode != 0:
        return f"ip netns is unavailable: {r.stderr.strip()}"
    return None


# The fewest processors a node starts on; a lab shows it this many where it has fewer.
NODE_MIN_CPUS = 8


def cpu_list(text: str) -> list[int]:
    """The processors of a kernel list text such as "0-3,5"."""
    out = []
    for part in text.strip().split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def default_cpu_online(node_cpus: str | None = None, machine_cpus: int | None = None,
                       machine_online: str | None = None) -> str:
    """What a node of the lab reads as its online processors. With node_cpus of at least
    NODE_MIN_CPUS processors, that list: a node pins its threads to processors 0, 1, ...
    up to the count it reads, so a cpuset "0-7" then behaves as an 8-processor machine
    rather than one whose pins beyond 7 fail (a cpuset not numbered from 0 still gets
    pins to 0, 1, ..., some outside it). Else "0-7" on a machine (or cpuset) with
    fewer than NODE_MIN_CPUS, else the machine's own list."""
    if node_cpus and len(cpu_list(node_cpus)) >= NODE_MIN_CPUS:
        return node_cpus.strip()
    count = machine_cpus if machine_cpus is not None else (os.cpu_count() or 0)
    if node_cpus or count < NODE_MIN_CPUS:
        return f"0-{NODE_MIN_CPUS - 1}"
    if machine_online is None:
        machine_online = Path("/sys/devices/system/cpu/online").read_text()
    return machine_online.strip()


def _under_tmp(path: Path) -> bool:
    resolved = Path(path).resolve()
    return resolved == Path("/tmp") or Path("/tmp") in resolved.parents


def zor_binary() -> Path:
    """The zor executable: $ZOR_BUILD_DIR/bin/zor, else build/bin/zor of the repo."""
    build = os.environ.get("ZOR_BUILD_DIR")
    base = Path(build) if build else REPO_ROOT / "build"
    if not base.is_absolute():
        base = REPO_ROOT / base
    return (base / "bin" / "zor").resolve()


def default_ntp_hosts() -> list[str]:
    """The NTP host names compiled into the node, taken from its time sources."""
    names: list[str] = []
    pattern = re.compile(r'"([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)"')
    for glob in NTP_SOURCE_GLOBS:
        for path in sorted(REPO_ROOT.glob(glob)):
            for name in pattern.findall(path.read_text(errors="replace")):
                if re.search(r"[A-Za-z]", name) and not name.endswith((".h", ".cpp")) \
                        and name not in names:
                    names.append(name)
    return names


def dev_accounts() -> dict | None:
    """The committed development accounts, or None while they are not in the tree."""
    if not DEV_ACCOUNTS.exists():
        return None
    return json.loads(DEV_ACCOUNTS.read_text())


def _run(args: Sequence[str], check: bool = True, timeout: float = 30,
         input: str | None = None) -> subprocess.CompletedProcess:
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout,
                       input=input)
    if check and r.returncode != 0:
        raise LabError(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def in_netns(netns_path: str, fn: Callable):
    """Runs fn on a fresh thread that has joined the network namespace at netns_path
    and answers its result (or raises its exception). Sockets fn makes stay in that
    namespace. The calling thread is not moved."""
    out: dict = {}

    def body():
        try:
            fd = os.open(netns_path, os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns {netns_path}: {os.strerror(err)}")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body, name="lab-netns", daemon=True)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def _wait_until(pred: Callable[[], object], timeout: float, step: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return v
        time.sleep(step)


def wait_until(pred: Callable[[], object], timeout: float, what: str = "condition",
               step: float = 0.05):
    """Polls pred until it answers something true and answers that; an AssertionError
    naming what at the deadline."""
    v = _wait_until(pred, timeout, step)
    if not v:
        raise AssertionError(f"{what}: not reached within {timeout} s")
    return v


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers signal 0; treat it as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@dataclasses.dataclass
class HttpReply:
    status: int
    headers: dict
    text: str

    def json(self):
        return json.loads(self.text)


# ----------------------------------------------------------------------- namespaces

class Netns:
    """One network namespace of the lab."""

    def __init__(self, lab: "Lab", name: str, ip: str):
        self.lab = lab
        self.name = name
        self.ip = ip

    @property
    def netns_path(self) -> str:
        return f"/run/netns/{self.name}"

    def _prefix(self) -> list[str]:
        return ["ip", "netns", "exec", self.name]

    def run(self, cmd: str | Sequence[str], timeout: float = 30, check: bool = False,
            input: str | None = None) -> subprocess.CompletedProcess:
        """Runs cmd (a shell text or an argument list) in this namespace and waits for
        it; stdout and stderr are captured as text."""
        args = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        r = subprocess.run(self._prefix() + args, capture_output=True, text=True,
                           timeout=timeout, input=input)
        if check and r.returncode != 0:
            raise LabError(f"{cmd!r} in {self.name} failed ({r.returncode}): {r.stderr}")
        return r

    def spawn(self, cmd: str | Sequence[str], **popen_kw) -> subprocess.Popen:
        """Starts cmd in this namespace without waiting; the lab ends it at close()."""
        args = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        popen_kw.setdefault("stdin", subprocess.DEVNULL)
        popen_kw.setdefault("start_new_session", True)
        p = subprocess.Popen(self._prefix() + args, **popen_kw)
        self.lab._procs.append(p)
        return p

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM) -> socket.socket:
        """A new socket in this namespace."""
        return in_netns(self.netns_path, lambda: socket.socket(family, type))

    def connect(self, ip: str, port: int, timeout: float = 5) -> socket.socket:
        """A TCP connection made from this namespace."""
        return in_netns(self.netns_path,
                        lambda: socket.create_connection((ip, port), timeout=timeout))

    def pids(self) -> list[int]:
        r = _run(["ip", "netns", "pids", self.name], check=False)
        return [int(x) for x in r.stdout.split()]

    def __repr__(self):
        return f"<{type(self).__name__} {self.name} {self.ip}>"


class Node(Netns):
    """A zor node: its namespaces, working directory and the process it runs."""

    def __init__(self, lab: "Lab", index: int, name: str, ip: str, folder: Path,
                 workdir: Path, cpu_online: str, hosts_text: str):
        super().__init__(lab, name, ip)
        self.index = index
        self.folder = folder
        self.workdir = workdir
        self.binary = lab.binary
        self._cpu_file = folder / "cpu_online"
        self._hosts_file = folder / "hosts"
        self._resolv_file = folder / "resolv.conf"
        self._cpu_file.write_text(cpu_online + "\n")
        self._hosts_file.write_text(hosts_text)
        self._resolv_file.write_text("# lab: no resolver outside the lab\noptions attempts:1 timeout:1\n")
        self.account: str | None = None  # address of its development account
        self.holder: subprocess.Popen | None = None
        self.proc: subprocess.Popen | None = None
        self._runs = 0
        self._stdout_path: Path | None = None
        self._stderr_path: Path | None = None

    # -- mount namespace -------------------------------------------------------------

    def _make_holder(self):
        script = (
            f"mount -t tmpfs -o size={TMPFS_SIZE},mode=1777 tmpfs /tmp"
            f" && mount --bind {self._cpu_file} /sys/devices/system/cpu/online"
            f" && mount --bind {self._hosts_file} /etc/hosts"
            f" && mount --bind {self._resolv_file} /etc/resolv.conf"
            " && echo ready && exec sleep infinity")
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.name, "unshare", "--mount",
             "--propagation", "private", "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        ready, _, _ = select.select([self.holder.stdout], [], [], 10)
        line = self.holder.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self.holder.kill()
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.wait()
            raise LabError(f"mount namespace of {self.name} failed: {err.strip()}")

    def _enter(self) -> list[str]:
        return ["nsenter", f"--target={self.holder.pid}", "--net", "--mount",
                f"--wd={self.workdir}"]

    def path(self, inner: str) -> Path:
        """The host path of a file as the node sees it (e.g. "/tmp/my_pid_file")."""
        return Path(f"/proc/{self.holder.pid}/root") / inner.lstrip("/")

    def read_file(self, inner: str) -> str | None:
        """The text of a file in the node's view, or None when it does not exist."""
        try:
            return self.path(inner).read_text()
        except FileNotFoundError:
            return None

    def write_file(self, inner: str, text: str):
        self.path(inner).write_text(text)

    def set_cpu_online(self, text: str):
        """What the node reads from /sys/devices/system/cpu/online from now on."""
        with open(self._cpu_file, "r+") as f:  # in place: the bind mount keeps the inode
            f.truncate(0)
            f.write(text + "\n")

    # -- commands in the node's namespaces ------------------------------------------

    def run(self, cmd, timeout: float = 30, check: bool = False, input: str | None = None):
        """Runs cmd in the node's network and mount namespaces, in its working
        directory, and waits for it."""
        args = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        r = subprocess.run(self._enter() + args, capture_output=True, text=True,
                           timeout=timeout, input=input)
        if check and r.returncode != 0:
            raise LabError(f"{cmd!r} in {self.name} failed ({r.returncode}): {r.stderr}")
        return r

    def spawn(self, cmd, **popen_kw) -> subprocess.Popen:
        args = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        popen_kw.setdefault("stdin", subprocess.DEVNULL)
        popen_kw.setdefault("start_new_session", True)
        p = subprocess.Popen(self._enter() + args, **popen_kw)
        self.lab._procs.append(p)
        return p

    # -- the node process ------------------------------------------------------------

    def start(self, args: Iterable[str] = (), env: dict | None = None,
              foreground: bool = False, line_buffered: bool = True) -> subprocess.Popen:
        """Starts zor with args in the node's namespaces and working directory. Its
        stdout and stderr go to files of this run (see stdout(), stderr()); its stdin
        is a pipe (see send()). With foreground the process shares the caller's
        terminal instead (scripts/run-node). line_buffered makes the node's stdio
        flush every line, as on a terminal, so a test sees lines while it runs and
        none are lost when a signal ends it (stdbuf replaces itself by zor: the pid
        is zor's). In a lab made with node_cpus the process joins the lab's cpuset
        between fork and exec, so nothing it runs is ever outside it (a move made
        after the start lands late: a quick program may pin itself first)."""
        if self.running:
            raise LabError(f"{self.name}: node already running (pid {self.proc.pid})")
        self._runs += 1
        buffering = ["stdbuf", "-oL", "-eL"] if line_buffered and not foreground else []
        cmd = self._enter() + buffering + [str(self.binary), *args]
        confine = self.lab._confiner()
        if foreground:
            self._stdout_path = self._stderr_path = None
            self.proc = subprocess.Popen(cmd, env=env, preexec_fn=confine)
        else:
            self._stdout_path = self.folder / f"run{self._runs}.stdout"
            self._stderr_path = self.folder / f"run{self._runs}.stderr"
            with open(self._stdout_path, "wb") as out, open(self._stderr_path, "wb") as err:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=out,
                                             stderr=err, env=env, start_new_session=True,
                                             preexec_fn=confine)
        self.lab._procs.append(self.proc)
        return self.proc

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.proc else None

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    @property
    def returncode(self) -> int | None:
        """The exit status of the last run (negative: ended by that signal), None while
        it runs or before the first start."""
        return self.proc.poll() if self.proc else None

    def send(self, text: str):
        """Writes text to the node's standard input (the console menu)."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_exit(self, timeout: float = 30) -> int:
        """Waits for the node to end; answers its exit status."""
        if self.proc is None:
            raise LabError(f"{self.name}: never started")
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise LabError(f"{self.name}: still running after {timeout} s\n"
                           + self._failure_text()) from None

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 15) -> int:
        """Sends sig and waits for the end; answers the exit status. A node still
        running after timeout is killed and LabError raised."""
        if self.proc is None:
            raise LabError(f"{self.name}: never started")
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise LabError(f"{self.name}: did not end within {timeout} s of "
                               f"signal {sig}; killed\n" + self._failure_text()) from None
        return self.proc.returncode

    # -- what the node wrote ---------------------------------------------------------

    def stdout(self) -> str:
        """Standard output of the last run."""
        return self._stdout_path.read_text(errors="replace") if self._stdout_path else ""

    def stderr(self) -> str:
        """Standard error of the last run."""
        return self._stderr_path.read_text(errors="replace") if self._stderr_path else ""

    def log_paths(self) -> list[Path]:
        """The daily ./logs/zor_*.log files, oldest first (their names sort by date)."""
        return sorted((self.workdir / "logs").glob("zor_*.log"))

    def log(self) -> str:
        """Text of every ./logs/zor_*.log, oldest first, or "" when there is none."""
        return self.log_since(0)

    def log_size(self) -> int:
        """Length in bytes of the joined log, an offset for log_since."""
        return sum(p.stat().st_size for p in self.log_paths())

    def log_since(self, offset: int) -> str:
        """The daily log files joined oldest first, from byte offset on, reading only
        the files that reach past it. A node that ran across midnight wrote its
        earlier lines into the file of the day before; an offset into the joined log
        stays valid when a new day's file begins."""
        parts = []
        for p in self.log_paths():
            size = p.stat().st_size
            if offset >= size:
                offset -= size
                continue
            with open(p, "rb") as f:
                f.seek(offset)
                parts.append(f.read())
            offset = 0
        return b"".join(parts).decode(errors="replace")

    def wait_for(self, regex: str, timeout: float, source: str = "log") -> re.Match:
        """Waits until regex matches the text of source ("log", "stdout" or "stderr")
        and answers the match. Fails at the deadline, or at once when the node has
        ended and its stdout/stderr did not match."""
        read = {"log": self.log, "stdout": self.stdout, "stderr": self.stderr}[source]
        pattern = re.compile(regex, re.M)
        deadline = time.monotonic() + timeout
        while True:
            ended = not self.running
            m = pattern.search(read())
            if m:
                return m
            if (ended and source != "log") or time.monotonic() >= deadline:
                what = "node ended" if ended else f"{timeout} s passed"
                raise AssertionError(f"{self.name}: {regex!r} not in {source} "
                                     f"({what})\n" + self._failure_text())
            time.sleep(0.1)

    def tails(self, n: int = 2000) -> str:
        """The last n characters of stdout, stderr and log, for failure messages."""
        return self._tails(n)

    def _tails(self, n: int = 2000) -> str:
        return (f"--- stdout ---\n{self.stdout()[-n:]}\n--- stderr ---\n"
                f"{self.stderr()[-n:]}\n--- log ---\n{self.log()[-n:]}")

    def _failure_text(self) -> str:
        """This node's tails, then what every other node of the lab last logged."""
        others = self.lab.tails(exclude=(self,))
        return self._tails() + (f"\n=== the other nodes ===\n{others}" if others else "")

    @property
    def started(self) -> bool:
        return self._runs > 0

    # -- configuration ---------------------------------------------------------------

    def config_path(self) -> Path:
        return self.workdir / "config.json"

    def config(self) -> dict:
        return json.loads(self.config_path().read_text())

    def write_config(self, cfg: dict):
        """Writes config.json as the node itself writes it (4-space indent, sorted)."""
        self.config_path().write_text(json.dumps(cfg, indent=4, sort_keys=True,
                                                 ensure_ascii=False))

    def update_config(self, changes: dict) -> dict:
        """Merges changes (nested dicts merge key by key) into config.json, first
        letting the node write its default one with -c when there is none; answers
        the document written. E.g. update_config({"log": {"level": "debug"}})."""
        if not self.config_path().exists():
            self.start(["-c"])
            if self.wait_exit(30) != 3:
                raise LabError(f"{self.name}: -c failed\n" + self._tails())

        def merge(into: dict, more: dict):
            for k, v in more.items():
                if isinstance(v, dict) and isinstance(into.get(k), dict):
                    merge(into[k], v)
                else:
                    into[k] = v

        cfg = self.config()
        merge(cfg, changes)
        self.write_config(cfg)
        return cfg

    # -- HTTP API --------------------------------------------------------------------

    def http(self, path: str, body=None, method: str | None = None,
             port: int | None = None, timeout: float = 10,
             headers: dict | None = None) -> HttpReply:
        """An HTTP request to the node's API, sent from the hub. A dict or list body is
        sent as JSON; method defaults to POST with a body, GET without."""
        if port is None:
            try:
                port = int(self.config().get("http_port", HTTP_PORT))
            except (OSError, ValueError):
                port = HTTP_PORT
        return self.lab.http(self.ip, port, path, body, method, timeout, headers)


class Lab:
    """n node namespaces with 198.18.0.first_ip.. on one bridge of the lab.

    binary: the zor executable (default zor_binary()).
    cpu_online: what nodes read as the online processors (default:
        default_cpu_online(node_cpus)).
    ntp_hosts: host names the nodes' /etc/hosts maps to ntp_ip (a list), or a dict of
        name -> address (default default_ntp_hosts() -> ntp_ip).
    accounts: give node i the development account nodes[i-1] in <wd>/cert when the
        committed accounts exist.
    config: give every node a config.json: the node's own default (lab.default_config,
        from `zor -c`) with "ip" set to the node's address; an existing one in an
        explicit working directory is kept. config=False: no config.json at all.
    workdirs: explicit working directories per node (kept at close); default: folders
        in the lab's temporary folder.
    node_cpus: run every node process on these processors only (e.g. "0-1"), in a
        cpuset cgroup of the lab, which a thread of the node cannot leave by pinning
        itself elsewhere (taskset could not hold it). Needs the cgroup v1 cpuset
        hierarchy at CPUSET_ROOT.
    """

    def __init__(self, n: int = 1, *, binary: str | Path | None = None,
                 first_ip: int = 1, cpu_online: str | None = None,
                 ntp_hosts: Iterable[str] | dict | None = None, ntp_ip: str = HUB_IP,
                 accounts: bool = True, config: bool = True,
                 workdirs: Sequence[str | Path] | None = None,
                 base_dir: str | Path | None = None, node_cpus: str | None = None):
        if not 1 <= n <= MAX_NODES or not 1 <= first_ip or first_ip + n - 1 > 253:
            raise LabError(f"bad node count/addresses: n={n} first_ip={first_ip}")
        reason = lab_unavailable_reason()
        if reason:
            raise LabError(reason)
        self.binary = Path(binary) if binary else zor_binary()
        self.n = n
        self._procs: list[subprocess.Popen] = []
        self._servers: list = []
        self._netns: list[Netns] = []
        raise_kernel_limits()
        self._closed = False
        self._crowd = False
        self._kept: Path | None = None
        self.cpuset: Path | None = None
        self.nodes: list[Node] = []
        self.hosts: list[Netns] = []
        self.suffix = self._pick_suffix()
        self.bridge = f"zb{self.suffix}"
        base = Path(base_dir or os.environ.get("ZOR_LAB_DIR", DEFAULT_BASE_DIR))
        base.mkdir(parents=True, exist_ok=True)
        self.dir = Path(tempfile.mkdtemp(prefix=f"zorlab-{self.suffix}-", dir=base))
        if _under_tmp(self.binary):
            # The node's private /tmp hides a build tree below /tmp: run a copy.
            copy = self.dir / "zor"
            shutil.copy2(self.binary, copy)
            self.binary = copy
        _live_labs.add(self)
        _install_signal_cleanup()
        if ntp_hosts is None:
            ntp_hosts = default_ntp_hosts()
        self.ntp_hosts = dict(ntp_hosts) if isinstance(ntp_hosts, dict) \
            else {h: ntp_ip for h in ntp_hosts}
        if cpu_online is None:
            cpu_online = default_cpu_online(node_cpus)
        accounts_data = dev_accounts() if accounts else None
        self._cpu_online = cpu_online
        self._accounts_data = accounts_data
        self.default_config: dict | None = None
        try:
            if n >= CROWD_NODES:
                _crowd_enter()
                self._crowd = True
            if node_cpus:
                self._make_cpuset(node_cpus)
            self._make_hub()
            if config:
                self.default_config = self._node_default_config()
            self._first_ip = first_ip
            for i in range(1, n + 1):
                wd = Path(workdirs[i - 1]).resolve() if workdirs else None
                self._make_node(i, f"{SUBNET}.{first_ip + i - 1}", cpu_online, wd,
                                accounts_data)
        except BaseException:
            self.close()
            raise

    # -- set-up ----------------------------------------------------------------------

    @staticmethod
    def _pick_suffix() -> str:
        while True:
            s = secrets.token_hex(3)
            if not Path(f"/run/netns/{NAME_PREFIX}{s}-hub").exists():
                return s

    def _add_netns(self, ns: Netns):
        _run(["ip", "netns", "add", ns.name])
        self._netns.append(ns)
        _run(["ip", "-n", ns.name, "link", "set", "lo", "up"])
        # No IPv6 on lab links: nothing but the lab's IPv4 subnet exists there.
        _run(["ip", "netns", "exec", ns.name, "sysctl", "-q", "-w",
              "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
             check=False)

    def _make_hub(self):
        self.hub = Netns(self, f"{NAME_PREFIX}{self.suffix}-hub", HUB_IP)
        self._add_netns(self.hub)
        h = ["ip", "-n", self.hub.name]
        _run(h + ["link", "add", self.bridge, "type", "bridge"])
        _run(h + ["addr", "add", f"{HUB_IP}/{PREFIX_LEN}", "dev", self.bridge])
        _run(h + ["link", "set", self.bridge, "up"])

    def _attach(self, ns: Netns, tag: str):
        veth = f"zv{self.suffix}{tag}"  # at most 2+6+3 = 11 characters
        h = ["ip", "-n", self.hub.name]
        # Both ends are made inside lab namespaces; the host namespace never sees them.
        _run(h + ["link", "add", veth, "type", "veth", "peer", "name", "eth0",
                  "netns", ns.name])
        _run(h + ["link", "set", veth, "master", self.bridge, "up"])
        _run(["ip", "-n", ns.name, "addr", "add", f"{ns.ip}/{PREFIX_LEN}", "dev", "eth0"])
        _run(["ip", "-n", ns.name, "link", "set", "eth0", "up"])

    def _hosts_text(self) -> str:
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost ip6-loopback"]
        lines += [f"{ip}\t{name}" for name, ip in self.ntp_hosts.items()]
        return "\n".join(lines) + "\n"

    def _node_default_config(self) -> dict:
        """The node's own default config.json, as `zor -c` writes it, made in a
        throw-away mount namespace of the hub (so no node's /tmp gets a lock file)."""
        scratch = self.dir / "default-config"
        scratch.mkdir()
        cpu = self.dir / "cpu_online_gate"
        cpu.write_text(default_cpu_online() + "\n")
        script = (f"mount -t tmpfs -o size=1m tmpfs /tmp && mount --bind {cpu} "
                  f"/sys/devices/system/cpu/online && cd {scratch} && exec {self.binary} -c")
        r = _run(["ip", "netns", "exec", self.hub.name, "unshare", "--mount",
                  "--propagation", "private", "sh", "-c", script], check=False)
        path = scratch / "config.json"
        if r.returncode != 3 or not path.exists():
            raise LabError(f"{self.binary} -c gave no config.json ({r.returncode}): "
                           f"{r.stdout}{r.stderr}")
        return json.loads(path.read_text())

    def _make_node(self, i: int, ip: str, cpu_online: str, workdir: Path | None,
                   accounts_data: dict | None, account: int | None = None):
        folder = self.dir / f"node{i}"
        folder.mkdir()
        wd = workdir or folder / "wd"
        wd.mkdir(parents=True, exist_ok=True)
        node = Node(self, i, f"{NAME_PREFIX}{self.suffix}-n{i}", ip, folder, wd,
                    cpu_online, self._hosts_text())
        self._add_netns(node)
        self.nodes.append(node)
        self._attach(node, f"n{i}")
        node._make_holder()
        if accounts_data:
            acct = accounts_data["nodes"][i - 1 if account is None else account]
            cert = wd / "cert"
            cert.mkdir(exist_ok=True)
            (cert / acct["address"]).write_bytes(bytes.fromhex(acct["seed"]))
            node.account = acct["address"]
        # The node's own address: with an empty "ip" it would look for a private
        # interface address, and the lab's addresses are not private ones.
        if self.default_config is not None and not node.config_path().exists():
            node.write_config({**self.default_config, "ip": ip})

    def _make_cpuset(self, cpus: str):
        root = Path(CPUSET_ROOT)
        if not (root / "cpuset.cpus").exists():
            raise LabError(f"no cpuset hierarchy at {root}: node_cpus unavailable")
        self.cpuset = root / f"{NAME_PREFIX}{self.suffix}"
        self.cpuset.mkdir()
        (self.cpuset / "cpuset.cpus").write_text(cpus)
        (self.cpuset / "cpuset.mems").write_text((root / "cpuset.mems").read_text())

    def _confiner(self):
        """None without a cpuset; else what a child runs before its exec to join the
        cpuset itself (plain system calls only: it runs in the forked child)."""
        if self.cpuset is None:
            return None
        path = os.fsencode(self.cpuset / "cgroup.procs")

        def join():
            fd = os.open(path, os.O_WRONLY)
            try:
                os.write(fd, str(os.getpid()).encode())
            finally:
                os.close(fd)
        return join

    def add_node(self, account: int | None = None) -> Node:
        """One more node after the last, made as the others were, with the next
        address (a test peer beside a running lab, whose own list of nodes a caller
        took earlier need not change). Its development account is nodes[account]
        (default: the one of its index)."""
        i = len(self.nodes) + 1
        if self._first_ip + i - 1 > 253 or i > MAX_NODES:
            raise LabError(f"no address for node {i}")
        self._make_node(i, f"{SUBNET}.{self._first_ip + i - 1}", self._cpu_online, None,
                        self._accounts_data, account)
        return self.nodes[-1]

    def add_host(self, ip: str) -> Netns:
        """One more namespace on the bridge with address ip (e.g. a fake seed at
        198.18.0.1); it has no mount namespace of its own."""
        k = len(self.hosts) + 1
        host = Netns(self, f"{NAME_PREFIX}{self.suffix}-h{k}", ip)
        self._add_netns(host)
        self.hosts.append(host)
        self._attach(host, f"h{k}")
        return host

    # -- use -------------------------------------------------------------------------

    def __getitem__(self, i: int) -> Node:
        """lab[1] is node 1."""
        return self.nodes[i - 1]

    def __iter__(self):
        return iter(self.nodes)

    def hub_run(self, cmd, timeout: float = 30, check: bool = False, input=None):
        return self.hub.run(cmd, timeout=timeout, check=check, input=input)

    def hub_spawn(self, cmd, **popen_kw) -> subprocess.Popen:
        return self.hub.spawn(cmd, **popen_kw)

    def connect(self, ip: str, port: int, timeout: float = 5) -> socket.socket:
        """A TCP connection from the hub. On a loaded machine the hub's neighbour
        entry of a node can fail for a moment ("No route to host"): that is tried
        again a few times before it counts."""
        for attempt in range(HUB_CONNECT_TRIES):
            try:
                return self.hub.connect(ip, port, timeout)
            except OSError as e:
                if e.errno != errno.EHOSTUNREACH or attempt == HUB_CONNECT_TRIES - 1:
                    raise
                time.sleep(1.0)

    def http(self, ip: str, port: int, path: str, body=None, method: str | None = None,
             timeout: float = 10, headers: dict | None = None) -> HttpReply:
        """An HTTP request from the hub."""
        lab = self

        class Conn(http.client.HTTPConnection):
            def connect(self):
                self.sock = lab.connect(self.host, self.port, self.timeout)

        data = None
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            data = body.encode()
        elif body is not None:
            data = body
        conn = Conn(ip, port, timeout=timeout)
        try:
            conn.request(method or ("POST" if data is not None else "GET"), path,
                         body=data, headers=hdrs)
            r = conn.getresponse()
            return HttpReply(r.status, dict(r.getheaders()),
                             r.read().decode(errors="replace"))
        finally:
            conn.close()

    # -- tear-down -------------------------------------------------------------------

    def names(self) -> list[str]:
        return [ns.name for ns in self._netns]

    # -- failures --------------------------------------------------------------------

    def tails(self, n: int = TAIL_CHARS, exclude: Iterable[Node] = ()) -> str:
        """What every started node last wrote (the last n characters of its log, and
        of its stderr when there is any), node by node, for failure messages."""
        parts = []
        for node in self.nodes:
            if node in exclude or not node.started:
                continue
            state = "running" if node.running else f"ended {node.returncode}"
            err = node.stderr()[-n:]
            parts.append(f"--- {node.name} {node.ip} ({state}) log ---\n{node.log()[-n:]}"
                         + (f"\n--- {node.name} stderr ---\n{err}" if err.strip() else ""))
        return "\n".join(parts)

    def wait_until(self, pred: Callable[[], object], timeout: float,
                   what: str = "condition", step: float = 0.2):
        """wait_until whose failure carries what every node last logged."""
        v = _wait_until(pred, timeout, step)
        if not v:
            reason = f"{what}: not reached within {timeout} s"
            raise AssertionError(f"{reason}\n{self.tails()}\n{reason}")
        return v

    def keep_logs(self, label: str = "") -> Path | None:
        """Copies what each started node wrote (its ./logs folder and the stdout and
        stderr of every run) to a folder under ZOR_LAB_KEEP_DIR (default
        /var/tmp/zorlab-failed) that close() leaves in place; prints and answers
        its path (None when no node ever ran). Keeps at most KEPT_RUNS such folders."""
        started = [n for n in self.nodes if n.started]
        if not started or self._kept is not None:
            return self._kept
        base = Path(os.environ.get("ZOR_LAB_KEEP_DIR", DEFAULT_KEEP_DIR))
        base.mkdir(parents=True, exist_ok=True)
        safe = re.sub(r"[^A-Za-z0-9_.-]+", "_", label)[:80]
        dest = base / f"{time.strftime('%Y%m%d-%H%M%S')}-{safe or 'lab'}-{self.suffix}"
        for node in started:
            folder = dest / f"node{node.index}"
            folder.mkdir(parents=True)
            if (node.workdir / "logs").is_dir():
                shutil.copytree(node.workdir / "logs", folder / "logs")
            for f in node.folder.glob("run*.std*"):
                shutil.copy2(f, folder / f.name)
        old = sorted(p for p in base.iterdir() if p.is_dir())
        for p in old[:-KEPT_RUNS]:
            shutil.rmtree(p, ignore_errors=True)
        self._kept = dest
        print(f"lab {self.suffix}: logs of the failed run kept in {dest}", file=sys.stderr,
              flush=True)
        return dest

    def close(self):
        """Removes everything the lab made. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        errors = []
        for s in self._servers:
            try:
                s.close()
            except Exception as e:
                errors.append(e)
        # Every process in a lab namespace is the lab's (nodes, daemon children,
        # helpers, mount holders): end them all, then reap the ones we started.
        for _ in range(3):
            pids = [p for ns in self._netns for p in ns.pids()]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _wait_until(lambda: not any(_pid_alive(p) for p in pids), 5)
        for p in self._procs + [n.holder for n in self.nodes if n.holder]:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired as e:
                errors.append(e)
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()
        for ns in reversed(self._netns):  # the hub, with its bridge, last
            r = _run(["ip", "netns", "del", ns.name], check=False)
            if r.returncode != 0:
                errors.append(LabError(f"ip netns del {ns.name}: {r.stderr.strip()}"))
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.cpuset is not None and self.cpuset.exists():
            try:
                self.cpuset.rmdir()  # empty now: every process in it was ended above
            except OSError as e:
                errors.append(LabError(f"rmdir {self.cpuset}: {e}"))
        _live_labs.discard(self)
        if self._crowd:
            self._crowd = False
            _crowd_leave()
        if errors:
            raise LabError(f"lab {self.suffix} tear-down: {errors}")

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and not issubclass(exc_type, KeyboardInterrupt):
            try:
                self.keep_logs(exc_type.__name__)
            except OSError as e:
                print(f"lab {self.suffix}: logs not kept: {e}", file=sys.stderr)
        self.close()
        return False


_live_labs: "weakref.WeakSet[Lab]" = weakref.WeakSet()

# The crowd lock is one flock of this process, however many crowds it opens (a crowd
# scenario may open another while the shared chain lives): a second flock of the same
# file from this process would wait for itself.
_crowd_mutex = threading.Lock()
_crowd_depth = 0
_crowd_fd: int | None = None


def _crowd_enter():
    global _crowd_depth, _crowd_fd
    import fcntl
    with _crowd_mutex:
        if _crowd_depth == 0:
            fd = os.open(CROWD_LOCK, os.O_RDWR | os.O_CREAT, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                print(f"lab: waiting for another lab of {CROWD_NODES}+ nodes to end",
                      file=sys.stderr, flush=True)
                fcntl.flock(fd, fcntl.LOCK_EX)
            _crowd_fd = fd
        _crowd_depth += 1


def _crowd_leave():
    global _crowd_depth, _crowd_fd
    with _crowd_mutex:
        _crowd_depth -= 1
        if _crowd_depth == 0 and _crowd_fd is not None:
            os.close(_crowd_fd)  # closing the only descriptor drops the flock
            _crowd_fd = None
_signals_installed = False


def _close_all_labs():
    for lab in list(_live_labs):
        try:
            lab.close()
        except Exception:
            pass


def _install_signal_cleanup():
    """SIGTERM and SIGHUP unwind the test like Ctrl-C, so labs are closed; labs still
    open at interpreter exit are closed too."""
    global _signals_installed
    if _signals_installed or threading.current_thread() is not threading.main_thread():
        return
    _signals_installed = True

    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, raise_interrupt)
    import atexit
    atexit.register(_close_all_labs)


# ------------------------------------------------------------------- helper servers

class _ThreadServer:
    """A server thread over one socket made in a lab namespace."""

    def __init__(self, ns: Netns, ip: str | None):
        self.ns = ns
        self.ip = ip or ns.ip
        self._stop = threading.Event()
        self._sock: socket.socket | None = None
        self._thread: threading.Thread | None = None
        ns.lab._servers.append(self)

    def _start(self, sock: socket.socket):
        self._sock = sock
        self._sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._loop, daemon=True,
                                        name=type(self).__name__)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            try:
                self._serve_once()
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                if self._stop.is_set():
                    return
                time.sleep(0.05)

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        if self._sock:
            self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


NTP_EPOCH_OFFSET = 2208988800


def _ntp_stamp(t: float) -> bytes:
    sec = int(t) + NTP_EPOCH_OFFSET
    frac = int((t - int(t)) * (1 << 32))
    return struct.pack("!II", sec & 0xFFFFFFFF, frac & 0xFFFFFFFF)


class SntpServer(_ThreadServer):
    """A fake SNTP server on UDP port 123 of ns (default address: the namespace's own;
    the nodes' NTP host names point at Lab(ntp_ip=...), the hub by default).
    offset: seconds added to this machine's clock in the answers; silent: read the
    requests, answer none. Both may be changed while it runs. requests counts them."""

    def __init__(self, ns: Netns, offset: float = 0.0, silent: bool = False,
                 ip: str | None = None, port: int = 123):
        super().__init__(ns, ip)
        self.offset = offset
        self.silent = silent
        self.requests = 0
        self.peers: list[tuple[str, int]] = []
        sock = ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.ip, port))
        self._start(sock)

    def _serve_once(self):
        data, peer = self._sock.recvfrom(512)
        received = time.time() + self.offset
        self.requests += 1
        self.peers.append(peer)
        if self.silent or len(data) < 48:
            return
        version = (data[0] >> 3) & 0x7 or 3
        reply = bytearray(48)
        reply[0] = (0 << 6) | (version << 3) | 4   # no leap warning, server mode
        reply[1] = 1                                 # stratum 1
        reply[2] = data[2]                           # poll
        reply[3] = 0xEC                              # precision
        reply[12:16] = b"LAB\0"                      # reference id
        reply[16:24] = _ntp_stamp(received)          # reference time
        reply[24:32] = data[40:48]                   # originate = client's transmit
        reply[32:40] = _ntp_stamp(received)          # receive time
        reply[40:48] = _ntp_stamp(time.time() + self.offset)  # transmit time
        self._sock.sendto(bytes(reply), peer)


class PublicIpResponder(_ThreadServer):
    """Answers every HTTP request on TCP port (default 41517) of ns with status 200 and
    a body: answer, or the caller's address when answer is None (what a real node
    answers on "/GetPublicIp"). mode "ok" answers normally and closes; "no_blank_line"
    sends a status line, headers and the body but never "\\r\\n\\r\\n", and closes;
    "silent" accepts, sends nothing and holds the connection open. requests holds
    the raw request texts received."""

    def __init__(self, ns: Netns, answer: str | None = None, mode: str = "ok",
                 ip: str | None = None, port: int = HTTP_PORT):
        super().__init__(ns, ip)
        if mode not in ("ok", "no_blank_line", "silent"):
            raise LabError(f"unknown responder mode {mode}")
        self.answer = answer
        self.mode = mode
        self.requests: list[str] = []
        self._held: list[socket.socket] = []
        sock = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.ip, port))
        sock.listen(16)
        self._start(sock)

    def _serve_once(self):
        conn, peer = self._sock.accept()
        conn.settimeout(3)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            while m and len(rest) < int(m.group(1)):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                rest += chunk
                data += chunk
        except socket.timeout:
            pass
        self.requests.append(data.decode(errors="replace"))
        body = (self.answer if self.answer is not None else peer[0]).encode()
        if self.mode == "ok":
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            conn.sendall(head + body)
            conn.close()
        elif self.mode == "no_blank_line":
            # Headers and body run together on single line breaks: no "\r\n\r\n" ever.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + body
                         + b"\r\n")
            conn.close()
        else:
            self._held.append(conn)

    def close(self):
        super().close()
        for c in self._held:
            c.close()


class HttpReceiver(_ThreadServer):
    """A small HTTP server on TCP port of ns that answers every request with status
    200 and an empty JSON object, and records each one as (method, path, headers,
    body text) in requests, in arrival order (e.g. the node's block push to
    "http_callback"). One request per connection; each is read to its
    Content-Length, with a 5 s time-out per connection. With a handler, each request
    goes to handler(method, path, headers, body bytes, source address, time read)
    instead, before the answer, and requests stays empty (a receiver of many large
    pushes keeps only what its handler takes from them)."""

    def __init__(self, ns: Netns, port: int, ip: str | None = None,
                 handler: Callable[[str, str, dict, bytes, str, float], None] | None = None):
        super().__init__(ns, ip)
        self.port = port
        self.handler = handler
        self.requests: list[tuple[str, str, dict, str]] = []
        self._lock = threading.Lock()
        sock = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.ip, port))
        sock.listen(64)
        self._start(sock)

    def _serve_once(self):
        conn, peer = self._sock.accept()
        conn.settimeout(5)
        try:
            data = b""
            while b"\r\n\r\n" not in data and len(data) < (1 << 20):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode(errors="replace").split("\r\n")
            method, path = (lines[0].split(" ") + ["", ""])[:2]
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            size = int(headers.get("content-length", "0") or 0)
            parts = [body]
            got = len(body)
            while got < size:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                parts.append(chunk)
                got += len(chunk)
            body = b"".join(parts)
            if self.handler is not None:
                self.handler(method, path, headers, body, peer[0], time.time())
            else:
                with self._lock:
                    self.requests.append((method, path, headers, body.decode(errors="replace")))
            reply = b"{}"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 2\r\nConnection: close\r\n\r\n" + reply)
        except (socket.timeout, OSError):
            pass
        finally:
            conn.close()

    def received(self) -> list[tuple[str, str, dict, str]]:
        with self._lock:
            return list(self.requests)


# -- a real terminal for the console ---------------------------------------------------

def _threads_of(pid: str, most: int = 20) -> str:
    """The kernel's view of a process that has not been reaped: each thread's state
    and where it sleeps, to tell a slow exit from a hung one."""
    base = Path(f"/proc/{pid}/task")
    try:
        tids = sorted(os.listdir(base), key=int)
    except (FileNotFoundError, ValueError):
        return f"process {pid}: not in /proc"
    def status_of(p):
        try:
            fields = dict(line.split(":\t", 1) for line in
                          Path(f"/proc/{p}/status").read_text().splitlines() if ":\t" in line)
        except OSError:
            return {}
        return {k: v.strip() for k, v in fields.items()}

    own = status_of(pid)
    parent = status_of(own.get("PPid", "0"))
    lines = [f"process {pid}: {len(tids)} threads, parent {own.get('PPid')} ({parent.get('Name')}, "
             f"signals blocked {parent.get('SigBlk')} ignored {parent.get('SigIgn')} "
             f"caught {parent.get('SigCgt')})"]
    for tid in tids[:most]:
        def read(name):
            try:
                return (base / tid / name).read_text(errors="replace").strip()
            except OSError as e:
                return f"({e.strerror})"
        stat = read("stat").rsplit(")", 1)[-1].split()
        stack = read("stack").replace("\n", " | ")[:300]
        lines.append(f"  {tid} {stat[0] if stat else '?'} wchan={read('wchan')} {stack}")
    return "\n".join(lines)


class Terminal:
    """A node started as the only program of a tmux pane (a real terminal) inside the
    node's namespaces and working directory, for console scenarios. Everything the
    pane shows is logged raw (pipe-pane) from before the node's first byte, so a test
    can wait for the Nth appearance of a text and an old prompt still on the screen is
    never taken for a new one. The pane's shell runs the node as its child and writes
    the node's exit status to a file when it ends: a zombie pane program has been seen
    left unreaped by the terminal server for over a minute under load, so its own
    record of the status is not relied on. Closed with the lab."""

    SESSION = "zor"

    def __init__(self, node: Node, args: Iterable[str] = ("-m",), width: int = 200,
                 height: int = 60):
        self.node = node
        self.socket_path = node.folder / "tmux.sock"
        self.raw_path = node.folder / "pane.raw"
        self.raw_path.write_bytes(b"")
        self.status_path = node.folder / "pane.status"
        self.status_path.unlink(missing_ok=True)
        self._closed = False
        inner = shlex.join(node._enter() + [str(node.binary), *args])
        # The pane's shell waits for one line so that the pipe is in place before
        # the node writes anything, runs the node and records how it ended.
        status = shlex.quote(str(self.status_path))
        script = f"read _go; {inner}; echo $? > {status}.new && mv {status}.new {status}"
        self._tmux("new-session", "-d", "-s", self.SESSION, "-x", str(width), "-y", str(height),
                   "sh", "-c", script)
        node.lab._servers.append(self)
        self._tmux("set-option", "-w", "-t", self.SESSION, "remain-on-exit", "on")
        self._tmux("set-option", "-t", self.SESSION, "history-limit", "50000")
        self._tmux("pipe-pane", "-t", self.SESSION, f"cat >> {shlex.quote(str(self.raw_path))}")
        self._tmux("send-keys", "-t", self.SESSION, "Enter")

    def _tmux(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        r = subprocess.run(["tmux", "-S", str(self.socket_path), *args], capture_output=True,
                           text=True, timeout=15, env={**os.environ, "TERM": "xterm"})
        if check and r.returncode != 0:
            raise LabError(f"tmux {' '.join(args)}: {r.stderr.strip()}")
        return r

    def keys(self, *keys: str):
        """tmux key names ("Enter", "C-d", "Space")."""
        self._tmux("send-keys", "-t", self.SESSION, *keys)

    def type(self, text: str, enter: bool = True):
        """Types text literally, then Enter."""
        if text:
            self._tmux("send-keys", "-t", self.SESSION, "-l", "--", text)
        if enter:
            self.keys("Enter")

    def screen(self, history: bool = False) -> str:
        """What the pane shows now (with history: also what scrolled off)."""
        args = ["capture-pane", "-p", "-J", "-t", self.SESSION]
        if history:
            args += ["-S", "-"]
        return self._tmux(*args).stdout

    def raw(self) -> str:
        """Every byte the pane has shown so far, as text."""
        return self.raw_path.read_bytes().decode(errors="replace")

    def count(self, text: str) -> int:
        return self.raw().count(text)

    def wait_count(self, text: str, n: int, timeout: float = 30) -> str:
        """Waits until text has appeared at least n times in the raw pane log."""
        if not _wait_until(lambda: self.count(text) >= n, timeout):
            raise LabError(f"{self.node.name}: {text!r} seen {self.count(text)} of {n} times "
                           f"in {timeout} s; screen:\n{self.screen(history=True)[-4000:]}\n"
                           + self.node.tails())
        return self.raw()

    def expect(self, text: str, timeout: float = 30) -> str:
        """Waits for one more appearance of text than there are now; call it before
        the keys that cause it."""
        return self.wait_count(text, self.count(text) + 1, timeout)

    def _pane(self, fmt: str) -> str:
        return self._tmux("display-message", "-p", "-t", self.SESSION, fmt).stdout.strip()

    @property
    def pid(self) -> int | None:
        """The node's pid (the pane shell's child), None before it started or once it
        ended."""
        if self.exit_status() is not None:
            return None
        shell = self._pane("#{pane_pid}")
        try:
            children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def exit_status(self) -> int | None:
        """The node's exit status once it ended, else None (a signal gives 128 + it)."""
        try:
            return int(self.status_path.read_text().strip())
        except (FileNotFoundError, ValueError):
            return None

    def wait_exit(self, timeout: float = 30) -> int:
        if not _wait_until(lambda: self.exit_status() is not None, timeout):
            pid = self.pid
            raise LabError(f"{self.node.name}: no exit status after {timeout} s\n"
                           f"{_threads_of(str(pid)) if pid else 'no node process under the pane'}\n"
                           + self.node.tails())
        return self.exit_status()

    def close(self):
        if self._closed:
            return
        self._closed = True
        self._tmux("kill-server", check=False)
