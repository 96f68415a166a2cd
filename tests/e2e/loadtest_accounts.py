"""The load test's extra accounts: made from seeds the test chooses, written into a
node's key directory before it starts (the node loads every key file of "./cert/"),
with the addresses the node will derive for them, so that the test can fund them.

An address is the last 40 hexadecimal digits of the Keccak-256 digest of the account's
DER public key, with the checksum letter case (a letter is upper case where the same
digit of the Keccak-256 digest of the lower-case address text is 8 or above).
"""

from __future__ import annotations

import hashlib
from pathlib import Path

import zor_sign

# The key file's content: the 16 seed bytes.
SEED_BYTES = 16
# Seeds drawn per account wanted, at most (an address sorting after "f7..." takes
# about 60 draws).
MAX_DRAWS_PER_ACCOUNT = 400

_ROUNDS = [
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
]
_ROTATIONS = [
    [0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61],
    [28, 55, 25, 21, 56], [27, 20, 39, 8, 14],
]
_MASK = (1 << 64) - 1
_RATE = 136  # bytes of a Keccak-256 block


def _rotl(v: int, n: int) -> int:
    return ((v << n) | (v >> (64 - n))) & _MASK if n else v


def _permute(a: list[list[int]]):
    for rc in _ROUNDS:
        c = [a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ _rotl(c[(x + 1) % 5], 1) for x in range(5)]
        a = [[a[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                b[y][(2 * x + 3 * y) % 5] = _rotl(a[x][y], _ROTATIONS[x][y])
        a = [[b[x][y] ^ (~b[(x + 1) % 5][y] & b[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
        a[0][0] ^= rc
    return a


def keccak256(data: bytes) -> bytes:
    """Keccak-256 with the original padding (0x01), not SHA3-256's (0x06)."""
    padded = bytearray(data) + b"\x01" + bytes((-len(data) - 1) % _RATE)
    padded[-1] |= 0x80
    a = [[0] * 5 for _ in range(5)]
    for off in range(0, len(padded), _RATE):
        block = padded[off:off + _RATE]
        for i in range(_RATE // 8):
            a[i % 5][i // 5] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        a = _permute(a)
    return b"".join(a[i % 5][i // 5].to_bytes(8, "little") for i in range(4))


def checksum_address(hex40: str) -> str:
    text = hex40.lower()
    digest = keccak256(text.encode("ascii")).hex()
    return "".join(ch.upper() if ch in "abcdef" and int(digest[i], 16) >= 8 else ch
                   for i, ch in enumerate(text))


def address_of_seed(seed_hex: str) -> str:
    """The address a node derives for the key file holding these seed bytes."""
    der = zor_sign.public_der(zor_sign.private_key(seed_hex))
    return checksum_address(keccak256(der).hex()[-40:])


def extra_seeds(node_index: int, count: int, after: str) -> dict[str, str]:
    """`count` extra accounts of node `node_index` (address -> seed hex), the same on
    every run, each address sorting after `after` byte by byte: the node makes its
    smallest address its default, and that must stay its own account."""
    out: dict[str, str] = {}
    for k in range(count * MAX_DRAWS_PER_ACCOUNT):
        if len(out) == count:
            return out
        seed = hashlib.sha256(f"loadtest node {node_index} account {k}".encode()).hexdigest()[:2 * SEED_BYTES]
        addr = address_of_seed(seed)
        if addr.encode() > after.encode():
            out[addr] = seed
    if len(out) < count:
        raise ValueError(f"node {node_index}: {len(out)} of {count} addresses sort after {after}")
    return out


def write_key_files(workdir: Path, accounts: dict[str, str]):
    """Writes each account's seed as a key file into workdir/cert, named by its
    address as the node names its own."""
    cert = Path(workdir) / "cert"
    cert.mkdir(exist_ok=True)
    for addr, seed in accounts.items():
        (cert / addr).write_bytes(bytes.fromhex(seed))
