#!/usr/bin/python3
"""End-to-end test of the key/value cache kept across turns: long seeded sessions run through the
chat, through `quelmar-probe chat` (the same chat on the same fixture) and through
`quelmar-probe chat --no-reuse` (every turn from an empty cache); the three transcripts must be
the same bytes once the times are masked.

  cache_reuse_test.py --chat PATH --probe PATH [--chat PATH --probe PATH ...] [unittest arguments]

Each --chat pairs with the --probe that follows it, both built with one fixture model.
"""
import argparse
import random
import re
import subprocess
import sys
import unittest

PAIRS = []

LOAD_LINE = re.compile(r"^Веса загружены за [^\n]+\n", re.M)
STATS = re.compile(r"^\[(\d+) токенов за [^,\n]+, \d+\.\d tok/s\]$", re.M)
WORDS = ["привет", "как", "дела", "мир", "hello", "кот", "дом", "да", "нет", "ок", "?", "!",
         "расскажи", "сказку", "ещё", "Ёлка", "x", "42"]


def run(cmd, stdin):
    p = subprocess.run(cmd, input=stdin.encode(), capture_output=True, timeout=600)
    return p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode(), p.returncode


def masked(out):
    return STATS.sub(r"[\1 токенов за T]", LOAD_LINE.sub("Веса загружены за T\n", out))


def script(seed, turns):
    """A session of mostly short messages with resets, system prompts, settings changes and the
    occasional long message, deterministic for its seed."""
    rnd = random.Random(seed)
    lines = []
    for _ in range(turns):
        r = rnd.random()
        if r < 0.06:
            lines.append(rnd.choice(["/reset", "/r"]))
        elif r < 0.11:
            lines.append("/sys " + " ".join(rnd.choices(WORDS, k=rnd.randint(0, 6))))
        elif r < 0.13:
            lines.append("/sys")  # an empty system prompt: no system block at all
        elif r < 0.22:
            lines.append("/mt %d" % rnd.choice([1, 4, 16, 40, 92, 93, 128]))
        elif r < 0.30:
            lines.append(rnd.choice(["/t 1.5", "/t 0.3", "/k 0", "/k 5", "/p 0.5", "/p 1",
                                     "/rp 1.4", "/ps creative", "/ps precise", "/ps balanced"]))
        elif r < 0.35:
            # Longer than the prompt budget on its own: the window slides within one turn.
            lines.append(" ".join(rnd.choices(WORDS, k=rnd.randint(40, 80))))
        else:
            lines.append(" ".join(rnd.choices(WORDS, k=rnd.randint(1, 4))))
    return "\n".join(lines) + "\n"


class ReuseTest(unittest.TestCase):
    def test_transcripts_equal_with_and_without_reuse(self):
        for chat, probe in PAIRS:
            for seed in (1, 2, 3, 4):
                with self.subTest(chat=chat, seed=seed):
                    lines = script(seed, 70)
                    args = ["-seed", str(seed)]
                    runs = [run([chat, *args], lines), run([probe, "chat", *args], lines),
                            run([probe, "chat", "--no-reuse", *args], lines)]
                    for out, err, code in runs:
                        self.assertEqual((err, code), ("", 0))
                    reference = masked(runs[2][0])
                    self.assertEqual(masked(runs[0][0]), reference)
                    self.assertEqual(masked(runs[1][0]), reference)
                    # The session did produce replies, of various lengths.
                    counts = [int(c) for c in STATS.findall(runs[2][0])]
                    self.assertGreater(len(counts), 30)
                    self.assertGreater(len(set(counts)), 3)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--chat", action="append", required=True)
    parser.add_argument("--probe", action="append", required=True)
    known, rest = parser.parse_known_args()
    if len(known.chat) != len(known.probe):
        parser.error("every --chat needs its --probe")
    PAIRS.extend(zip(known.chat, known.probe))
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
