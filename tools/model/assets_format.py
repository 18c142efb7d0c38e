"""Writers for the three model files that the chat program embeds.

config.json: the keys in record order, two-blank indent, CRLF line ends, no line feed after
the closing brace. weights.bin: float16 little-endian, tensors back to back in directory order.
vocab.json: one line, {"add_dummy_prefix", "remove_extra_whitespaces", "pieces": [...]}.
"""
import json

import numpy as np

SPECIAL_TEXTS = ["<|system|>", "<|user|>", "<|assistant|>", "<|endoftext|>"]


def tensor_directory(n_layer, n_embd, vocab_size, block_size, bias=False):
    """Names and shapes of the tensors in the order weights.bin stores them."""
    c = n_embd
    out = [("transformer.wte.weight", [vocab_size, c]), ("transformer.wpe.weight", [block_size, c])]
    for i in range(n_layer):
        p = f"transformer.h.{i}."
        out += [(p + "ln_1.weight", [c]), (p + "attn.c_attn.weight", [3 * c, c]),
                (p + "attn.c_proj.weight", [c, c]), (p + "ln_2.weight", [c]),
                (p + "mlp.c_fc.weight", [4 * c, c]), (p + "mlp.c_proj.weight", [c, 4 * c])]
        if bias:
            out += [(p + "ln_1.bias", [c]), (p + "attn.c_attn.bias", [3 * c]),
                    (p + "attn.c_proj.bias", [c]), (p + "ln_2.bias", [c]),
                    (p + "mlp.c_fc.bias", [4 * c]), (p + "mlp.c_proj.bias", [c])]
    out.append(("transformer.ln_f.weight", [c]))
    if bias:
        out.append(("transformer.ln_f.bias", [c]))
    return out


def _dump(value, indent):
    """JSON text of value, pretty-printed with two blanks per level and CRLF line ends."""
    pad = "  " * indent
    inner = "  " * (indent + 1)
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = [f"{inner}{json.dumps(k, ensure_ascii=False)}: {_dump(v, indent + 1)}"
                 for k, v in value.items()]
        return "{\r\n" + ",\r\n".join(items) + "\r\n" + pad + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [f"{inner}{_dump(v, indent + 1)}" for v in value]
        return "[\r\n" + ",\r\n".join(items) + "\r\n" + pad + "]"
    return json.dumps(value, ensure_ascii=False)


def config_text(n_layer, n_head, n_embd, block_size, vocab_size, bias, special_tokens, pad_id,
                weights):
    """weights: list of (name, offset, size, numel, shape)."""
    record = {
        "n_layer": n_layer, "n_head": n_head, "n_embd": n_embd, "block_size": block_size,
        "vocab_size": vocab_size, "bias": bias, "special_tokens": special_tokens,
        "pad_id": pad_id,
        "weights": [{"name": n, "offset": o, "size": s, "numel": e, "shape": sh}
                    for (n, o, s, e, sh) in weights],
    }
    return _dump(record, 0)


def write_model(directory, tensors, n_layer, n_head, n_embd, block_size, vocab_size, bias,
                special_tokens, pad_id=0):
    """tensors: list of (name, float array). Writes weights.bin and config.json.

    Returns the number of values that became subnormal halves (the loader reads them as +0.0).
    """
    import os
    entries = []
    offset = 0
    subnormal = 0
    with open(os.path.join(directory, "weights.bin"), "wb") as f:
        for name, arr in tensors:
            h = np.ascontiguousarray(arr, dtype=np.float32).astype("<f2")
            bits = h.view("<u2")
            subnormal += int(np.count_nonzero(((bits & 0x7C00) == 0) & ((bits & 0x03FF) != 0)))
            data = h.tobytes()
            f.write(data)
            entries.append((name, offset, len(data), int(h.size), list(arr.shape)))
            offset += len(data)
    text = config_text(n_layer, n_head, n_embd, block_size, vocab_size, bias, special_tokens,
                       pad_id, entries)
    with open(os.path.join(directory, "config.json"), "wb") as f:
        f.write(text.encode("utf-8"))
    return subnormal


def vocab_text(pieces, add_dummy_prefix=True, remove_extra_whitespaces=False):
    """pieces: list of (text, score, type)."""
    doc = {"add_dummy_prefix": add_dummy_prefix,
           "remove_extra_whitespaces": remove_extra_whitespaces,
           "pieces": [{"piece": p, "score": float(s), "type": int(t)} for (p, s, t) in pieces]}
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
