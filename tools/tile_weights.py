#!/usr/bin/python3
"""Writes weights.bin with the weight matrices that the engine reads in half form already laid
out in its tiles (src/model/matrix.h), so that the chat points at them at start-up instead of
repacking 97 MB.

  tile_weights.py CONFIG WEIGHTS OUT

OUT, integers as little-endian uint64:
  0    magic b"QLMTILE1"
  8    P, where the payload starts (a multiple of 64)
  16   L, the payload's length: that of WEIGHTS
  24   n, the number of tiled matrices
  32   n entries of four integers: the matrix's offset in WEIGHTS, its rows and columns, and
       where its tiles start in OUT (a multiple of 64)
  P    WEIGHTS, except that a matrix whose tiles fit its own bytes exactly (rows a multiple of
       16, offset a multiple of 64, no other tensor of the directory sharing those bytes) has
       them overwritten by its tiles
  P+L  the tiles of the other matrices, each from a multiple of 64

The tiles hold the halves of the row-major matrix with subnormals stored as +0 and the rows of
the last tile past `rows` zero, as Matrix::FromHalves packs them. A matrix whose directory entry
the loader would refuse, or that it does not know, is left out: the loader then reports or packs
it as for a plain weights.bin. The vectors stay where they are in the payload.
"""
import json
import struct
import sys

import numpy as np

MAGIC = b"QLMTILE1"
TILE_ROWS = 16
ALIGN = 64


def matrix_shapes(cfg):
    """Name, rows and columns of each matrix the loader reads in half form (LoadModelFrom)."""
    c = cfg["n_embd"]
    out = [("transformer.wte.weight", cfg["vocab_size"], c)]
    for i in range(cfg["n_layer"]):
        p = f"transformer.h.{i}."
        out += [(p + "attn.c_attn.weight", 3 * c, c), (p + "attn.c_proj.weight", c, c),
                (p + "mlp.c_fc.weight", 4 * c, c), (p + "mlp.c_proj.weight", c, 4 * c)]
    return out


def pack_tiles(halves, rows, columns):
    """The tiles of a row-major array of rows * columns halves (uint16), as bytes."""
    h = np.asarray(halves, dtype="<u2").reshape(rows, columns)
    h = np.where(((h & 0x7C00) == 0) & ((h & 0x03FF) != 0), np.uint16(0), h).astype("<u2")
    tiles = -(-rows // TILE_ROWS)
    padded = np.zeros((tiles * TILE_ROWS, columns), dtype="<u2")
    padded[:rows] = h
    # Entry (r, c) to [(r // 16 * columns + c) * 16 + r % 16].
    return padded.reshape(tiles, TILE_ROWS, columns).transpose(0, 2, 1).tobytes()


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def plan(cfg, length):
    """(source offset, rows, columns, in place) for each matrix that can be tiled."""
    entries = cfg.get("weights")
    if not isinstance(entries, list):
        return []
    entries = [e for e in entries if isinstance(e, dict)]
    spans = []  # (first, end) bytes of every entry, for the sharing test
    for e in entries:
        o, n = e.get("offset"), e.get("numel")
        spans.append((o, o + 2 * n) if is_int(o) and is_int(n) and n > 0 else None)
    try:
        shapes = matrix_shapes(cfg)
    except (KeyError, TypeError):
        return []
    out = []
    for name, rows, columns in shapes:
        if not (is_int(rows) and is_int(columns)) or rows <= 0 or columns <= 0:
            continue
        index = next((i for i, e in enumerate(entries) if e.get("name") == name), None)
        if index is None:
            continue
        e = entries[index]
        offset, numel = e.get("offset"), e.get("numel")
        if not (is_int(offset) and is_int(numel)) or offset < 0:
            continue
        need = rows * columns
        if numel < need or offset + 2 * need > length:
            continue
        shared = any(s is not None and i != index and s[0] < offset + 2 * need and offset < s[1]
                     for i, s in enumerate(spans))
        in_place = rows % TILE_ROWS == 0 and offset % ALIGN == 0 and not shared
        out.append((offset, rows, columns, in_place))
    return out


def round_up(n):
    return (n + ALIGN - 1) // ALIGN * ALIGN


def tile_blob(cfg, weights):
    """OUT for a parsed config.json and the bytes of weights.bin."""
    matrices = plan(cfg, len(weights)) if isinstance(cfg, dict) else []
    start = round_up(32 + 32 * len(matrices))
    payload = bytearray(weights)
    tail = bytearray()
    entries = []
    for offset, rows, columns, in_place in matrices:
        halves = np.frombuffer(weights, dtype="<u2", count=rows * columns, offset=offset)
        tiles = pack_tiles(halves, rows, columns)
        if in_place:
            payload[offset:offset + len(tiles)] = tiles
            at = start + offset
        else:
            tail += bytes(round_up(start + len(payload) + len(tail)) - start - len(payload) -
                          len(tail))
            at = start + len(payload) + len(tail)
            tail += tiles
        entries.append((offset, rows, columns, at))
    header = MAGIC + struct.pack("<3Q", start, len(weights), len(entries))
    for e in entries:
        header += struct.pack("<4Q", *e)
    return header + bytes(start - len(header)) + payload + tail


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tile_weights.py CONFIG WEIGHTS OUT")
    with open(sys.argv[2], "rb") as f:
        weights = f.read()
    try:
        with open(sys.argv[1], "rb") as f:
            cfg = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        cfg = None  # the program reports the config itself; nothing is tiled
    with open(sys.argv[3], "wb") as f:
        f.write(tile_blob(cfg, weights))


if __name__ == "__main__":
    main()
