#!/usr/bin/python3
"""Checks of the exported model.

  logits      PyTorch float32 on the exported float16 weights against `quelmar-probe logits`
              (largest absolute difference, share of positions whose top token agrees)
  encode      our Python encoder against `quelmar-probe encode` on corpus samples
  heldout     held-out loss per token and bits per character in PyTorch, in the windows the
              probe's `perplexity` uses; with the probe, its figures beside them
  chat        loss per reply token of the held-out chat pairs and hand-written conversations
  replies     replies to the questions of eval_questions.txt: the chat program with -seed 1 when
              it is built (one session, /reset between questions), otherwise sampled in PyTorch
              with the same template and default settings; with --table, a Markdown table of
              them with the length, whether the reply ended by itself and its Cyrillic share

Probe and chat binaries are taken from --build (built with the repository's assets).
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from encode import DEFAULT_SYSTEM, Encoder, render  # noqa: E402
from model import GPT, Shape  # noqa: E402

def eval_questions():
    """The fixed evaluation questions, one per line."""
    with open(os.path.join(HERE, "eval_questions.txt"), encoding="utf-8") as f:
        return [q.strip() for q in f if q.strip()]


QUESTIONS = eval_questions()


def load_assets(assets):
    """A float32 model from config.json + weights.bin (float16, subnormals read as +0.0)."""
    with open(os.path.join(assets, "config.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    blob = np.fromfile(os.path.join(assets, "weights.bin"), dtype="<u2")
    s = Shape(cfg["n_layer"], cfg["n_head"], cfg["n_embd"], cfg["block_size"], cfg["vocab_size"])
    model = GPT(s)
    sd = {}
    for w in cfg["weights"]:
        bits = blob[w["offset"] // 2:(w["offset"] + w["size"]) // 2].copy()
        bits[(bits & 0x7C00) == 0] &= 0x8000  # subnormal halves -> zero, as the loader does
        bits[bits == 0x8000] = 0  # ... and +0.0, not -0.0
        sd[w["name"]] = torch.from_numpy(bits.view("<f2").astype(np.float32).reshape(w["shape"]))
    model.load_state_dict(sd)
    model.eval()
    return model


def tool(build, name):
    for p in (os.path.join(build, name), os.path.join(build, "tools", "probe", name),
              os.path.join(build, "src", name)):
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def torch_logits(model, ids):
    with torch.no_grad():
        return model.logits(torch.tensor([ids]))[0].double()


def check_logits(model, enc, probe):
    prompts = [render(DEFAULT_SYSTEM, [("user", q)]) for q in QUESTIONS[:3]]
    worst, agree, total = 0.0, 0, 0
    for text in prompts:
        ids = enc.encode(text)
        ref = torch_logits(model, ids)
        # The probe gives the last position's logits; ask for a few prefixes.
        for cut in sorted({len(ids), max(1, len(ids) // 2), max(1, len(ids) - 3)}):
            out = subprocess.run([probe, "logits"] + [str(i) for i in ids[:cut]],
                                 capture_output=True, text=True, check=True).stdout.split()
            eng = torch.tensor([float.fromhex(v) for v in out], dtype=torch.float64)
            r = ref[cut - 1]
            worst = max(worst, float((eng - r).abs().max()))
            agree += int(int(eng.argmax()) == int(r.argmax()))
            total += 1
    print(f"logits: PyTorch float32 vs engine, max |difference| {worst:.3g}, "
          f"top token agrees at {agree}/{total} positions")


def check_encode(enc, probe, data):
    with open(os.path.join(data, "heldout_docs.jsonl"), encoding="utf-8") as f:
        docs = [json.loads(line) for line in f][:60]
    n = same = 0
    for d in docs:
        out = subprocess.run([probe, "encode"], input=d.encode("utf-8"), capture_output=True,
                             check=True).stdout.decode().split()
        theirs = [int(v) for v in out]
        mine = enc.encode(d)
        n += len(mine)
        same += int(theirs == mine)
    print(f"encode: Python encoder = quelmar-probe encode on {same}/{len(docs)} documents "
          f"({n} ids)")


def heldout(model, enc, data, max_chars, probe):
    with open(os.path.join(data, "heldout_docs.jsonl"), encoding="utf-8") as f:
        docs = [json.loads(line) for line in f]
    text = ""
    for d in docs:
        if len(text) >= max_chars:
            break
        text += d + "\n\n"
    text = text[:max_chars]
    ids = enc.encode(text)
    bs = model.shape.block_size
    total, predicted = 0.0, 0
    with torch.no_grad():
        for start in range(0, len(ids) - 1, bs):
            end = min(len(ids) - 1, start + bs)
            x = torch.tensor([ids[start:end]])
            y = torch.tensor(ids[start + 1:end + 1])
            lg = model.logits(x)[0].double()
            total += float(torch.nn.functional.cross_entropy(lg, y, reduction="sum"))
            predicted += end - start
    loss = total / predicted
    bpc = total / math.log(2) / len(text)
    print(f"held-out (PyTorch float32, {len(text)} characters): tokens={predicted} "
          f"loss={loss:.6f} ppl={math.exp(loss):.4f} bpc={bpc:.6f}")
    if probe:
        out = subprocess.run([probe, "perplexity"], input=text.encode("utf-8"),
                             capture_output=True, check=True).stdout.decode().strip()
        print(f"held-out (quelmar-probe perplexity): {out.splitlines()[-1]}")
    return loss, bpc


def sample_torch(model, enc, question, seed, max_tokens=300):
    """Default settings of the chat: temperature 0.7, top-k 40, top-p 0.9, repetition 1.15/128."""
    g = torch.Generator().manual_seed(seed)
    ids = enc.encode(render(DEFAULT_SYSTEM, [("user", question)]))
    reply = []
    with torch.no_grad():
        for _ in range(max_tokens):
            if len(ids) + len(reply) >= model.shape.block_size:
                break
            lg = model.logits(torch.tensor([ids + reply]))[0, -1].double()
            for t in set(reply[-128:]):
                lg[t] = lg[t] / 1.15 if lg[t] > 0 else lg[t] * 1.15
            lg = lg / 0.7
            top = torch.topk(lg, 40)
            p = torch.softmax(top.values, 0)
            keep = (torch.cumsum(p, 0) - p) < 0.9
            p = p * keep
            k = int(torch.multinomial(p / p.sum(), 1, generator=g))
            t = int(top.indices[k])
            if t == 5:
                return reply, True
            reply.append(t)
    return reply, False


def decode(pieces, ids):
    out = b""
    for i in ids:
        p, t = pieces[i]
        if t == 6:
            out += bytes([int(p[3:5], 16)])
        elif t not in (2, 3):
            out += p.replace("\u2581", " ").encode("utf-8")
    return out.decode("utf-8", errors="replace")


def cyrillic_share(text):
    letters = [c for c in text if c.isalpha()]
    return sum("\u0400" <= c <= "\u04ff" for c in letters) / max(len(letters), 1)


def chat_replies(chat, max_tokens=300):
    """(question, reply, tokens, ended by itself) from one chat session, as a user sees it."""
    stdin = "".join(q + "\n/reset\n" for q in QUESTIONS) + "/quit\n"
    out = subprocess.run([chat, "-seed", "1"], input=stdin.encode("utf-8"), capture_output=True,
                         timeout=1800).stdout.decode("utf-8", "replace")
    found = re.findall(r"bot> (.*?)\n\[(\d+) токенов за", out, flags=re.S)
    if len(found) != len(QUESTIONS):
        print(out)
        raise SystemExit(f"replies: {len(found)} replies for {len(QUESTIONS)} questions")
    return [(q, r.strip(), int(n), int(n) < max_tokens) for q, (r, n) in zip(QUESTIONS, found)]


def replies_table(rows):
    esc = lambda t: t.replace("|", "\\|").replace("\n", " ")  # noqa: E731
    lines = ["| # | question | reply | tokens | ends | Cyrillic |", "|---|---|---|---|---|---|"]
    for k, (q, r, n, ended) in enumerate(rows, 1):
        lines.append(f"| {k} | {esc(q)} | {esc(r)} | {n} | {'yes' if ended else 'no'} | "
                     f"{cyrillic_share(r):.0%} |")
    ends = sum(e for _, _, _, e in rows)
    cyr = sum(cyrillic_share(r) >= 0.5 for _, r, _, _ in rows)
    lines.append("")
    lines.append(f"{ends}/{len(rows)} end by themselves, {cyr}/{len(rows)} mostly Cyrillic.")
    return "\n".join(lines)


CHAT_SETS = {
    "chat_heldout": "held-out template pairs",
    "conv_heldout": "held-out written conversations",
    "conv_trainsample": "written conversations seen in training (a sample)",
    "para": "the evaluation questions in other words",
    "para_train": "training questions in other words, same answers",
}


def chat_loss(model, data):
    """Loss per reply token (PyTorch float32) of the chat sets, one conversation per row, and
    the share of conversations whose greedy first reply token is the reference's."""
    for prefix, what in CHAT_SETS.items():
        path = os.path.join(data, prefix + "_ids.u16")
        if not os.path.exists(path):
            continue
        ids = np.fromfile(path, dtype=np.uint16).astype(np.int64)
        mask = np.fromfile(os.path.join(data, prefix + "_mask.u8"), dtype=np.uint8)
        index = np.load(os.path.join(data, prefix + "_index.npy"))
        bs = model.shape.block_size
        total, count, first_right = 0.0, 0.0, 0
        w = model.transformer.wte.weight
        with torch.no_grad():
            for a, b in index:
                b = min(b, a + bs + 1)
                x = torch.from_numpy(ids[a:b - 1]).unsqueeze(0)
                y = torch.from_numpy(ids[a + 1:b])
                m = torch.from_numpy(mask[a + 1:b].astype(np.float32))
                h = model.hidden(x)[0]
                lg = h[m > 0] @ w.t()
                total += float(torch.nn.functional.cross_entropy(lg, y[m > 0], reduction="sum"))
                count += float(m.sum())
                first_right += int(int(lg[0].argmax()) == int(y[m > 0][0]))
        loss = total / max(count, 1)
        share = first_right / max(len(index), 1)
        print(f"{prefix} ({what}): {len(index)} conversations, {int(count)} reply tokens, "
              f"loss={loss:.6f}, greedy first reply token right in {first_right}/{len(index)} "
              f"({100 * share:.1f}%)")


