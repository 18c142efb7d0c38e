#!/usr/bin/python3
"""Unpack the Russian corpus, cut it into documents, hold out ~2% of them, filter the pairs.

Documents are blocks of consecutive paragraphs (blank-line separated) of at least
--doc-chars characters; a fixed seed picks the held-out ones, which training never sees.

Outputs in --out:
  text/*.txt            the unpacked source texts (input)
  train_docs.jsonl      one JSON string per training document
  heldout_docs.jsonl    the held-out documents
  pairs_train.jsonl     filtered {"user", "assistant", "source"} pairs for chat fine-tuning
  pairs_heldout.jsonl   held-out pairs (same filter)
  prepare.done          marker; the step is skipped when it exists (use --force to redo)

--pairs-only redoes just the two pairs files (whatever prepare.done says), unpacking the
archives first only if --out lacks them.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys

import pairs
from pairs import cyr_share

SEED = 20261217
HELDOUT_SHARE = 0.02

# Roots of crude words; a pair or fortune containing one is dropped from the chat data.
CRUDE_ROOTS = ["хуй", "хуе", "хуё", "хуя", "пизд", "бля", "ебат", "ебал", "ебан", "ебу", "ёб",
               "заеб", "выеб", "уеб", "мудак", "мудил", "жоп", "сука", "суки", "сучк", "говн",
               "дерьм", "срать", "сраны", "пидор", "пидар", "гандон", "шлюх", "залуп", "манда",
               "трах", "секс", "минет", "оргазм", "член ", "дроч", "кончил", "проститут",
               "негр", "жид", "чурк", "хохл", "педик", "гей", "лесби", "изнасил", "наркот",
               "водк", "пьян", "бухл", "сиськ", "голая", "голой", "постел"]

# Sources whose pairs are role-play or sayings rather than answers: only a share of them is kept.
# Fortunes were a third of all the pairs, and the replies took on their signed-aphorism style.
ROLEPLAY = {"wesnoth": 0.25, "freedroidrpg": 0.35, "fortunes": 0.3}

def is_crude(s):
    low = s.lower()
    return any(r in low for r in CRUDE_ROOTS)


def unpack(src, out, archives=("text.tar.xz", "pairs.tar.xz")):
    tdir = os.path.join(out, "text")
    os.makedirs(tdir, exist_ok=True)
    for arc in archives:
        subprocess.run(["tar", "-xJf", os.path.join(src, arc), "-C", tdir], check=True)
    return tdir


def unpack_for_pairs(src, out):
    """Unpack only what the pairs need and isn't there yet."""
    tdir = os.path.join(out, "text")
    have = os.listdir(tdir) if os.path.isdir(tdir) else []
    need = []
    if not any(n.endswith(".txt") for n in have):
        need.append("text.tar.xz")     # answers are checked against the source texts
    if not any(n.endswith(".jsonl") for n in have):
        need.append("pairs.tar.xz")
    return unpack(src, out, need)


def documents(path, min_chars):
    """Blocks of consecutive paragraphs of at least min_chars characters each."""
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\r\n", "\n")
    paras = [p.strip("\n") for p in re.split(r"\n\s*\n", text)]
    paras = [p for p in paras if p.strip()]
    block, size = [], 0
    for p in paras:
        block.append(p)
        size += len(p)
        if size >= min_chars:
            yield "\n\n".join(block)
            block, size = [], 0
    if block:
        yield "\n\n".join(block)


def good_pair(user, asst, max_chars):
    if not user.strip() or len(asst.strip()) < 2:
        return False
    if len(user) > 300 or len(asst) > max_chars:
        return False
    if "<|" in user or "<|" in asst or "\ufffd" in user + asst:
        return False
    if cyr_share(asst) < 0.6 or cyr_share(user) < 0.5:
        return False
    if is_crude(user) or is_crude(asst):
        return False
    if asst.count("http") > 1 or asst.count("[") > 3:
        return False
    # Broken extraction: stray markup, unbalanced template debris.
    if re.search(r"</?[a-zA-Z][^>]*>|\\f[BIRP]|&[a-z]+;|%[sd]\b|\{\w+\}", asst):
        return False
    return True


