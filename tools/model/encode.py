#!/usr/bin/python3
"""The chat program's encoder in Python, and the tokenized training data made with it.

Encoding (what the program does, so training sees the segmentation the program produces):
  - a blank in front of the whole text unless it already starts with one (add_dummy_prefix);
  - the four chat tokens are split out wherever they stand (earliest occurrence first);
  - every other run: blanks -> U+2581, then greedy longest match over the pieces of type 1, 4
    and 5 (at most maxPieceLen bytes, ends on any byte), one byte token per unmatched byte.
Scores and BPE merges play no part.

Outputs in --data:
  pretrain.u16          documents joined by <|endoftext|> (uint16 ids)
  heldout.u16           the held-out documents, same layout
  chat_ids.u16, chat_mask.u8, chat_index.npy
                        rendered chat examples back to back, the loss mask (1 on the assistant
                        text and its closing <|endoftext|>) and the [start, end) of each example:
                        the pairs from the corpus, and --conv-repeat copies of the hand-written
                        conversations (tools/model/conversations/*.jsonl) shuffled in among them
  conv_heldout_*        the hand-written conversations held out of training, same layout

A hand-written conversation is one JSON object per line: {"system": null | "" | text, "turns":
[[user, assistant], ...]}; null stands for the program's default system prompt, "" for none.
"""
import argparse
import hashlib
import json
import os
import random
import re
import sys

import numpy as np

META = "\u2581".encode("utf-8")
SPECIAL_TEXTS = ["<|system|>", "<|user|>", "<|assistant|>", "<|endoftext|>"]
DEFAULT_SYSTEM = "Ты вежливый и полезный ассистент. Отвечай по-русски."
SEED = 20261217
# The hand-written files of the first models, whose held-out split stays as it was.
FIRST_FILES = ("assistant.jsonl", "everyday.jsonl", "knowledge.jsonl")


class Encoder:
    def __init__(self, vocab_path):
        with open(vocab_path, encoding="utf-8") as f:
            doc = json.load(f)
        self.add_dummy_prefix = bool(doc.get("add_dummy_prefix", False))
        pieces = doc["pieces"]
        self.n = len(pieces)
        self.piece_to_id = {}
        self.max_len = 0
        self.byte_to_id = [0] * 256
        for i, p in enumerate(pieces):
            t = p["type"]
            text = p["piece"].encode("utf-8")
            if t in (1, 4, 5):
                self.piece_to_id[text] = i
                self.max_len = max(self.max_len, len(text))
            elif t == 6:
                b = parse_byte_token(p["piece"])
                if b is not None:
                    self.byte_to_id[b] = i
        self.specials = []
        self.special_ids = {}
        for s in SPECIAL_TEXTS:
            sid = self.piece_to_id.get(s.encode("utf-8"))
            if sid is not None:
                self.specials.append(s.encode("utf-8"))
                self.special_ids[s.encode("utf-8")] = sid
        # Lengths worth trying per first byte, longest first: skips lengths no piece has.
        lens = [set() for _ in range(256)]
        for text in self.piece_to_id:
            lens[text[0]].add(len(text))
        self.lens = [sorted(s, reverse=True) for s in lens]

    def encode(self, text, dummy_prefix=True):
        data = text.encode("utf-8") if isinstance(text, str) else text
        if dummy_prefix and self.add_dummy_prefix and (not data or data[0] != 0x20):
            data = b" " + data
        out = []
        while data:
            best, best_at = None, -1
            for s in self.specials:
                k = data.find(s)
                if k >= 0 and (best_at < 0 or k < best_at):
                    best, best_at = s, k
            if best is None:
                out += self.encode_normal(data)
                break
            if best_at > 0:
                out += self.encode_normal(data[:best_at])
            out.append(self.special_ids[best])
            data = data[best_at + len(best):]
        return out

    def encode_normal(self, run):
        if not run:
            return []
        return self.segment(run.replace(b" ", META))

    def segment(self, run):
        out = []
        get = self.piece_to_id.get
        lens = self.lens
        n = len(run)
        p = 0
        while p < n:
            for ln in lens[run[p]]:
                if p + ln <= n:
                    i = get(run[p:p + ln])
                    if i is not None:
                        out.append(i)
                        p += ln
                        break
            else:
                out.append(self.byte_to_id[run[p]])
                p += 1
        return out


def parse_byte_token(text):
    """Byte value of a "<0x%02X>"-style piece, as a formatted scan would read it; else None."""
    if not text.startswith("<0x"):
        return None
    rest = text[3:]
    k = 0
    while k < len(rest) and rest[k] in " \t\v\f\r":
        k += 1
    digits = ""
    while k < len(rest) and len(digits) < 2 and rest[k] in "0123456789abcdefABCDEF":
        digits += rest[k]
        k += 1
    if not digits or k >= len(rest) or rest[k] != ">":
        return None
    return int(digits, 16)


