"""A signing client for tests, written apart from the node's own code.

A building route ("/GetTransaction", "/GetStakeTransaction", ...) answers an unsigned
transaction in protobuf's JSON mapping inside its reply document. This module turns
that JSON into the protobuf binary encoding itself (proto3 rules: fields in number
order, zeros and empty texts left out, a set sub-record always written), signs it as
a wallet must, and gives back the document "/SendMessage" takes:

- input signature of input i: Ed25519 over the 64-character lower-case hex SHA-256 of
  the encoded input with its signature and contract address empty, by the owner of
  input i;
- owner signature, one per distinct owner in ascending byte order: over the hex
  SHA-256 of the encoded utxo with the owner signatures left out, appended in that
  order;
- the transaction hash: hex SHA-256 of the encoded transaction as posted (no hash, no
  verify-signature).

Keys: the private key is the SHA-256 of the account's 16 seed bytes; the public key
travels as the DER SubjectPublicKeyInfo (44 bytes).

Functions for a scenario:
    keys = load_dev_keys()                         # address -> seed hex
    doc = sign_reply(reply, keys)                  # the body for "/SendMessage"
    tx = parse_tx(reply["result"]["txJson"])       # the transaction as a dict
    tx_hash(tx)                                    # its hash as the node answers it
"""
from __future__ import annotations

import base64
import copy
import hashlib
import json
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DEV_ACCOUNTS = Path(__file__).resolve().parents[1] / "data" / "dev_accounts.json"

# ---- protobuf binary encoding (proto3) ----

_VARINT, _LEN = 0, 2


def _varint(value: int) -> bytes:
    if value < 0:
        value += 1 << 64  # int64 negatives: ten bytes of two's complement
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(number: int, wire: int) -> bytes:
    return _varint(number << 3 | wire)


def _int_field(number: int, value) -> bytes:
    value = int(value or 0)
    return _key(number, _VARINT) + _varint(value) if value else b""


def _bytes_field(number: int, raw: bytes, always: bool = False) -> bytes:
    if not raw and not always:
        return b""
    return _key(number, _LEN) + _varint(len(raw)) + raw


def _str_field(number: int, text) -> bytes:
    return _bytes_field(number, (text or "").encode("utf-8"))


def _b64(text) -> bytes:
    return base64.b64decode(text or "")


def encode_sign(sign: dict) -> bytes:
    return _bytes_field(1, _b64(sign.get("sign"))) + _bytes_field(2, _b64(sign.get("pub")))


def encode_prevout(prev: dict) -> bytes:
    return _str_field(1, prev.get("hash")) + _int_field(2, prev.get("n"))


def encode_input(vin: dict) -> bytes:
    out = b"".join(_bytes_field(1, encode_prevout(p), always=True) for p in vin.get("prevOut", []))
    if "vinSign" in vin:
        out += _bytes_field(2, encode_sign(vin["vinSign"]), always=True)
    return out + _int_field(3, vin.get("sequence")) + _str_field(4, vin.get("contractAddr"))


def encode_output(vout: dict) -> bytes:
    return _int_field(1, vout.get("value")) + _str_field(2, vout.get("addr"))


def encode_utxo(utxo: dict) -> bytes:
    out = b"".join(_str_field_always(1, o) for o in utxo.get("owner", []))
    out += b"".join(_bytes_field(2, encode_input(v), always=True) for v in utxo.get("vin", []))
    out += b"".join(_bytes_field(3, encode_output(v), always=True) for v in utxo.get("vout", []))
    out += b"".join(_bytes_field(4, encode_sign(s), always=True) for s in utxo.get("multiSign", []))
    return out


def _str_field_always(number: int, text: str) -> bytes:
    # Repeated texts are written even when empty.
    return _bytes_field(number, text.encode("utf-8"), always=True)


def encode_tx(tx: dict) -> bytes:
    out = _int_field(1, tx.get("version")) + _int_field(2, tx.get("time")) + _int_field(3, tx.get("n"))
    out += _str_field(4, tx.get("identity")) + _str_field(5, tx.get("hash"))
    if "utxo" in tx:
        out += _bytes_field(6, encode_utxo(tx["utxo"]), always=True)
    out += _str_field(7, tx.get("type")) + _int_field(8, tx.get("consensus")) + _int_field(9, tx.get("txType"))
    out += _str_field(10, tx.get("data")) + _str_field(11, tx.get("info"))
    out += b"".join(_bytes_field(12, encode_sign(s), always=True) for s in tx.get("verifySign", []))
    out += _str_field(13, tx.get("reserve0")) + _str_field(14, tx.get("reserve1")) + _int_field(15, tx.get("nonce"))
    return out


def sha256_hex(raw: bytes) -> str:
    return hashlib.sha256(raw).hexdigest()


# ---- keys ----


def load_dev_keys(path: Path = DEV_ACCOUNTS) -> dict[str, str]:
    """Every development account: address -> seed hex."""
    data = json.loads(Path(path).read_text())
    accounts = [data["genesis"], *data["nodes"], *data["investors"]]
    return {a["address"]: a["seed"] for a in accounts}


def private_key(seed_hex: str) -> Ed25519PrivateKey:
    return Ed25519PrivateKey.from_private_bytes(hashlib.sha256(bytes.fromhex(seed_hex)).digest())


def public_der(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)


def _sign_text(key: Ed25519PrivateKey, hex_text: str) -> dict:
    return {"sign": base64.b64encode(key.sign(hex_text.encode("ascii"))).decode(),
            "pub": base64.b64encode(public_der(key)).decode()}


# ---- transactions ----


def parse_tx(tx_json: str) -> dict:
    return json.loads(tx_json)


def tx_hash(tx: dict) -> str:
    """The hash the node answers in "txHash": over the transaction as posted."""
    return sha256_hex(encode_tx(tx))


