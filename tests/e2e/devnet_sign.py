"""Signs a build route's reply for scripts/devnet (scripts/devnet-sign): reads the
reply document a node answered to "/GetTransaction", "/GetDeployContractTransaction",
"/GetCallContractTransaction" or another build route on standard input, signs its
transaction for its owners with the committed development seeds (zor_sign.py), and
writes the body "/SendMessage" or "/SendContractMessage" takes to standard output.
A refused build (code not 0) is said on standard error with the node's message."""

from __future__ import annotations

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import zor_sign  # noqa: E402

UNREADABLE = 2
REFUSED = 3
NO_KEY = 4


def main() -> int:
    try:
        reply = json.load(sys.stdin)
        result = reply["result"]
    except (ValueError, KeyError, TypeError) as e:
        print(f"devnet-sign: standard input is no build reply: {e}", file=sys.stderr)
        return UNREADABLE
    if result.get("code") != 0 or not result.get("txJson"):
        print(f"devnet-sign: the node refused the build: code {result.get('code')}, "
              f"{result.get('message')!r}", file=sys.stderr)
        return REFUSED
    try:
        signed = zor_sign.sign_reply(reply, zor_sign.load_dev_keys())
    except KeyError as e:
        print(f"devnet-sign: no development seed for owner {e}", file=sys.stderr)
        return NO_KEY
    json.dump(signed, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