def render(system, turns):
    """The chat template: system block, one block per turn, then the assistant tag."""
    s = ""
    if system:
        s += "<|system|>" + system + "<|endoftext|>"
    for role, content in turns:
        if role == "user":
            s += "<|user|>" + content + "<|endoftext|>"
        elif role == "assistant":
            s += "<|assistant|>" + content + "<|endoftext|>"
    return s + "<|assistant|>"


def chat_example(enc, system, exchanges):
    """ids and loss mask for a conversation of (user, assistant) exchanges.

    Encoding splits at the chat tokens, so the ids of the whole rendered conversation are the
    prompt's ids followed by each reply's run and <|endoftext|>; the mask marks those."""
    eot = enc.special_ids[b"<|endoftext|>"]
    ids, mask = [], []
    history = []
    for user, asst in exchanges:
        history.append(("user", user))
        prompt = render(system, history)
        p = enc.encode(prompt)
        new = p[len(ids):] if ids else p
        ids += new
        mask += [0] * len(new)
        r = enc.encode_normal(asst.encode("utf-8")) + [eot]
        ids += r
        mask += [1] * len(r)
        history.append(("assistant", asst))
    return ids, mask


def tokenize_docs(enc, path, out_path):
    eot = enc.special_ids[b"<|endoftext|>"]
    ids = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            doc = json.loads(line)
            # Each document follows <|endoftext|>, so, like a reply after the assistant tag,
            # it gets no leading blank.
            ids.append(eot)
            ids += enc.encode(doc, dummy_prefix=False)
    arr = np.array(ids, dtype=np.uint16)
    arr.tofile(out_path)
    return arr


def load_conversations_file(path):
    """(system, [(user, assistant), ...]) of every conversation of one JSONL file."""
    convs = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            rec = json.loads(line)
            system = DEFAULT_SYSTEM if rec.get("system") is None else rec["system"]
            turns = [(u.strip(), a.strip()) for u, a in rec["turns"]]
            if not turns or any(not u or not a for u, a in turns):
                raise ValueError(f"{os.path.basename(path)}:{n}: empty turn")
            convs.append((system, turns))
    return convs


def load_conversations(folder, seed, heldout_share):
    """(system, [(user, assistant), ...]) of every hand-written conversation, split into the
    training and held-out ones with a fixed seed."""
    first, rest = [], []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(".jsonl"):
            convs = load_conversations_file(os.path.join(folder, name))
            (first if name in FIRST_FILES else rest).extend(convs)
    # The first files keep the split the earlier models were measured with: a seeded sequence
    # over them in order.
    rng = random.Random(seed)
    train, held = [], []
    for c in first:
        (held if rng.random() < heldout_share else train).append(c)
    # Every later conversation is held out or not by a hash of its own text, so adding files
    # never moves a conversation from one side to the other.
    for c in rest:
        h = hashlib.sha256(json.dumps(c, ensure_ascii=False).encode("utf-8")).digest()
        (held if int.from_bytes(h[:4], "little") < heldout_share * 2**32 else train).append(c)
    return train, held


def write_examples(enc, examples, data_dir, prefix):
    ids, mask, index = [], [], []
    for system, ex in examples:
        e_ids, e_mask = chat_example(enc, system, ex)
        index.append((len(ids), len(ids) + len(e_ids)))
        ids += e_ids
        mask += e_mask
    np.array(ids, dtype=np.uint16).tofile(os.path.join(data_dir, prefix + "_ids.u16"))
    np.array(mask, dtype=np.uint8).tofile(os.path.join(data_dir, prefix + "_mask.u8"))
    np.save(os.path.join(data_dir, prefix + "_index.npy"), np.array(index, dtype=np.int64))
    return len(ids), int(sum(mask)), len(index)


# The template pairs kept for chat training: the sources whose question and answer really are
# a question and its answer (package descriptions, manual pages' name lines and options, the
# FAQ's own questions). Help sections cut at a heading answer something else too often.
CLEAN_PAIR_SOURCES = {"debian-descriptions", "manpages", "manpages-options", "debian-faq-ru"}


def reply_chars(examples):
    return sum(len(a) for _, ex in examples for _, a in ex)


