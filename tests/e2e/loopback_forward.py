"""A TCP forward from the host's loopback into a lab namespace (scripts/devnet).

LoopbackForward(port, connect) listens on 127.0.0.1:port of the host's network
namespace only, and joins each connection accepted there to a new connection that
connect() makes (from a lab namespace, e.g. Lab.connect from the hub), copying bytes
both ways until both sides have closed. The nodes stay on the lab network: nothing
of the lab gets a route out, and no address but the loopback one is ever bound.

At most MAX_CONNECTIONS connections of one forward are joined at once (a connection
past that is closed at once), and one idle for IDLE_S seconds is closed.
"""

from __future__ import annotations

import select
import socket
import threading
from typing import Callable

LOOPBACK = "127.0.0.1"
MAX_CONNECTIONS = 64
IDLE_S = 300
CHUNK = 65536
# How often the accepting thread looks whether the forward was closed.
POLL_S = 0.2


class LoopbackForward:
    def __init__(self, port: int, connect: Callable[[], socket.socket]):
        self.port = port
        self._connect = connect
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._joined: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind((LOOPBACK, port))
            self._listener.listen(MAX_CONNECTIONS)
        except OSError:
            self._listener.close()
            raise
        self.port = self._listener.getsockname()[1]  # port 0 binds a free one
        self._listener.settimeout(POLL_S)
        self._accepting = threading.Thread(target=self._accept_loop, daemon=True,
                                           name=f"forward-{port}")
        self._accepting.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return
            with self._lock:
                self._threads = [t for t in self._threads if t.is_alive()]
                full = len(self._threads) >= MAX_CONNECTIONS
                if not full:
                    t = threading.Thread(target=self._join, args=(client,), daemon=True,
                                         name=f"forward-{self.port}-conn")
                    self._threads.append(t)
            if full:
                client.close()
            else:
                t.start()

    def _track(self, *socks: socket.socket):
        with self._lock:
            self._joined.update(socks)

    def _untrack(self, *socks: socket.socket):
        with self._lock:
            self._joined.difference_update(socks)

    def _join(self, client: socket.socket):
        self._track(client)
        try:
            inner = self._connect()
        except OSError:
            self._untrack(client)
            client.close()
            return
        self._track(inner)
        peer = {client: inner, inner: client}
        open_ = {client, inner}   # sides that may still send
        try:
            while open_ and not self._stop.is_set():
                ready, _, _ = select.select(list(open_), [], [], IDLE_S)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(CHUNK)
                    if data:
                        peer[s].sendall(data)
                        continue
                    # One side finished sending: pass the half-close on.
                    open_.discard(s)
                    try:
                        peer[s].shutdown(socket.SHUT_WR)
                    except OSError:
                        open_.discard(peer[s])
        except OSError:
            pass
        finally:
            self._untrack(client, inner)
            client.close()
            inner.close()

    def connections(self) -> int:
        """Connections being joined now."""
        with self._lock:
            return sum(1 for t in self._threads if t.is_alive())

    def close(self):
        """Stops accepting, closes every joined connection and the listener."""
        self._stop.set()
        self._accepting.join(5)
        self._listener.close()
        with self._lock:
            joined = list(self._joined)
            threads = list(self._threads)
        for s in joined:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join(5)
