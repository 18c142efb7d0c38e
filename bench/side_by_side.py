#!/usr/bin/python3
"""Quelmar beside PyTorch on the shipped model, in one run on this machine.

    /usr/bin/python3 bench/side_by_side.py [--build build] [--rounds 5] [--threads N]

Measures, median of --rounds rounds each, with 1 and with 2 threads (or only --threads N):
  - quelmar: `quelmar-probe speed` (the engine built into the probe with the shipped model),
    with its weights as half-precision tiles and, beside it, float32-resident: prompt tokens/s
    (a 500-token prompt from an empty cache, all positions together), generation tokens/s (one
    token at a time after a 16-token prompt, default sampling), and the weight-streaming
    ceilings (one read of every weight matrix per token, in float32 and in halves);
  - Debian's PyTorch running the same model from assets/ with a key/value cache, in float32 and
    in bfloat16 (weights and activations), prompt and generation measured the same way
    (greedy choice of the next token).
Prints a table with the ratios. Needs python3-torch (scripts/setup.sh deps model).
"""
import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def probe_rounds(build, rounds, threads, prompt, tokens):
    """Per thread count, the probe's rounds as dictionaries of its key=value fields."""
    exe = os.path.join(build, "quelmar-probe")
    args = [exe, "speed", "--rounds", str(rounds), "--prompt", str(prompt),
            "--tokens", str(tokens)]
    if threads:
        args += ["--threads", str(threads)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    by_threads = {}
    for line in out.splitlines():
        if line.startswith("round "):
            row = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}
            by_threads.setdefault(int(row["threads"]), []).append(row)
    return by_threads


def torch_rounds(rounds, threads, prompt, tokens, dtype_name):
    import numpy as np
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[dtype_name]
    assets = os.path.join(ROOT, "assets")
    with open(os.path.join(assets, "config.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    blob = np.fromfile(os.path.join(assets, "weights.bin"), dtype="<f2")
    w = {}
    for e in cfg["weights"]:
        a = blob[e["offset"] // 2:e["offset"] // 2 + e["numel"]].astype(np.float32)
        w[e["name"]] = torch.from_numpy(a.reshape(e["shape"])).to(dtype)
    c, h, layers = cfg["n_embd"], cfg["n_head"], cfg["n_layer"]
    d = c // h
    v = cfg["vocab_size"]
    ids = [(i * 7919 + 17) % v for i in range(prompt)]

    def norm(x, weight):
        return F.layer_norm(x, (c,), weight, None, 1e-5)

    def forward(tok, pos0, cache):
        """tok: ids at positions pos0.. ; cache: per layer [K, V] of shape (h, S, d)."""
        t = len(tok)
        x = w["transformer.wte.weight"][tok] + w["transformer.wpe.weight"][pos0:pos0 + t]
        for i in range(layers):
            p = f"transformer.h.{i}."
            qkv = F.linear(norm(x, w[p + "ln_1.weight"]), w[p + "attn.c_attn.weight"])
            q, k, val = qkv.split(c, dim=1)
            q = q.view(t, h, d).transpose(0, 1)
            k = k.view(t, h, d).transpose(0, 1)
            val = val.view(t, h, d).transpose(0, 1)
            if cache[i] is None:
                cache[i] = [k, val]
            else:
                cache[i] = [torch.cat([cache[i][0], k], 1), torch.cat([cache[i][1], val], 1)]
            keys, values = cache[i]
            s = keys.shape[1]
            att = torch.matmul(q, keys.transpose(1, 2)) * (1.0 / math.sqrt(d))
            if t > 1:
                mask = torch.ones(t, s, dtype=torch.bool).triu(s - t + 1)
                att = att.masked_fill(mask, float("-inf"))
            y = torch.matmul(att.softmax(-1), values).transpose(0, 1).reshape(t, c)
            x = x + F.linear(y, w[p + "attn.c_proj.weight"])
            hid = F.gelu(F.linear(norm(x, w[p + "ln_2.weight"]), w[p + "mlp.c_fc.weight"]),
                         approximate="tanh")
            x = x + F.linear(hid, w[p + "mlp.c_proj.weight"])
        last = norm(x[-1:], w["transformer.ln_f.weight"])
        return F.linear(last, w["transformer.wte.weight"])[0]

    rows = []
    with torch.no_grad():
        forward(ids[:16], 0, [None] * layers)  # warm-up
        for _ in range(rounds):
            t0 = time.perf_counter()
            forward(ids, 0, [None] * layers)
            prompt_s = time.perf_counter() - t0
            cache = [None] * layers
            logits = forward(ids[:16], 0, cache)
            t0 = time.perf_counter()
            for k in range(tokens):
                nxt = int(torch.argmax(logits))
                logits = forward([nxt], 16 + k, cache)
            gen_s = time.perf_counter() - t0
            rows.append({"prompt_tok_s": prompt / prompt_s, "gen_tok_s": tokens / gen_s})
    return rows


def med(rows, key):
    return statistics.median(r[key] for r in rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=0, help="only this thread count (default 1, 2)")
    ap.add_argument("--prompt", type=int, default=500)
    ap.add_argument("--tokens", type=int, default=100)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        # PyTorch runs in a process of its own per precision, so that neither the engine's
        # threads nor the other precision's memory are around while it is measured.
        print(json.dumps(torch_rounds(a.rounds, a.threads, a.prompt, a.tokens, a.child)))
        return

    q = probe_rounds(a.build, a.rounds, a.threads, a.prompt, a.tokens)
    print(f"Shipped model, median of {a.rounds} rounds; prompt {a.prompt} tokens, generation "
          f"{a.tokens} tokens after a 16-token prompt.")
    for threads, rows in sorted(q.items()):
        results = {
            "quelmar, f16 tiles": [{"prompt_tok_s": r["prompt_tok_s"], "gen_tok_s": r["gen_tok_s"]}
                                   for r in rows],
            "quelmar, float32": [{"prompt_tok_s": r["f32_prompt_tok_s"],
                                  "gen_tok_s": r["f32_gen_tok_s"]} for r in rows],
        }
        for name in ("float32", "bfloat16"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name,
                                  "--rounds", str(a.rounds), "--threads", str(threads),
                                  "--prompt", str(a.prompt), "--tokens", str(a.tokens)],
                                 check=True, capture_output=True, text=True).stdout
            results["PyTorch " + name] = json.loads(out.strip().splitlines()[-1])
        c32, c16 = med(rows, "ceiling_f32_tok_s"), med(rows, "ceiling_f16_tok_s")
        print(f"\n{threads} thread(s). Weight-streaming ceilings in this run: float32 {c32:.1f}, "
              f"float16 {c16:.1f} tokens/s.\n")
        print(f"| {'engine':<18} | {'prompt tok/s':>12} | {'gen tok/s':>9} | "
              f"{'gen / f32 ceiling':>17} | {'gen / f16 ceiling':>17} |")
        print(f"|{'-' * 20}|{'-' * 14}|{'-' * 11}|{'-' * 19}|{'-' * 19}|")
        for name, rs in results.items():
            p, g = med(rs, "prompt_tok_s"), med(rs, "gen_tok_s")
            print(f"| {name:<18} | {p:>12.1f} | {g:>9.1f} | {100 * g / c32:>16.0f}% | "
                  f"{100 * g / c16:>16.0f}% |")


if __name__ == "__main__":
    main()