def sign_tx(tx: dict, keys: dict[str, str]) -> dict:
    """A signed copy of `tx`: every input by its owner, then one owner signature per
    distinct owner in ascending byte order. `keys` maps address -> seed hex."""
    signed = copy.deepcopy(tx)
    utxo = signed.setdefault("utxo", {})
    owners = utxo.get("owner", [])
    vins = utxo.get("vin", [])
    if len(owners) != len(vins):
        raise ValueError(f"{len(owners)} owners for {len(vins)} inputs")
    for owner, vin in zip(owners, vins):
        if vin.get("contractAddr"):
            continue
        base = {k: v for k, v in vin.items() if k not in ("vinSign", "contractAddr")}
        vin["vinSign"] = _sign_text(private_key(keys[owner]), sha256_hex(encode_input(base)))
    utxo.pop("multiSign", None)
    base = sha256_hex(encode_utxo(utxo))
    utxo["multiSign"] = [_sign_text(private_key(keys[o]), base) for o in sorted(set(owners), key=str.encode)]
    return signed


def sign_reply(reply: dict, keys: dict[str, str]) -> dict:
    """The body for "/SendMessage": the build route's reply document with its
    transaction signed, everything else as the node answered it."""
    doc = copy.deepcopy(reply)
    result = doc["result"]
    result["txJson"] = json.dumps(sign_tx(parse_tx(result["txJson"]), keys), separators=(",", ":"))
    return doc


def signed_hash(doc: dict) -> str:
    """The "txHash" (without "0x") "/SendMessage" must answer for a signed document."""
    return tx_hash(parse_tx(doc["result"]["txJson"]))


# ---- stored blocks ----
#
# A block's hash is the hex SHA-256 of its encoding without its hash and its signatures
# (fields 3 and 10 of the block); its merkle root pairs the transaction hashes level by
# level (an odd last one paired with itself) as hex(sha256(hex(sha256(left)) +
# hex(sha256(right)))), the last one standing being the root. Both are recomputed here
# from the bytes a store holds, not taken from any view of the node.

_FIXED64, _FIXED32 = 1, 5
# A stored block is read field by field; no block the node accepts has more fields.
MAX_BLOCK_FIELDS = 1_000_000
BLOCK_HASH, BLOCK_SIGN = 3, 10


def _read_varint(raw: bytes, pos: int) -> tuple[int, int]:
    value, shift = 0, 0
    while True:
        if pos >= len(raw) or shift > 63:
            raise ValueError("truncated or overlong varint")
        byte = raw[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def wire_fields(raw: bytes) -> list[tuple[int, int, int, int, object]]:
    """The top-level fields of one encoded message in their order: (number, wire type,
    start, end, value), start..end being the field's bytes with its key; value is the
    number of a varint or fixed field, the payload bytes of a length-delimited one."""
    out = []
    pos = 0
    while pos < len(raw):
        if len(out) >= MAX_BLOCK_FIELDS:
            raise ValueError(f"more than {MAX_BLOCK_FIELDS} fields")
        start = pos
        key, pos = _read_varint(raw, pos)
        number, wire = key >> 3, key & 7
        if wire == _VARINT:
            value, pos = _read_varint(raw, pos)
        elif wire == _LEN:
            size, pos = _read_varint(raw, pos)
            if pos + size > len(raw):
                raise ValueError(f"field {number} runs past the end")
            value, pos = raw[pos:pos + size], pos + size
        elif wire in (_FIXED64, _FIXED32):
            width = 8 if wire == _FIXED64 else 4
            if pos + width > len(raw):
                raise ValueError(f"field {number} runs past the end")
            value, pos = int.from_bytes(raw[pos:pos + width], "little"), pos + width
        else:
            raise ValueError(f"wire type {wire} of field {number}")
        out.append((number, wire, start, pos, value))
    return out


def block_hash(raw: bytes) -> str:
    """The hash of a stored block, recomputed from its bytes."""
    kept = b"".join(raw[s:e] for number, _, s, e, _ in wire_fields(raw)
                    if number not in (BLOCK_HASH, BLOCK_SIGN))
    return sha256_hex(kept)


def merkle_root(tx_hashes: list[str]) -> str:
    """The merkle root of transaction hashes (hex texts); "" for none."""
    if not tx_hashes:
        return ""
    level = list(tx_hashes)
    while len(level) > 1:
        level = [sha256_hex((sha256_hex(level[i].encode()) +
                             sha256_hex(level[min(i + 1, len(level) - 1)].encode())).encode())
                 for i in range(0, len(level), 2)]
    return level[0]


def read_block(raw: bytes) -> dict:
    """What a check of a stored block needs: its stored and recomputed hash, previous
    hash, height, stored and recomputed merkle root, transaction hashes and the public
    keys of its signatures."""
    fields = wire_fields(raw)

    def text(number):
        return next((v.decode() for n, w, _, _, v in fields if n == number and w == _LEN), "")
    txs = [v for n, w, _, _, v in fields if n == 7 and w == _LEN]
    tx_hashes = [next((v.decode() for n, w, _, _, v in wire_fields(tx) if n == 5 and w == _LEN), "")
                 for tx in txs]
    pubs = [next((v for n, w, _, _, v in wire_fields(sign) if n == 2 and w == _LEN), b"")
            for n, w, _, _, sign in fields if n == BLOCK_SIGN and w == _LEN]
    return {"hash": text(BLOCK_HASH), "computed": block_hash(raw), "prevhash": text(4),
            "height": next((v for n, w, _, _, v in fields if n == 5 and w == _VARINT), 0),
            "merkleroot": text(6), "computed_merkle": merkle_root(tx_hashes),
            "txs": tx_hashes, "signers": pubs}
