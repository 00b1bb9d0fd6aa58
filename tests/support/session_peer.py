"""An independent peer for the session cipher, built on python3-cryptography.

open  KEY SENDER_LABEL STREAM SEALED_HEX      -> prints "COUNTER PLAINTEXT_HEX"
seal  KEY SENDER_LABEL STREAM COUNTER PT_HEX  -> prints the sealed payload in hex

KEY is the session key in hex; SENDER_LABEL is the direction label of the side
that sealed (or seals) the payload; STREAM is 0 (reliable) or 1 (datagram).
Layout: counter (8, big-endian) | nonce (12) | ciphertext | tag (16); the
additional data is the stream byte followed by the counter bytes.
"""
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def direction_key(session_key: bytes, label: str) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(session_key)


def main() -> int:
    mode, key_hex, label, stream = sys.argv[1:5]
    key = direction_key(bytes.fromhex(key_hex), label)
    stream_byte = bytes([int(stream)])
    if mode == "open":
        sealed = bytes.fromhex(sys.argv[5])
        counter_bytes, nonce, box = sealed[:8], sealed[8:20], sealed[20:]
        plaintext = AESGCM(key).decrypt(nonce, box, stream_byte + counter_bytes)
        print(struct.unpack(">Q", counter_bytes)[0], plaintext.hex())
    elif mode == "seal":
        counter_bytes = struct.pack(">Q", int(sys.argv[5]))
        plaintext = bytes.fromhex(sys.argv[6])
        nonce = os.urandom(12)
        box = AESGCM(key).encrypt(nonce, plaintext, stream_byte + counter_bytes)
        print((counter_bytes + nonce + box).hex())
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
