"""Runs one zor node in a one-node lab, in the foreground, with the working directory
./run/node1 of the repository (kept between runs). Arguments are passed to zor. The lab,
with a time server in its hub, is torn down when the node ends (Ctrl-C ends it)."""

import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lab as labmod  # noqa: E402

# ZOR_RUN_NODE_DIR moves the working directory elsewhere (the lab's own test does).
WORKDIR = Path(os.environ.get("ZOR_RUN_NODE_DIR", labmod.REPO_ROOT / "run" / "node1"))


def main(args: list[str]) -> int:
    reason = labmod.lab_unavailable_reason()
    if reason:
        print(f"run-node: {reason}", file=sys.stderr)
        return 1
    binary = labmod.zor_binary()
    if not binary.is_file():
        print(f"run-node: {binary} is not built (bash scripts/build)", file=sys.stderr)
        return 1
    with labmod.Lab(1, workdirs=[WORKDIR]) as lab:
        labmod.SntpServer(lab.hub)
        node = lab[1]
        print(f"run-node: node at {node.ip} in namespace {node.name}, "
              f"working directory {node.workdir}", flush=True)
        if not node.config_path().exists():
            # A node runs only with its own external address in "ip": the lab's.
            node.start(["-c"])
            node.wait_exit(30)
            cfg = node.config()
            cfg["ip"] = node.ip
            node.write_config(cfg)
        node.start(args, foreground=True)
        interrupts = 0
        while True:
            try:
                status = node.proc.wait()
                break
            except KeyboardInterrupt:
                # Ctrl-C reaches the node too; a signal sent to this script alone is
                # passed on. A second one ends the node for good.
                interrupts += 1
                if node.proc.poll() is None:
                    node.proc.send_signal(signal.SIGINT if interrupts == 1
                                          else signal.SIGKILL)
    print(f"run-node: node ended with status {status}", flush=True)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
