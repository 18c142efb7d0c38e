#!/usr/bin/python3
"""Checks the hand-written conversations (tools/model/conversations/*.jsonl) for the faults that
slip into written data: broken lines, empty or multi-line turns, Latin letters inside Russian
words (a Latin «о» in «слово» looks right and tokenizes wrong), replies in the wrong language,
over-long replies, repeated conversations, unbalanced quotes and brackets, and the evaluation
questions themselves (they must stay unseen).

    check_conversations.py [FILE_OR_FOLDER ...]     default: the conversations folder

Prints one line per fault and exits 1 if there is any; with --stats, a summary per file.
"""
import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "conversations")
EVAL_PATH = os.path.join(HERE, "eval_questions.txt")

# Longest reply in characters: a story of about 200 words.
MAX_REPLY_CHARS = 1500
MAX_USER_CHARS = 600
MAX_TURNS = 5

CYR = re.compile(r"[А-Яа-яЁё]")
LAT = re.compile(r"[A-Za-z]")
# A word mixing scripts: Cyrillic and Latin letters in one run of letters.
WORD = re.compile(r"[A-Za-zА-Яа-яЁё]+")
# A reply without Cyrillic letters is a command, unless it has English words like these.
ENGLISH = {"the", "is", "are", "you", "i", "am", "a", "an", "to", "of", "and", "in", "it", "can",
           "my", "your", "hello", "what", "this"}
PAIRS = [("«", "»"), ("(", ")"), ("[", "]")]


def normalise(q):
    """A question as the eval list is compared: lower case, blanks collapsed. Punctuation counts,
    so «Привет» may be trained while the evaluation asks «Привет!»."""
    return " ".join(q.lower().replace("ё", "е").split())


def load_eval():
    with open(EVAL_PATH, encoding="utf-8") as f:
        return {normalise(line) for line in f if line.strip()}


def text_faults(text, role):
    out = []
    if text != text.strip():
        out.append(f"{role}: blanks at the ends")
    if "\n" in text or "\r" in text or "\t" in text:
        out.append(f"{role}: line break or tab inside")
    if "  " in text:
        out.append(f"{role}: double blank")
    for w in WORD.findall(text):
        if CYR.search(w) and LAT.search(w):
            out.append(f"{role}: mixed Latin and Cyrillic letters in «{w}»")
    for a, b in PAIRS:
        if text.count(a) != text.count(b):
            out.append(f"{role}: unbalanced {a}{b}")
    if text.count('"') % 2:
        out.append(f"{role}: odd number of straight quotes")
    return out


def check_line(line, eval_qs):
    """(faults, record or None) of one line."""
    try:
        rec = json.loads(line)
    except json.JSONDecodeError as e:
        return [f"not JSON: {e}"], None
    if not isinstance(rec, dict) or set(rec) != {"system", "turns"}:
        return ["keys must be exactly system and turns"], None
    faults = []
    system, turns = rec["system"], rec["turns"]
    if system is not None and not isinstance(system, str):
        faults.append("system must be null or a string")
    elif system:
        faults += text_faults(system, "system")
    if not isinstance(turns, list) or not 1 <= len(turns) <= MAX_TURNS:
        return faults + [f"turns must be a list of 1 to {MAX_TURNS} exchanges"], None
    for k, t in enumerate(turns, 1):
        if (not isinstance(t, list) or len(t) != 2
                or not all(isinstance(s, str) and s.strip() for s in t)):
            return faults + [f"turn {k}: must be [user, assistant], both non-empty"], None
        user, asst = t
        faults += text_faults(user, f"turn {k} user")
        faults += text_faults(asst, f"turn {k} reply")
        if len(user) > MAX_USER_CHARS:
            faults.append(f"turn {k} user: {len(user)} characters (at most {MAX_USER_CHARS})")
        if len(asst) > MAX_REPLY_CHARS:
            faults.append(f"turn {k} reply: {len(asst)} characters (at most {MAX_REPLY_CHARS})")
        if not CYR.search(asst) and ENGLISH & {w.lower() for w in WORD.findall(asst)}:
            faults.append(f"turn {k} reply: not in Russian")
        if asst[-1] not in ".!?…»)" and CYR.search(asst):
            faults.append(f"turn {k} reply: does not end a sentence")
    if normalise(turns[0][0]) in eval_qs:
        faults.append("first question is one of the evaluation questions")
    return faults, rec


def iter_files(paths):
    for p in paths:
        if os.path.isdir(p):
            for name in sorted(os.listdir(p)):
                if name.endswith(".jsonl"):
                    yield os.path.join(p, name)
        else:
            yield p


def check(paths, stats=False):
    eval_qs = load_eval()
    seen = {}
    n_faults = 0
    for path in iter_files(paths):
        n = turns = words = 0
        questions = {}
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                where = f"{os.path.basename(path)}:{lineno}"
                if not line.strip():
                    print(f"{where}: empty line")
                    n_faults += 1
                    continue
                faults, rec = check_line(line, eval_qs)
                if rec is not None:
                    key = json.dumps([rec["system"], rec["turns"]], ensure_ascii=False)
                    if key in seen:
                        faults.append(f"same conversation as {seen[key]}")
                    else:
                        seen[key] = where
                    # One question, two different single answers under the same system prompt:
                    # the file teaches no one answer to it. (Other turns or another system
                    # prompt make it another conversation.)
                    if len(rec["turns"]) == 1:
                        q = json.dumps([rec["system"], rec["turns"][0][0]], ensure_ascii=False)
                        if q in questions:
                            faults.append(f"same question as line {questions[q]}")
                        else:
                            questions[q] = lineno
                    n += 1
                    turns += len(rec["turns"])
                    words += sum(len(a.split()) for _, a in rec["turns"])
                for fault in faults:
                    print(f"{where}: {fault}")
                n_faults += len(faults)
        if stats:
            print(f"{os.path.basename(path)}: {n} conversations, {turns} exchanges, "
                  f"{words} reply words", file=sys.stderr)
    return n_faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs="*", default=[DEFAULT_DIR])
    ap.add_argument("--stats", action="store_true")
    a = ap.parse_args()
    n = check(a.paths, a.stats)
    if n:
        print(f"{n} faults", file=sys.stderr)
    sys.exit(1 if n else 0)


if __name__ == "__main__":
    main()
