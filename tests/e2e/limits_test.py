#!/usr/bin/python3
"""End-to-end tests of the chat at the limits of its input.

  limits_test.py --tiny PATH --eot-never PATH --eot-first PATH [other chat executables]
                 [unittest arguments]

Line lengths at and beyond the reader's buffer, bytes that are not UTF-8 and NUL bytes, messages
made of special-token texts, conversations longer than the context, reply limits at the context
size, and numbers at and beyond the limits of the settings. The fixtures have random weights:
replies are checked by structure and length, never by content. "eot_never" is a model whose
end-of-text id never survives top-k, so its replies always run to the limit; "eot_first" is
one whose replies always end at once.
"""
import argparse
import re
import subprocess
import sys
import unittest

EXE = {}

PROMPT = "you> "
LINE_LIMIT = 1048575  # bytes before the line feed
DEFAULT_SYSTEM = "Ты вежливый и полезный ассистент. Отвечай по-русски."
GREETING_END = ("  temperature=0.70  top_k=40  top_p=0.90  rep=1.15  max_tokens=300\n\n")
STATS = re.compile(r"\n\[(\d+) токенов за (?:0s|[1-9]\d*ms|\d+(?:\.\d{1,3})?s|\d+m[\d.]+s), "
                   r"\d+\.\d tok/s\]\n\n\Z")


def show(system=DEFAULT_SYSTEM, temp="0.70", top_k=40, top_p="0.90", rep="1.15",
         max_tokens=300):
    return ("  system: \"%s\"\n  temperature=%s  top_k=%s  top_p=%s  rep=%s  max_tokens=%s\n" %
            (system, temp, top_k, top_p, rep, max_tokens))


def session(test, stdin, name="tiny", args=("-seed", "1")):
    """Runs a chat with the input bytes; checks a clean end and returns stdout after the
    greeting, decoded with the bytes that are not UTF-8 kept as surrogates."""
    if isinstance(stdin, str):
        stdin = stdin.encode("utf-8")
    p = subprocess.run([EXE[name], *args], input=stdin, capture_output=True, timeout=900)
    out = p.stdout.decode("utf-8", "surrogateescape")
    test.assertEqual(p.stderr, b"")
    test.assertEqual(p.returncode, 0)
    at = out.find(GREETING_END)
    test.assertNotEqual(at, -1, out[:400])
    return out[at + len(GREETING_END):]


def chunks(body):
    """The output after each prompt, in order."""
    parts = body.split(PROMPT)
    return parts[1:] if parts and parts[0] == "" else parts


def reply_count(test, chunk):
    """The token count of an answered line's output, after checking its layout."""
    test.assertTrue(chunk.startswith("bot> "), repr(chunk[:200]))
    m = STATS.search(chunk)
    test.assertIsNotNone(m, repr(chunk[-200:]))
    return int(m.group(1))