def write_pairs(tdir, out_dir, max_chars):
    rng = random.Random(SEED + 1)
    # A separate stream for the wording, so the held-out draw doesn't depend on it.
    improver = pairs.Improver(tdir, random.Random(SEED + 2))
    before, after = {}, {}
    kept = dropped = 0
    seen = set()

    def emit(user, asst, source, share=1.0):
        nonlocal kept, dropped
        key = (user, asst)
        if key in seen or not good_pair(user, asst, max_chars) or rng.random() >= share:
            dropped += 1
            return
        seen.add(key)
        out = ph if rng.random() < HELDOUT_SHARE else pt
        out.write(json.dumps({"user": user, "assistant": asst, "source": source},
                             ensure_ascii=False) + "\n")
        kept += 1
        after[source] = after.get(source, 0) + 1

    with open(os.path.join(out_dir, "pairs_train.jsonl"), "w", encoding="utf-8") as pt, \
            open(os.path.join(out_dir, "pairs_heldout.jsonl"), "w", encoding="utf-8") as ph:
        for name in sorted(os.listdir(tdir)):
            if not name.endswith(".jsonl"):
                continue
            source = name[:-len(".jsonl")]
            share = ROLEPLAY.get(source, 1.0)
            with open(os.path.join(tdir, name), encoding="utf-8") as f:
                for line in f:
                    before[source] = before.get(source, 0) + 1
                    try:
                        rec = json.loads(line)
                        user, asst = rec["user"].strip(), rec["assistant"].strip()
                    except (ValueError, KeyError, AttributeError):
                        dropped += 1
                        continue
                    better = improver.improve(source, user, asst)
                    if not better:
                        dropped += 1
                        continue
                    emit(better[0], better[1], source, share)
        extra = improver.extra()
        steps = [e for e in extra if e[2] != "manpages-options"]
        options = [e for e in extra if e[2] == "manpages-options"]
        for user, asst, source in steps:
            emit(user, asst, source)
        # Option pairs are many and alike, most of them about system calls' flags and error
        # codes: at most a tenth of all the pairs, so they do not set the tone of the replies.
        cap = (kept + len(options)) // 10
        if len(options) > cap:
            options = [options[i] for i in sorted(rng.sample(range(len(options)), cap))]
        for user, asst, source in options:
            emit(user, asst, source)
    for source in sorted(set(before) | set(after)):
        print(f"  {source}: {before.get(source, 0)} -> {after.get(source, 0)}")
    n_opt = after.get("manpages-options", 0)
    n_steps = sum(v for k, v in after.items() if k.endswith("-steps"))
    print(f"pairs: kept {kept}, dropped {dropped}; new: {n_opt} option, {n_steps} step pairs")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", default="/work/shared/data/corpus-ru")
    ap.add_argument("--out", default="/tmp/quelmar-data")
    ap.add_argument("--doc-chars", type=int, default=1500)
    ap.add_argument("--max-answer-chars", type=int, default=900)
    ap.add_argument("--force", action="store_true")
    ap.add_argument("--pairs-only", action="store_true",
                    help="redo only pairs_train.jsonl and pairs_heldout.jsonl")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.pairs_only:
        write_pairs(unpack_for_pairs(a.src, a.out), a.out, a.max_answer_chars)
        return
    done = os.path.join(a.out, "prepare.done")
    if os.path.exists(done) and not a.force:
        print("prepare: done already", file=sys.stderr)
        return
    tdir = unpack(a.src, a.out)
    rng = random.Random(SEED)

    n_train = n_held = c_train = c_held = 0
    with open(os.path.join(a.out, "train_docs.jsonl"), "w", encoding="utf-8") as ft, \
            open(os.path.join(a.out, "heldout_docs.jsonl"), "w", encoding="utf-8") as fh:
        for name in sorted(os.listdir(tdir)):
            if not name.endswith(".txt"):
                continue
            for doc in documents(os.path.join(tdir, name), a.doc_chars):
                if rng.random() < HELDOUT_SHARE:
                    fh.write(json.dumps(doc, ensure_ascii=False) + "\n")
                    n_held += 1
                    c_held += len(doc)
                else:
                    ft.write(json.dumps(doc, ensure_ascii=False) + "\n")
                    n_train += 1
                    c_train += len(doc)
    print(f"documents: train {n_train} ({c_train} chars), held out {n_held} ({c_held} chars)")

    write_pairs(tdir, a.out, a.max_answer_chars)
    open(done, "w").close()


if __name__ == "__main__":
    main()
