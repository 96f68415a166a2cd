"""A store killed with SIGKILL while it saves a stream of blocks holds whole blocks only.

The test-only feeder (tests/feeder) saves signed blocks through the node's save path,
one store transaction per block, and prints each height once it is committed. It is
killed at random moments several times; after each kill its check mode opens the store
as the node does and compares every record with a replay of the stored blocks, and the
top it finds must be the last committed block or the one being saved.
"""

import random
import re
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import lab as labmod

KILLS = 5
BLOCKS = 10000  # more than a run can save before it is killed
CHECK_TIMEOUT = 60
START_TIMEOUT = 30


def feeder_binary() -> Path:
    return labmod.zor_binary().parent.parent / "tests" / "zor_store_feeder"


def _wait_saved(lines: list, count: int, proc: subprocess.Popen, deadline: float) -> None:
    while len(lines) < count:
        if proc.poll() is not None:
            pytest.fail(f"feeder ended with {proc.returncode} after {len(lines)} blocks")
        if time.monotonic() > deadline:
            pytest.fail(f"feeder saved {len(lines)} blocks, fewer than {count}, in time")
        time.sleep(0.01)


def test_killed_store_holds_only_whole_blocks():
    binary = feeder_binary()
    if not binary.is_file():
        pytest.fail(f"feeder is not built: {binary}")
    rng = random.Random()
    with tempfile.TemporaryDirectory(prefix="zor_store_kill_") as workdir:
        top = 0
        for round_ in range(KILLS):
            proc = subprocess.Popen([str(binary), "feed", workdir, str(BLOCKS)], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            saved: list[int] = []

            def read(stream=proc.stdout, out=saved):
                for line in stream:
                    match = re.fullmatch(r"saved (\d+)\s*", line)
                    if match:
                        out.append(int(match.group(1)))

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            try:
                # A few blocks first, then a random moment within the stream.
                _wait_saved(saved, 3, proc, time.monotonic() + START_TIMEOUT)
                time.sleep(rng.uniform(0.0, 1.5))
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=10)
            reader.join(timeout=10)
            assert proc.returncode == -signal.SIGKILL, proc.stderr.read()
            assert saved and saved[0] == top + 1, (saved[:3], top)
            last = saved[-1]

            check = subprocess.run([str(binary), "check", workdir], capture_output=True, text=True,
                                   timeout=CHECK_TIMEOUT)
            assert check.returncode == 0, check.stdout[-4000:] + check.stderr[-2000:]
            match = re.search(r"consistent top=(\d+)", check.stdout)
            assert match, check.stdout
            top = int(match.group(1))
            # Every committed block is kept; at most the one in flight follows it.
            assert last <= top <= last + 1, (round_, last, top)