class LineLimitTest(unittest.TestCase):
    def test_longest_message_is_answered(self):
        # A line of exactly the limit, of two-byte letters with one ASCII byte to make it odd.
        message = b"\xd1\x8f" * ((LINE_LIMIT - 1) // 2) + b"!"
        self.assertEqual(len(message), LINE_LIMIT)
        body = session(self, b"/mt 2\n" + message + b"\n/s\n", name="eot_never")
        c = chunks(body)
        self.assertEqual(len(c), 4, body[-300:])
        self.assertEqual(c[0], "(max_tokens = 2)\n")
        self.assertEqual(reply_count(self, c[1]), 2)
        self.assertEqual(c[2], show(max_tokens=2))
        self.assertEqual(c[3], "\n")

    def test_line_ends(self):
        # (input after "/mt 2\n", whether the long line is read). With CR LF the CR counts
        # against the buffer too; a last line without a line feed may have the full length.
        cases = [
            (b"a" * (LINE_LIMIT - 1) + b"\r\n/s\n", True),
            (b"a" * LINE_LIMIT + b"\r\n/s\n", False),
            (b"a" * LINE_LIMIT, True),
            (b"a" * (LINE_LIMIT + 1), False),
            (b"a" * (LINE_LIMIT + 1) + b"\n/s\n", False),
            (b"a" * (3 * LINE_LIMIT) + b"\n/s\n", False),
        ]
        for data, accepted in cases:
            with self.subTest(length=len(data), accepted=accepted):
                body = session(self, b"/mt 2\n" + data, name="eot_never")
                c = chunks(body)
                self.assertEqual(c[0], "(max_tokens = 2)\n")
                if accepted:
                    self.assertEqual(reply_count(self, c[1]), 2)
                    self.assertEqual(c[-1], "\n")
                else:
                    # Ends as end of input does: one empty line after the prompt.
                    self.assertEqual(c[1:], ["\n"])


class ByteTest(unittest.TestCase):
    def test_invalid_utf8_and_nul_in_system(self):
        body = session(self, b"/system a\xff\x00b\xd0\n/s\n/sys \xe2\x96\n/s\n")
        quoted = "a\\xff\\x00b\\xd0"
        self.assertEqual(chunks(body), [
            "(новый system: \"%s\", история сброшена)\n" % quoted,
            show(system=quoted),
            "(новый system: \"\\xe2\\x96\", история сброшена)\n",
            show(system="\\xe2\\x96"),
            "\n",
        ])

    def test_invalid_utf8_and_nul_in_messages(self):
        # Each is a message: a NUL and a lone lead byte are not white space; an incomplete
        # U+00A0 is not either, while a complete one is trimmed away.
        lines = [b"\xff\xfe\x00\xd0\xbf\xd1\x80\x00", b"\x00", b"\xc2", b"\xe3\x80",
                 b"\xc2\xa0", b"\x80\x80\x80 \xf0\x9f\x98"]
        body = session(self, b"/mt 3\n" + b"\n".join(lines) + b"\n/s\n", name="eot_never")
        c = chunks(body)
        self.assertEqual(c[0], "(max_tokens = 3)\n")
        self.assertEqual([reply_count(self, x) for x in c[1:5]], [3, 3, 3, 3])
        self.assertEqual(c[5], "")  # the trimmed line: nothing but the next prompt
        self.assertEqual(reply_count(self, c[6]), 3)
        self.assertEqual(c[7:], [show(max_tokens=3), "\n"])

    def test_only_special_token_texts(self):
        lines = ["<|endoftext|><|user|><|assistant|><|system|>", "<|endoftext|>",
                 "<|assistant|><|assistant|>", "<|user"]
        body = session(self, "/mt 4\n" + "\n".join(lines) + "\n", name="eot_never")
        c = chunks(body)
        self.assertEqual([reply_count(self, x) for x in c[1:5]], [4, 4, 4, 4])
        self.assertEqual(c[5:], ["\n"])


class ContextTest(unittest.TestCase):
    def test_conversation_longer_than_the_context(self):
        # 25 answered turns of some 19 ids each against a context of 128: every prompt after the
        # first few is cut to its last 116 ids, and every reply still reaches its 8 tokens.
        turns = 25
        body = session(self, "/mt 8\n" + "привет мир, как дела?\n" * turns + "/s\n",
                       name="eot_never")
        c = chunks(body)
        self.assertEqual(len(c), turns + 3)
        self.assertEqual([reply_count(self, x) for x in c[1:turns + 1]], [8] * turns)
        self.assertEqual(c[turns + 1:], [show(max_tokens=8), "\n"])

    def test_reply_limit_at_the_context_size(self):
        # /mt 128 leaves no room beside the prompt, so the budget falls back to 64 ids; the
        # reply is fed at positions 64 .. 127 and ends with the token drawn after position 127.
        lines = "/sys " + "привет мир " * 40 + "\n/mt 129\n/mt 128\nпривет\nпривет\n/s\n"
        body = session(self, lines, name="eot_never")
        c = chunks(body)
        self.assertTrue(c[0].startswith("(новый system: "), c[0])
        self.assertEqual(c[1:3], ["! max_tokens в [1..128]\n", "(max_tokens = 128)\n"])
        self.assertEqual([reply_count(self, x) for x in c[3:5]], [65, 65])
        self.assertTrue(c[5].endswith("max_tokens=128\n"), c[5])

    def test_very_many_turns(self):
        # "eot_first" ends every reply at once; /mt 92 gives the smallest prompt budget, 32 ids,
        # so each turn is cheap while the history grows by two turns every time.
        turns = 200
        body = session(self, "/mt 92\n" + "ещё\n" * turns + "/r\n/s\n", name="eot_first")
        c = chunks(body)
        self.assertEqual(len(c), turns + 4)
        self.assertEqual({reply_count(self, x) for x in c[1:turns + 1]}, {0})
        self.assertEqual(c[turns + 1:], ["(история сброшена)\n", show(max_tokens=92), "\n"])


class NumberTest(unittest.TestCase):
    def test_float_settings(self):
        cases = [
            ("/t nan", "(temperature = NaN)"),
            ("/t NaN", "(temperature = NaN)"),
            ("/t -nan", "! \"-nan\": не число"),
            ("/t inf", "(temperature = +Inf)"),
            ("/t +Infinity", "(temperature = +Inf)"),
            ("/t -inf", "! temperature должен быть > 0"),
            ("/t 1e39", "! \"1e39\": число вне диапазона"),
            ("/t -1e39", "! \"-1e39\": число вне диапазона"),
            ("/t 3.4028235e38", "(temperature = 3.4028235e+38)"),
            ("/t 1e-50", "! temperature должен быть > 0"),
            ("/t 1e-45", "(temperature = 1e-45)"),
            ("/t 0x1p-2", "(temperature = 0.25)"),
            ("/t 0X1.8P+1", "(temperature = 3)"),
            ("/t 0x1p128", "! \"0x1p128\": число вне диапазона"),
            ("/t 0x1", "! \"0x1\": не число"),
            ("/t 0x", "! \"0x\": не число"),
            ("/t .5", "(temperature = 0.5)"),
            ("/t +2", "(temperature = 2)"),
            ("/t 1e-3", "(temperature = 0.001)"),
            ("/t 5.", "(temperature = 5)"),
            ("/t 1,5", "! \"1,5\": не число"),
            ("/t 1e", "! \"1e\": не число"),
            ("/p nan", "(top_p = NaN)"),
            ("/p inf", "! top_p в (0..1]"),
            ("/p -inf", "! top_p в (0..1]"),
            ("/p 1e39", "! \"1e39\": число вне диапазона"),
            ("/p 0x1p-1", "(top_p = 0.5)"),
            ("/p 0x1p0", "(top_p = 1)"),
            ("/p 0x1.000002p0", "! top_p в (0..1]"),
            ("/rp nan", "(repetition_penalty = NaN)"),
            ("/rp inf", "(repetition_penalty = +Inf)"),
            ("/rp -inf", "! repetition_penalty >= 1.0"),
            ("/rp 1e39", "! \"1e39\": число вне диапазона"),
            ("/rp 0x1p0", "(repetition_penalty = 1)"),
            ("/rp 0x1.fffffep127", "(repetition_penalty = 3.4028235e+38)"),
        ]
        body = session(self, "\n".join(line for line, _ in cases) + "\n/s\n")
        # Settings after the last accepted values: temperature 5, top_p 1, rep FLT_MAX.
        expected = [answer + "\n" for _, answer in cases]
        expected += [show(temp="5.00", top_p="1.00",
                          rep="340282346638528859811704183484516925440.00"), "\n"]
        self.assertEqual(chunks(body), expected)

    def test_integer_settings(self):
        cases = [
            ("/k 9223372036854775807", "(top_k = 9223372036854775807)"),
            ("/k 9223372036854775808", "! \"9223372036854775808\": число вне диапазона"),
            ("/k -9223372036854775808", "! top_k >= 0"),
            ("/k -9223372036854775809", "! \"-9223372036854775809\": число вне диапазона"),
            ("/k 99999999999999999999999999", "! \"99999999999999999999999999\": число вне "
                                              "диапазона"),
            ("/k 1e3", "! \"1e3\": не целое число"),
            ("/k 0x10", "! \"0x10\": не целое число"),
            ("/k -", "! \"-\": не целое число"),
            ("/k +0", "(top_k = 0)"),
            ("/k 007", "(top_k = 7)"),
            ("/mt 9223372036854775807", "! max_tokens в [1..128]"),
            ("/mt -9223372036854775808", "! max_tokens в [1..128]"),
            ("/mt 9223372036854775808", "! \"9223372036854775808\": число вне диапазона"),
            ("/k 9223372036854775807", "(top_k = 9223372036854775807)"),
        ]
        body = session(self, "\n".join(line for line, _ in cases) + "\n/mt 3\nпривет\n/s\n")
        c = chunks(body)
        self.assertEqual(c[:len(cases)], [answer + "\n" for _, answer in cases])
        # A top-k beyond every vocabulary cuts nothing; the session answers.
        self.assertEqual(c[len(cases)], "(max_tokens = 3)\n")
        self.assertLessEqual(reply_count(self, c[len(cases) + 1]), 3)
        self.assertEqual(c[len(cases) + 2:],
                         [show(top_k=9223372036854775807, max_tokens=3), "\n"])

    def test_nan_and_infinite_settings_keep_answering(self):
        # Values that pass the range checks because a comparison with them is false: the
        # sampler copes with them, and a preset brings the settings back.
        for settings in (["/t nan"], ["/rp inf"], ["/t nan", "/p nan", "/rp nan"],
                         ["/t inf", "/rp inf", "/k 1"], ["/t 1e-45", "/rp 3e38"]):
            with self.subTest(settings=settings):
                lines = settings + ["/mt 6", "привет", "как дела", "/ps balanced", "/s", "мир"]
                body = session(self, "\n".join(lines) + "\n")
                c = chunks(body)
                n = len(settings)
                self.assertEqual(c[n], "(max_tokens = 6)\n")
                for chunk in c[n + 1:n + 3] + [c[n + 5]]:
                    self.assertLessEqual(reply_count(self, chunk), 6)
                self.assertEqual(c[n + 3:n + 5], ["(пресет \"balanced\" применён)\n",
                                                  show(max_tokens=6)])
                self.assertEqual(c[n + 6:], ["\n"])


def main():
    parser = argparse.ArgumentParser(add_help=False)
    for key in ("tiny", "noeot", "mismatch", "empty-weights", "missing-tensor", "tiny-bias",
                "eot-first", "eot-never"):
        parser.add_argument("--" + key)
    known, rest = parser.parse_known_args()
    for key, value in vars(known).items():
        EXE[key.replace("_", "-")] = value
    EXE["eot_never"] = EXE["eot-never"]
    EXE["eot_first"] = EXE["eot-first"]
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
