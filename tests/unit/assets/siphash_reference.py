#!/usr/bin/env python3
"""Independent SipHash-c-d reference, written from the SipHash paper.

Prints the SipHash-1-3 128-bit vectors that siphash_test.cpp embeds. With --check FILE it fails
unless every printed vector line appears in FILE. The reference is itself checked against the
published SipHash-2-4 vectors (key 00..0f) before anything is printed.
"""
import sys

M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def siphash(k0, k1, data, c, d, out128):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    if out128:
        v[1] ^= 0xEE

    def sipround():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    n = len(data)
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, n - n % 8, 8)]
    blocks.append(((n & 0xFF) << 56) | int.from_bytes(data[n - n % 8:], "little"))
    for m in blocks:
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xEE if out128 else 0xFF
    for _ in range(d):
        sipround()
    h1 = v[0] ^ v[1] ^ v[2] ^ v[3]
    if not out128:
        return (h1,)
    v[1] ^= 0xDD
    for _ in range(d):
        sipround()
    return (h1, v[0] ^ v[1] ^ v[2] ^ v[3])


def self_check():
    k0 = int.from_bytes(bytes(range(8)), "little")
    k1 = int.from_bytes(bytes(range(8, 16)), "little")
    # Published SipHash-2-4 vectors: 64-bit for the empty and the 15-byte message, 128-bit empty.
    assert siphash(k0, k1, b"", 2, 4, False) == (0x726FDB47DD0E0E31,)
    assert siphash(k0, k1, bytes(range(15)), 2, 4, False) == (0xA129CA6149BE45E5,)
    assert siphash(k0, k1, b"", 2, 4, True) == (0xE6A825BA047F81A3, 0x930255C71472F66D)


def vectors():
    key = 0xE207DE9EB6020399
    lines = []
    for n in (0, 1, 7, 8, 9, 15, 16, 17, 63):
        h1, h2 = siphash(0, key, bytes(range(n)), 1, 3, True)
        lines.append("{%d, 0x%016xULL, 0x%016xULL}," % (n, h1, h2))
    for path in ("/assets/favicon-DZq99acr.svg", "/assets/index-D8Ldxkex.css", "/index.html",
                 "/assets/index-SOOxo4-g.js"):
        h1, h2 = siphash(0, key, path.encode(), 1, 3, True)
        lines.append('{"%s", 0x%016xULL, 0x%016xULL},' % (path, h1, h2))
    return lines


if __name__ == "__main__":
    self_check()
    lines = vectors()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        text = open(sys.argv[2], encoding="utf-8").read()
        missing = [line for line in lines if line not in text]
        for line in missing:
            print("missing vector:", line)
        sys.exit(1 if missing else 0)
    print("\n".join(lines))
