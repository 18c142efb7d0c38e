#!/usr/bin/python3
"""End-to-end tests of `quelmar-probe encode` and `quelmar-probe decode` on the "tiny" fixture,
whose vocabulary is laid out like the shipped one (0 <pad>, 1 <unk>, 2-5 the chat tokens,
6 + b the byte token of b, 262 the lone meta symbol).

  probe_text_test.py --probe PATH [unittest arguments]
"""
import argparse
import random
import subprocess
import sys
import unittest

PROBE = None
META = 262


def run(args, stdin=b""):
    p = subprocess.run([PROBE, *args], input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def encode(data):
    code, out, err = run(["encode"], data)
    assert code == 0 and err == b"", (code, err)
    assert out.endswith(b"\n") and out.count(b"\n") == 1, out
    return [int(x) for x in out.split()] if out.strip() else []


def decode(ids):
    code, out, err = run(["decode", *map(str, ids)])
    assert code == 0 and err == b"", (code, err)
    return out


class EncodeTest(unittest.TestCase):
    def test_output_format(self):
        # One line, ids separated by single blanks.
        code, out, err = run(["encode"], "Привет <|user|>мир\n".encode())
        self.assertEqual((code, out, err), (0, b"282 262 3 294 16\n", b""))

    def test_cases(self):
        cases = [
            (b"", [META]),
            (b"<|endoftext|>", [META, 5]),
            (b"<|user|><|assistant|>", [META, 3, 4]),
            # Bytes as they are: CR LF is not turned into LF, NUL and 0xFF stay.
            (b"\r\n", [META, 6 + 13, 6 + 10]),
            (b"\x00\xff", [META, 6, 6 + 255]),
            (b"\x1a", [META, 6 + 0x1A]),
        ]
        for data, ids in cases:
            with self.subTest(data=data):
                self.assertEqual(encode(data), ids)

    def test_reads_all_input(self):
        data = ("строка\n" * 20000).encode()  # 280 KB, more than one read
        ids = encode(data)
        self.assertEqual(decode(ids), b" " + data)

    def test_arguments_are_refused(self):
        code, out, _ = run(["encode", "x"])
        self.assertEqual((code, out), (2, b""))


class DecodeTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ([282, 262, 3, 294, 16], " Привет <|user|>мир\n".encode()),
            ([0, 1, -1, 514, 9223372036854775807], b""),
            ([6 + 0xD0], b"\xd0"),  # half a character, written as it is
            ([6 + 13, 6 + 10], b"\r\n"),
            ([], b""),
        ]
        for ids, data in cases:
            with self.subTest(ids=ids):
                self.assertEqual(decode(ids), data)

    def test_bad_id(self):
        for arg in ["x", "1.5", "", "99999999999999999999"]:
            with self.subTest(arg=arg):
                code, out, err = run(["decode", "5", arg])
                self.assertEqual((code, out), (2, b""))
                self.assertIn(b"not a token id", err)

    def test_round_trip_of_random_bytes(self):
        rng = random.Random(7)
        alphabet = [b"a", b" ", b"\n", b"\xd0", b"\xb0", "привет".encode(), "мир".encode(),
                    b"<|user|>", b"\x00", b"\xff", "ß".encode()]
        for _ in range(20):
            data = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 40)))
            with self.subTest(data=data):
                expected = data if data.startswith(b" ") else b" " + data
                self.assertEqual(decode(encode(data)), expected)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args, rest = parser.parse_known_args()
    PROBE = args.probe
    unittest.main(argv=[sys.argv[0], *rest])
