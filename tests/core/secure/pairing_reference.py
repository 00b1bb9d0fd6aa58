"""Recomputes the pairing values with an independent library (python3-cryptography).

Usage: pairing_reference.py KEY=HEX ...
Keys: salt, kxLabel, confLabel, tofuLabel, bindLabel (label bytes), pin (UTF-8 bytes),
initiatorEphemeral, responderEphemeral (X25519 private keys), initiatorIdentity,
responderIdentity (Ed25519 private keys). Prints NAME=HEX lines.
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    args = dict(a.split("=", 1) for a in sys.argv[1:])
    v = {k: bytes.fromhex(x) for k, x in args.items()}

    init_eph = X25519PrivateKey.from_private_bytes(v["initiatorEphemeral"])
    resp_eph = X25519PrivateKey.from_private_bytes(v["responderEphemeral"])
    init_pub = init_eph.public_key().public_bytes(*RAW)
    resp_pub = resp_eph.public_key().public_bytes(*RAW)

    shared = init_eph.exchange(resp_eph.public_key())
    assert shared == resp_eph.exchange(init_eph.public_key())
    info = v["kxLabel"] + init_pub + resp_pub
    session_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=v["salt"], info=info).derive(shared)

    def mac(message):
        return hmac.new(session_key, message, hashlib.sha256).digest()

    transcript = init_pub + resp_pub
    init_id = Ed25519PrivateKey.from_private_bytes(v["initiatorIdentity"])
    resp_id = Ed25519PrivateKey.from_private_bytes(v["responderIdentity"])
    init_id_pub = init_id.public_key().public_bytes(*RAW)
    resp_id_pub = resp_id.public_key().public_bytes(*RAW)

    out = {
        "initiatorPub": init_pub,
        "responderPub": resp_pub,
        "sessionKey": session_key,
        "initiatorTag": mac(v["confLabel"] + v["pin"] + transcript + b"I"),
        "responderTag": mac(v["confLabel"] + v["pin"] + transcript + b"R"),
        "bindToken": mac(v["bindLabel"])[:16],
        "tofuTag": mac(v["tofuLabel"] + init_id_pub + resp_id_pub),
        "initiatorIdentityPub": init_id_pub,
        "initiatorSignature": init_id.sign(transcript),
        "initiatorFingerprint": hashlib.sha256(init_id_pub).digest()[:8],
    }
    for name, value in out.items():
        print(f"{name}={value.hex()}")


if __name__ == "__main__":
    main()
