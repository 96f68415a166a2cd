"""The store reader of the chain scenarios: zor_store_dump prints a store's blocks as
stored, and the test's own recomputation (zor_sign.read_block, chain_lab.check_store)
accepts a genuine store and refuses a block whose stored bytes no longer give its hash,
its merkle root or its 7 signers. The store is fed by the test-only feeder; no node
runs."""

from __future__ import annotations

import subprocess

import pytest

import chain_lab as cl
import zor_sign
from test_store_kill import feeder_binary

# Up to the feeder's first block of transfers (height 5), the block the alterations change.
FED_BLOCKS = 5


@pytest.fixture(scope="module")
def fed_store(tmp_path_factory):
    for binary in (feeder_binary(), cl.store_dump_binary()):
        if not binary.is_file():
            pytest.fail(f"{binary} is not built")
    folder = tmp_path_factory.mktemp("fed")
    subprocess.run([str(feeder_binary()), "feed", str(folder), str(FED_BLOCKS)], check=True,
                   capture_output=True, timeout=300)
    out = subprocess.run([str(cl.store_dump_binary()), str(folder / "data.db")], check=True,
                         capture_output=True, text=True, timeout=60)
    return {key: bytes.fromhex(raw) for key, _, raw in (line.partition(" ") for line in out.stdout.splitlines())}


def test_a_fed_store_reads_back_with_every_hash_recomputed(fed_store):
    blocks = {k: zor_sign.read_block(raw) for k, raw in fed_store.items()}
    by_height = cl.check_store("fed", blocks)
    assert list(by_height) == list(range(FED_BLOCKS + 1))
    assert all(len(g) == 1 for g in by_height.values())
    assert all(blocks[g[0]]["txs"] for g in by_height.values())


def _top(fed_store):
    return max(fed_store.items(), key=lambda kv: zor_sign.read_block(kv[1])["height"])


def _replace_field(raw: bytes, number: int, make) -> bytes:
    """raw with the first field `number` replaced by make(its payload) (None: removed)."""
    out, done = b"", False
    for n, _, s, e, value in zor_sign.wire_fields(raw):
        if n == number and not done:
            done = True
            new = make(value)
            out += b"" if new is None else zor_sign._bytes_field(n, new, always=True)
        else:
            out += raw[s:e]
    assert done, number
    return out


def _raise_first_payment(tx: bytes) -> bytes:
    """The transaction with its first output's amount raised by 1000 coins (its hash kept)."""
    def utxo(u):
        def vout(v):
            fields = zor_sign.wire_fields(v)
            amount = next(val for n, _, _, _, val in fields if n == 1)
            return zor_sign._int_field(1, amount + 1000 * cl.COIN) + \
                b"".join(v[s:e] for n, _, s, e, _ in fields if n != 1)
        return _replace_field(u, 3, vout)
    return _replace_field(tx, 6, utxo)


# A change of a stored block and the check that must refuse it.
ALTERED = [
    ("a payment raised under the genuine hashes", lambda raw: _replace_field(raw, 7, _raise_first_payment),
     "computed"),
    ("a transaction left out, merkle root kept", lambda raw: _replace_field(raw, 7, lambda tx: None), "computed"),
    ("a signature left out", lambda raw: _replace_field(raw, zor_sign.BLOCK_SIGN, lambda s: None), "signers"),
    ("another previous block", lambda raw: _replace_field(raw, 4, lambda p: b"0" * 64), "computed"),
]


@pytest.mark.parametrize("what,alter,refused_by", ALTERED, ids=[a[0] for a in ALTERED])
def test_an_altered_stored_block_is_refused(fed_store, what, alter, refused_by):
    key, raw = _top(fed_store)
    blocks = {k: zor_sign.read_block(r) for k, r in fed_store.items()}
    blocks[key] = zor_sign.read_block(alter(raw))
    with pytest.raises(AssertionError) as refused:
        cl.check_store("fed", blocks)
    assert key in str(refused.value), what
    if refused_by == "computed":
        assert blocks[key]["computed"] != key
    else:
        assert blocks[key]["computed"] == key and len(blocks[key]["signers"]) == cl.SIGNATURES - 1
