#!/usr/bin/python3
"""Independent float32 reference of the chat model's forward pass.

  reference_logits.py MODEL_DIR ID...

MODEL_DIR holds config.json and weights.bin (float16, tensors located by the config's
"weights" directory). The ids are fed at positions 0, 1, 2, ...; the logits of the last one are
printed one per line in the form of C's printf("%a") of the value widened to double.

Every float32 step is rounded where the engine rounds: products and sums one at a time, each
dot product summed in ascending order. numpy float32 ufuncs round each element operation
separately, so a loop over the summed index with vectorisation across the other index keeps
every individual sum sequential. Double-precision steps use Python floats or numpy float64;
exp and tanh are the engine's own (exp_tanh.py), not the C library's.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exp_tanh import exp64, tanh64  # noqa: E402

F32 = np.float32


def half_to_float(raw):
    """float16 bit patterns -> float32, with subnormal halves read as +0.0."""
    bits = raw.astype(np.uint32)
    sign = (bits & 0x8000) << 16
    exp = (bits >> 10) & 0x1F
    man = bits & 0x3FF
    out = sign | ((exp + 112) << 23) | (man << 13)
    out = np.where(exp == 31, sign | 0x7F800000 | (man << 13), out)
    out = np.where((exp == 0) & (man == 0), sign, out)
    out = np.where((exp == 0) & (man != 0), 0, out)
    return out.astype(np.uint32).view(np.float32)


class Weights:
    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json"), "rb") as f:
            self.cfg = json.loads(f.read().decode("utf-8"))
        with open(os.path.join(model_dir, "weights.bin"), "rb") as f:
            self.blob = f.read()
        self.entries = {}
        for w in self.cfg["weights"]:
            self.entries.setdefault(w["name"], w)

    def get(self, name, optional=False):
        w = self.entries.get(name)
        if w is None:
            if optional:
                return None
            raise SystemExit("missing tensor " + name)
        raw = np.frombuffer(self.blob, dtype="<u2", count=w["numel"], offset=w["offset"])
        return half_to_float(raw)


def mat_vec(matrix, rows, cols, x):
    """out[r] = sum over c ascending of matrix[r, c] * x[c], float32, product then sum."""
    m = matrix[: rows * cols].reshape(rows, cols)
    s = np.zeros(rows, dtype=F32)
    for c in range(cols):
        s = s + m[:, c] * x[c]
    return s


def layer_norm(x, weight, bias):
    n = len(x)
    total = 0.0
    for v in x:
        total += float(v)
    mean = total / n
    sq = 0.0
    for v in x:
        d = float(v) - mean
        sq += d * d
    dev = math.sqrt(0.00001 + sq / n)
    normed = np.array([(float(v) - mean) / dev for v in x], dtype=F32)
    out = normed * weight[:n]
    if bias is not None:
        out = out + bias[:n]
    return out


def gelu(x):
    k = F32(0.044715)
    cube = (x * x) * x
    inner = cube * k + x
    t = tanh64(0.7978845608028654 * inner.astype(np.float64))
    return (1.0 + t).astype(F32) * (F32(0.5) * x)


def softmax(x):
    m = x[0]
    for v in x[1:]:
        if v > m:
            m = v
    e = exp64((x - m).astype(np.float64))
    total = 0.0
    for v in e.tolist():  # in index order, as the engine sums
        total += v
    scale = F32(1.0 / total)
    return e.astype(F32) * scale


def add_bias(v, b):
    return v if b is None else v + b[: len(v)]


class Model:
    def __init__(self, model_dir):
        w = Weights(model_dir)
        cfg = w.cfg
        self.L, self.H, self.C = cfg["n_layer"], cfg["n_head"], cfg["n_embd"]
        self.V, self.block = cfg["vocab_size"], cfg["block_size"]
        bias = bool(cfg["bias"])
        self.wte = w.get("transformer.wte.weight")
        self.wpe = w.get("transformer.wpe.weight")
        self.lnf = w.get("transformer.ln_f.weight")
        self.lnfb = w.get("transformer.ln_f.bias", True) if bias else None
        self.layers = []
        for i in range(self.L):
            p = "transformer.h.%d." % i
            names = ["ln_1.weight", "ln_2.weight", "attn.c_attn.weight", "attn.c_proj.weight",
                     "mlp.c_fc.weight", "mlp.c_proj.weight"]
            layer = {n: w.get(p + n) for n in names}
            for n in ["ln_1.bias", "ln_2.bias", "attn.c_attn.bias", "attn.c_proj.bias",
                      "mlp.c_fc.bias", "mlp.c_proj.bias"]:
                layer[n] = w.get(p + n, True) if bias else None
            self.layers.append(layer)
        self.keys = [[] for _ in range(self.L)]
        self.values = [[] for _ in range(self.L)]

    def forward(self, token, pos):
        C, H = self.C, self.H
        D = C // H
        x = self.wte[token * C:(token + 1) * C] + self.wpe[pos * C:(pos + 1) * C]
        scale = F32(1.0 / math.sqrt(D))
        for l, w in enumerate(self.layers):
            xn = layer_norm(x, w["ln_1.weight"], w["ln_1.bias"])
            qkv = add_bias(mat_vec(w["attn.c_attn.weight"], 3 * C, C, xn), w["attn.c_attn.bias"])
            self.keys[l].append(qkv[C:2 * C].copy())
            self.values[l].append(qkv[2 * C:].copy())
            K = np.stack(self.keys[l])    # [T, C]
            Vv = np.stack(self.values[l])  # [T, C]
            T = K.shape[0]
            att = np.zeros(C, dtype=F32)
            for h in range(H):
                q = qkv[h * D:(h + 1) * D]
                s = np.zeros(T, dtype=F32)
                for j in range(D):
                    s = s + q[j] * K[:, h * D + j]
                p = softmax(s * scale)
                o = np.zeros(D, dtype=F32)
                for t in range(T):
                    o = o + Vv[t, h * D:(h + 1) * D] * p[t]
                att[h * D:(h + 1) * D] = o
            proj = add_bias(mat_vec(w["attn.c_proj.weight"], C, C, att), w["attn.c_proj.bias"])
            x = x + proj
            xn = layer_norm(x, w["ln_2.weight"], w["ln_2.bias"])
            hidden = add_bias(mat_vec(w["mlp.c_fc.weight"], 4 * C, C, xn), w["mlp.c_fc.bias"])
            hidden = gelu(hidden)
            out = add_bias(mat_vec(w["mlp.c_proj.weight"], C, 4 * C, hidden),
                           w["mlp.c_proj.bias"])
            x = x + out
        xf = layer_norm(x, self.lnf, self.lnfb)
        return mat_vec(self.wte, self.V, C, xf)


def c_hex(value):
    """printf("%a") of a float32 widened to double, as glibc writes it."""
    v = float(value)
    if math.isnan(v):
        return "-nan" if math.copysign(1.0, v) < 0 else "nan"
    if math.isinf(v):
        return "-inf" if v < 0 else "inf"
    text = v.hex()  # [-]0x1.hhhhhhhhhhhhhp+e, or [-]0x0.0p+0 for zero
    sign = "-" if text.startswith("-") else ""
    body = text.lstrip("-")[2:]
    mantissa, exponent = body.split("p")
    lead, _, frac = mantissa.partition(".")
    frac = frac.rstrip("0")
    return "%s0x%s%sp%s" % (sign, lead, "." + frac if frac else "", exponent)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: reference_logits.py MODEL_DIR ID...")
    model = Model(sys.argv[1])
    ids = [int(a) for a in sys.argv[2:]]
    logits = None
    for pos, token in enumerate(ids):
        logits = model.forward(token, pos)
    sys.stdout.write("".join(c_hex(v) + "\n" for v in logits))


if __name__ == "__main__":
    main()