def replies(model, enc, chat, vocab_path, table=None):
    if chat:
        rows = chat_replies(chat)
        for q, r, n, ended in rows:
            print(f"- «{q}» → «{r}» ({n} tokens" +
                  (", ended by <|endoftext|>)" if ended else ", cut at the limit)"), flush=True)
        if table:
            with open(table, "w", encoding="utf-8") as f:
                f.write(replies_table(rows) + "\n")
        return rows
    with open(vocab_path, encoding="utf-8") as f:
        pieces = [(p["piece"], p["type"]) for p in json.load(f)["pieces"]]
    lines = []
    for k, q in enumerate(QUESTIONS):
        r, ended = sample_torch(model, enc, q, seed=k + 1)
        line = f"- «{q}» → «{decode(pieces, r).strip()}» ({len(r)} tokens" + \
            (", ended by <|endoftext|>)" if ended else ", cut at the limit)")
        print(line, flush=True)
        lines.append(line)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--assets", default=os.path.join(ROOT, "assets"))
    ap.add_argument("--data", default="/tmp/quelmar-data")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-model"))
    ap.add_argument("--chars", type=int, default=12000)
    ap.add_argument("--only", nargs="*",
                    default=["logits", "encode", "heldout", "chat", "replies"])
    ap.add_argument("--table", help="write the replies as a Markdown table to this file")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    vocab = os.path.join(a.assets, "vocab.json")
    enc = Encoder(vocab)
    model = load_assets(a.assets)
    probe = tool(a.build, "quelmar-probe")
    chat = tool(a.build, "quelmar")
    print(f"probe: {probe or 'not built'}; chat: {chat or 'not built'}")
    if "logits" in a.only and probe:
        check_logits(model, enc, probe)
    if "encode" in a.only and probe:
        check_encode(enc, probe, a.data)
    if "heldout" in a.only:
        heldout(model, enc, a.data, a.chars, probe)
    if "chat" in a.only:
        chat_loss(model, a.data)
    if "replies" in a.only:
        replies(model, enc, chat, vocab, a.table)


if __name__ == "__main__":
    main()
