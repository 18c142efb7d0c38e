#!/usr/bin/python3
"""Write weights.bin (float16, directory order) and config.json from a training checkpoint."""
import argparse
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import assets_format  # noqa: E402
from model import GPT, Shape  # noqa: E402

SPECIAL_IDS = {"system": 2, "user": 3, "assistant": 4, "endoftext": 5}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default="/work/quelmar-ckpt/chat_decayed.pt")
    ap.add_argument("--out", default=os.path.join(HERE, "..", "..", "assets"))
    a = ap.parse_args()
    s = Shape()
    model = GPT(s)
    ck = torch.load(a.ckpt, map_location="cpu")
    model.load_state_dict(ck["model"])
    from model import tensor_list
    tensors = tensor_list(model)
    os.makedirs(a.out, exist_ok=True)
    sub = assets_format.write_model(a.out, tensors, s.n_layer, s.n_head, s.n_embd, s.block_size,
                                    s.vocab_size, False, SPECIAL_IDS, pad_id=0)
    total = sum(t.size for _, t in tensors)
    wsize = os.path.getsize(os.path.join(a.out, "weights.bin"))
    csize = os.path.getsize(os.path.join(a.out, "config.json"))
    print(f"weights.bin: {wsize} bytes, {total} weights, {sub} became subnormal halves "
          f"({100.0 * sub / total:.2f}%; the loader reads them as +0.0)")
    print(f"config.json: {csize} bytes")
    assert wsize == 2 * total == 96_752_640, wsize
    assert csize == 12_076, csize


if __name__ == "__main__":
    main()