def tokenize_chat(enc, path, data_dir, prefix, seed, max_chars, extra=(), repeat=0,
                  sources=None, pair_share=None):
    """The pairs of `path` as conversations, with `repeat` copies of `extra` shuffled in.

    sources: keep only pairs from these sources; pair_share: at most this share of all reply
    characters from the pairs (a seeded sample of them)."""
    rng = random.Random(seed)
    with open(path, encoding="utf-8") as f:
        pairs = [json.loads(line) for line in f]
    if sources is not None:
        pairs = [p for p in pairs if p.get("source") in sources]
    # A small model learns to end a reply far sooner from short answers.
    pairs = [p for p in pairs if len(p["assistant"]) <= max_chars]
    # Replies on one line: line breaks are byte tokens and, being frequent, were what a barely
    # trained model sampled most; the chat shows a reply as one run of text anyway.
    for p in pairs:
        p["assistant"] = re.sub(r"\s*\n\s*", " ", p["assistant"]).strip()
    rng.shuffle(pairs)
    if pair_share is not None:
        # Replies of the written data ~ (1 - share); pairs in order until their share is met.
        budget = pair_share / (1 - pair_share) * reply_chars(extra) * repeat
        kept, total = [], 0
        for p in pairs:
            if total + len(p["assistant"]) > budget:
                break
            kept.append(p)
            total += len(p["assistant"])
        pairs = kept
    examples = []
    i = 0
    while i < len(pairs):
        # Most conversations carry the default system prompt; some none; some are two exchanges.
        system = DEFAULT_SYSTEM if rng.random() < 0.85 else ""
        k = 2 if rng.random() < 0.15 and i + 1 < len(pairs) else 1
        examples.append((system, [(p["user"], p["assistant"]) for p in pairs[i:i + k]]))
        i += k
    # Training reads the examples in a seeded random order, so the copies spread over the pass.
    examples += list(extra) * repeat
    rng.shuffle(examples)
    return write_examples(enc, examples, data_dir, prefix)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="/tmp/quelmar-data")
    ap.add_argument("--vocab", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "..", "..", "assets", "vocab.json"))
    ap.add_argument("--text", help="encode this text (the chat program's Encode) and print ids")
    ap.add_argument("--chat-max-chars", type=int, default=400,
                    help="longest reply (characters) kept for chat fine-tuning")
    ap.add_argument("--chat-only", action="store_true", help="redo only the chat examples")
    ap.add_argument("--conversations", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "conversations"), help="folder of hand-written conversations")
    ap.add_argument("--extra-conversations", nargs="*", default=[],
                    help="more folders of conversations, read like the main one")
    ap.add_argument("--paraphrases", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "eval_paraphrases.jsonl"),
        help="the evaluation questions in other words with reference replies (never trained)")
    ap.add_argument("--train-paraphrases", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "train_paraphrases.jsonl"),
        help="questions of the training files in other words, same answers (never trained)")
    ap.add_argument("--conv-repeat", type=int, default=1,
                    help="copies of the hand-written conversations per pass over the chat data")
    ap.add_argument("--pair-share", type=float, default=0.2,
                    help="largest share of the reply text that the template pairs may have")
    ap.add_argument("--all-pairs", action="store_true",
                    help="every template pair, as before the written corpus (no source filter, "
                         "no share cap)")
    ap.add_argument("--force", action="store_true")
    a = ap.parse_args()
    enc = Encoder(a.vocab)
    if a.text is not None:
        print(" ".join(map(str, enc.encode(a.text))))
        return
    done = os.path.join(a.data, "encode.done")
    if os.path.exists(done) and not a.force and not a.chat_only:
        print("encode: done already", file=sys.stderr)
        return
    conv, conv_held = [], []
    for folder in [a.conversations] + a.extra_conversations:
        t, h = load_conversations(folder, SEED + 2, 0.06)
        conv += t
        conv_held += h
    print(f"hand-written: {len(conv)} conversations for training, {len(conv_held)} held out")
    sources = None if a.all_pairs else CLEAN_PAIR_SOURCES
    share = None if a.all_pairs else a.pair_share
    n, m, e = tokenize_chat(enc, os.path.join(a.data, "pairs_train.jsonl"), a.data, "chat", SEED,
                            a.chat_max_chars, conv, a.conv_repeat, sources, share)
    print(f"chat: {e} conversations, {n} tokens, {m} with loss")
    # Held-out sets in other words: the evaluation questions ("para") and questions of the
    # training files with their training answers ("para_train").
    for prefix, path in (("para", a.paraphrases), ("para_train", a.train_paraphrases)):
        if os.path.exists(path):
            para = load_conversations_file(path)
            n, m, e = write_examples(enc, para, a.data, prefix)
            print(f"{prefix}: {e} conversations, {n} tokens, {m} with loss")
    # A fixed sample of the training conversations, to set their loss beside the held-out one.
    sample = random.Random(SEED + 3).sample(conv, min(300, len(conv)))
    write_examples(enc, sample, a.data, "conv_trainsample")
    if conv_held:
        n, m, e = write_examples(enc, conv_held, a.data, "conv_heldout")
        print(f"hand-written held-out: {e} conversations, {n} tokens, {m} with loss")
    n, m, e = tokenize_chat(enc, os.path.join(a.data, "pairs_heldout.jsonl"), a.data,
                            "chat_heldout", SEED + 1, a.chat_max_chars)
    print(f"chat held-out: {e} conversations, {n} tokens, {m} with loss")
    if a.chat_only:
        return
    held = tokenize_docs(enc, os.path.join(a.data, "heldout_docs.jsonl"),
                         os.path.join(a.data, "heldout.u16"))
    print(f"held-out: {held.size} tokens")
    tr = tokenize_docs(enc, os.path.join(a.data, "train_docs.jsonl"),
                       os.path.join(a.data, "pretrain.u16"))
    print(f"pretraining: {tr.size} tokens")
    open(done, "w").close()


if __name__ == "__main__":
    main()
