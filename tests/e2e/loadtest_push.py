"""Every node's block pushes during a load test, taken by one receiver on the hub.

Each node's "http_callback" names the receiver (push_config): the node posts the view
of every block it stores (api/block_json_view.cpp, JSON indented by 4 spaces) to the
path + "/addblock", on a new connection from its own address, which tells the nodes
apart. Nothing of it depends on the node's log level.

- A block's store time on a node is when its push arrived here: the node queues the
  view as it stores the block and posts it from a thread of its own, so a little
  after the store (later when its queue is long).
- A transfer's hand-over time is its own "time" field, microseconds since the epoch
  set when the node built it: the build time, at most a little before the hand-over.

A push the node dropped at its queue's bound (CBlockHttpCallback::kMaxQueuedEvents,
logged only) never arrives: the transfers of that block then count as not stored on
that node.
"""

from __future__ import annotations

import json
import threading

PUSH_PORT = 8898
PUSH_PATH = "/loadtest/block"
ADD_BLOCK = PUSH_PATH + "/addblock"
# The view's top-level "tx" member: the one line indented by exactly 4 spaces that
# starts so (a text holds no raw line break, nested members are indented deeper).
TX_MEMBER = b'\n    "tx": '


def push_config(hub_ip: str, port: int = PUSH_PORT, path: str = PUSH_PATH) -> dict:
    """The configuration change that points a node's block push at the receiver."""
    return {"http_callback": {"ip": hub_ip, "port": port, "path": path}}


def _bare(text: str) -> str:
    return text[2:] if text.startswith("0x") else text


def block_hash_of(body: bytes) -> str:
    """The block hash of a view, read from the part before its transfers when the
    layout allows (the 30 copies of a block cost little more than one), else from the
    whole view. ValueError, KeyError or TypeError for what is no block view."""
    at = body.find(TX_MEMBER)
    head = body[:at].rstrip().rstrip(b",") + b"\n}" if at >= 0 else body
    return _bare(json.loads(head)["block"]["hash"])


def transfers_of(body: bytes) -> list[tuple[str, float]]:
    """(transfer hash, build time in seconds since the epoch) of every transaction of
    a view that carries its time."""
    view = json.loads(body)
    return [(_bare(t["txHash"]), t["time"] / 1e6) for t in view.get("tx") or []
            if isinstance(t, dict) and isinstance(t.get("time"), (int, float))]


class BlockPushes:
    """The pushes of the nodes named by their addresses (names_by_ip); take() is the
    receiver's handler (lab.HttpReceiver(handler=...)). Keeps, per node, when each
    block first arrived, and per block its transfers; the bodies are not kept."""

    def __init__(self, names_by_ip: dict[str, str]):
        self.names = dict(names_by_ip)
        self._lock = threading.Lock()
        self._arrived: dict[str, dict[str, float]] = {name: {} for name in self.names.values()}
        self._blocks_of_tx: dict[str, list[str]] = {}
        self._built: dict[str, float] = {}
        self._known: set[str] = set()
        # Requests not counted as a push, by why.
        self.ignored = {"other request": 0, "unknown source": 0, "unreadable": 0}

    def take(self, method: str, path: str, headers: dict, body: bytes, source: str, at: float):
        name = self.names.get(source)
        why = ("other request" if method != "POST" or path != ADD_BLOCK else
               "unknown source" if name is None else None)
        if why is None:
            try:
                block = block_hash_of(body)
                with self._lock:
                    known = block in self._known
                txs = None if known else transfers_of(body)
            except (ValueError, KeyError, TypeError, AttributeError):
                why = "unreadable"
        with self._lock:
            if why is not None:
                self.ignored[why] += 1
                return
            if txs is not None and block not in self._known:
                self._known.add(block)
                for tx, built in txs:
                    self._blocks_of_tx.setdefault(tx, []).append(block)
                    self._built.setdefault(tx, built)
            self._arrived[name].setdefault(block, at)

    def built_between(self, since: float, until: float) -> dict[str, float]:
        """Transfer hash -> build time of every pushed transfer built within
        [since, until] (seconds since the epoch)."""
        with self._lock:
            return {tx: t for tx, t in self._built.items() if since <= t <= until}

    def stores(self, hashes) -> dict[str, dict[str, float]]:
        """Node name -> transfer hash -> when the first push of a block holding it
        arrived from that node, for the transfers of `hashes` it pushed; every node
        named, also one that pushed none."""
        out: dict[str, dict[str, float]] = {name: {} for name in self._arrived}
        with self._lock:
            for tx in hashes:
                blocks = self._blocks_of_tx.get(tx)
                if not blocks:
                    continue
                for name, arrived in self._arrived.items():
                    times = [arrived[b] for b in blocks if b in arrived]
                    if times:
                        out[name][tx] = min(times)
        return out

    def pushes(self) -> int:
        """Blocks arrived, over all nodes."""
        with self._lock:
            return sum(len(a) for a in self._arrived.values())
