"""The loopback forward of scripts/devnet (loopback_forward.py): bytes both ways and a
half-close passed on between the host's 127.0.0.1 and a server in a lab namespace,
the listener on the loopback address only, the bound on joined connections, and
nothing left listening after close()."""

import socket
import threading

import pytest

import lab as labmod
from loopback_forward import LOOPBACK, MAX_CONNECTIONS, LoopbackForward
from test_devnet import loopback_listeners

ECHO_PORT = 7007
WAIT_S = 10


class EchoServer:
    """Echoes every connection in `ns` until the client half-closes, then closes."""

    def __init__(self, ns):
        self.sock = ns.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ns.ip, ECHO_PORT))
        self.sock.listen(2 * MAX_CONNECTIONS)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def client(port) -> socket.socket:
    return socket.create_connection((LOOPBACK, port), timeout=WAIT_S)


def echoed(c: socket.socket, data: bytes) -> bytes:
    c.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = c.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


@pytest.fixture
def forward(make_lab):
    lab = make_lab(1)
    server = EchoServer(lab.hub)
    fw = LoopbackForward(0, lambda: lab.connect(labmod.HUB_IP, ECHO_PORT))
    yield fw
    fw.close()
    server.close()


def test_bytes_and_half_close_pass_and_only_loopback_listens(forward):
    assert loopback_listeners({forward.port}) == [("0100007F", forward.port)]
    big = bytes(range(256)) * 4096  # 1 MiB, more than one read
    with client(forward.port) as c:
        assert echoed(c, b"hello") == b"hello"
        assert echoed(c, big) == big
        # The client's half-close reaches the server, whose close comes back as EOF.
        c.shutdown(socket.SHUT_WR)
        assert c.recv(16) == b""
    forward.close()
    assert loopback_listeners({forward.port}) == []


def test_connections_past_the_bound_are_closed(forward):
    joined = [client(forward.port) for _ in range(MAX_CONNECTIONS)]
    try:
        assert all(echoed(c, b"x") == b"x" for c in joined)
        assert forward.connections() == MAX_CONNECTIONS
        with client(forward.port) as extra:
            assert extra.recv(16) == b""
    finally:
        for c in joined:
            c.close()
