#!/usr/bin/python3
"""The hand-written training conversations: every file passes the checker, and the checker
catches the faults it exists for (a fault it misses would slip into training unseen)."""
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODEL = os.path.join(ROOT, "tools", "model")
sys.path.insert(0, MODEL)
import check_conversations as cc  # noqa: E402
import encode  # noqa: E402


def line(turns, system=None):
    return json.dumps({"system": system, "turns": turns}, ensure_ascii=False)


class FilesTest(unittest.TestCase):
    def test_every_file_passes(self):
        paths = [cc.DEFAULT_DIR] + [os.path.join(MODEL, n) for n in
                                     ("eval_paraphrases.jsonl", "train_paraphrases.jsonl")]
        self.assertEqual(cc.check([p for p in paths if os.path.exists(p)]), 0)

    def test_held_out_split_is_stable(self):
        # Adding a file must not move a conversation between training and held out.
        train, held = encode.load_conversations(cc.DEFAULT_DIR, encode.SEED + 2, 0.06)
        self.assertGreater(len(held), 0)
        with tempfile.TemporaryDirectory() as d:
            for name in os.listdir(cc.DEFAULT_DIR):
                os.symlink(os.path.join(cc.DEFAULT_DIR, name), os.path.join(d, name))
            with open(os.path.join(d, "aaa_new.jsonl"), "w", encoding="utf-8") as f:
                f.write(line([["Сколько будет три плюс четыре?", "Семь."]]) + "\n")
            train2, held2 = encode.load_conversations(d, encode.SEED + 2, 0.06)
        self.assertTrue(set(map(repr, held)) <= set(map(repr, held2)))
        self.assertTrue(set(map(repr, train)) <= set(map(repr, train2)))


class CheckerTest(unittest.TestCase):
    def faults(self, text):
        return cc.check_line(text, {cc.normalise("Как дела?")})[0]

    def test_faults_found(self):
        cases = [
            ("not JSON", "{"),
            ("keys", json.dumps({"turns": [["а", "б."]]})),
            ("turn 1", line([["Привет"]])),
            ("mixed Latin", line([["Привeт", "Привет!"]])),  # Latin e
            ("line break", line([["Привет", "Привет!\nКак вы?"]])),
            ("not in Russian", line([["Hi", "Hello, I am a small assistant."]])),
            ("does not end", line([["Привет", "Привет, чем помочь"]])),
            ("unbalanced «»", line([["Что такое «ёлка?", "Дерево."]])),
            ("evaluation", line([["как  дела?", "Хорошо, спасибо!"]])),
            ("double blank", line([["Привет", "Привет!  Рад вас видеть."]])),
        ]
        for want, text in cases:
            with self.subTest(want):
                self.assertTrue(any(want in f for f in self.faults(text)), self.faults(text))

    def test_clean_lines_pass(self):
        for text in [
            line([["Как удалить файл?", "Командой rm: rm notes.txt."]]),
            line([["Команда перезагрузки?", "sudo reboot"]], "Отвечай коротко."),
            line([["Как дела", "Хорошо, спасибо! А у вас?"]]),  # not the evaluation's «Как дела?»
            line([["Hi", "Привет! Я лучше всего говорю по-русски."]], ""),
        ]:
            with self.subTest(text):
                self.assertEqual(self.faults(text), [])

    def test_repeated_question_in_a_file_found(self):
        # The same single question twice in a file under the same system prompt is a fault;
        # under another system prompt, or opening a longer conversation, it is not.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(line([["Сколько лап у кошки?", "Четыре."]]) + "\n")
                f.write(line([["Сколько лап у кошки?", "Четыре."]], "Отвечай коротко.") + "\n")
                f.write(line([["Сколько лап у кошки?", "Четыре."], ["А у паука?", "Восемь."]]) +
                        "\n")
            self.assertEqual(cc.check([d]), 0)
            with open(path, "a", encoding="utf-8") as f:
                f.write(line([["Сколько лап у кошки?", "У кошки четыре лапы."]]) + "\n")
            self.assertEqual(cc.check([d]), 1)

    def test_repeats_found_across_files(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("a.jsonl", "b.jsonl"):
                with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                    f.write(line([["Сколько лап у кошки?", "Четыре."]]) + "\n")
            self.assertEqual(cc.check([d]), 1)


if __name__ == "__main__":
    unittest.main()
