#!/usr/bin/python3
"""End-to-end tests of the chat executables built with the fixture models.

  chat_e2e.py --tiny PATH --noeot PATH --mismatch PATH --empty-weights PATH
              --missing-tensor PATH --tiny-bias PATH --eot-first PATH --eot-never PATH
              [unittest arguments]

Each test pipes lines into a fresh process and compares its whole standard output, standard
error and exit status. The fixtures have random weights, so replies are compared by structure
and by repeatability, never by content.
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import unittest

EXE = {}

BANNER = "=== Quelmar chat (один самодостаточный исполняемый файл) ===\n"
TINY_SUMMARY = "Модель: 2 слоёв, 4 голов, n_embd=32, ctx=128, vocab=514\n"
LOAD_LINE = re.compile(r"Веса загружены за (0s|[1-9]\d*ms|\d+(\.\d{1,3})?s|\d+m[\d.]+s)\n")
DEFAULT_SHOW = ("  system: \"Ты вежливый и полезный ассистент. Отвечай по-русски.\"\n"
                "  temperature=0.70  top_k=40  top_p=0.90  rep=1.15  max_tokens=300\n")
GREETING = "\n/help для списка команд\n" + DEFAULT_SHOW + "\n"
HELP = ("Команды (в скобках -- однобуквенные алиасы):\n"
        "  /help          /h         эта справка\n"
        "  /show          /s         показать текущие параметры\n"
        "  /reset         /r         сбросить историю диалога\n"
        "  /system  <т>   /sys <т>   сменить system-промпт + reset\n"
        "  /temp    <f>   /t   <f>   temperature (>0)\n"
        "  /top_p   <f>   /p   <f>   nucleus sampling (0..1]\n"
        "  /top_k   <i>   /k   <i>   top-k (0 = выкл)\n"
        "  /rep     <f>   /rp  <f>   repetition_penalty (>=1.0)\n"
        "  /max_tokens<i> /mt  <i>   лимит длины ответа\n"
        "  /preset  <n>   /ps  <n>   creative | balanced | precise\n"
        "  /quit          /q         выход\n")
PROMPT = "you> "
STATS = re.compile(r"\n\[(\d+) токенов за (0s|[1-9]\d*ms|\d+(?:\.\d{1,3})?s|\d+m[\d.]+s), "
                   r"(\d+\.\d) tok/s\]\n\n$")
LINE_LIMIT = 1048575  # bytes before the line feed


def usage(exe):
    return ("Использование: " + exe + " [флаги]\n"
            "  -seed int\n"
            "        seed (0 = по времени)\n"
            "  -threads int\n"
            "        число параллельных воркеров для матричных произведений "
            "(0 = по одному на логический процессор)\n")


def run(name, stdin=b"", args=()):
    exe = EXE[name]
    if isinstance(stdin, str):
        stdin = stdin.encode("utf-8")
    p = subprocess.run([exe, *args], input=stdin, capture_output=True, timeout=600)
    return p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode("utf-8",
                                                                        "surrogateescape"), \
        p.returncode


def split_header(test, out):
    """Checks the three start-up lines and the greeting; returns what follows them."""
    test.assertTrue(out.startswith(BANNER + TINY_SUMMARY), out[:300])
    rest = out[len(BANNER + TINY_SUMMARY):]
    m = LOAD_LINE.match(rest)
    test.assertIsNotNone(m, rest[:200])
    rest = rest[m.end():]
    test.assertTrue(rest.startswith(GREETING), rest[:300])
    return rest[len(GREETING):]


def session(test, lines, args=(), name="tiny"):
    """Runs the tiny chat with the input; returns stdout after the greeting."""
    out, err, rc = run(name, lines, args)
    test.assertEqual(err, "")
    test.assertEqual(rc, 0)
    return split_header(test, out)


def without_timing(body):
    return re.sub(r" за [^,\n]+, \d+\.\d tok/s\]", " за T, S tok/s]", body)


def parse_replies(test, body):
    """Splits a session body at the prompts; returns [(reply text, count, time, speed)] for every
    answered line, checking the layout of each."""
    replies = []
    for chunk in body.split(PROMPT):
        if not chunk.startswith("bot> "):
            continue
        m = STATS.search(chunk)
        test.assertIsNotNone(m, repr(chunk[-200:]))
        replies.append((chunk[len("bot> "):m.start()], int(m.group(1)), m.group(2), m.group(3)))
    return replies


class StartupTest(unittest.TestCase):
    def test_end_of_input_right_away(self):
        out, err, rc = run("tiny")
        self.assertEqual((err, rc), ("", 0))
        self.assertEqual(split_header(self, out), PROMPT + "\n")

    def test_help_flags(self):
        for flag in ("-h", "-help", "--help", "--h", "-h=1"):
            with self.subTest(flag=flag):
                self.assertEqual(run("tiny", "/show\n", [flag]), ("", usage(EXE["tiny"]), 0))

    def test_flag_errors(self):
        cases = [
            (["-x"], "флаг не определён: -x\n"),
            (["--verbose=1"], "флаг не определён: -verbose\n"),
            (["-seed"], "флагу нужно значение: -seed\n"),
            (["-seed", "abc"], "неверное значение для флага -seed: \"abc\": не целое число\n"),
            (["--threads=1.5"],
             "неверное значение для флага -threads: \"1.5\": не целое число\n"),
            (["-seed="], "неверное значение для флага -seed: \"\": не целое число\n"),
            (["-threads", "99999999999999999999"],
             "неверное значение для флага -threads: \"99999999999999999999\": "
             "число вне диапазона\n"),
            (["---seed=1"], "неверный синтаксис флага: ---seed=1\n"),
            (["-=1"], "неверный синтаксис флага: -=1\n"),
            (["-seed", "1", "-threads", "x"],
             "неверное значение для флага -threads: \"x\": не целое число\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run("tiny", "/show\n", args), ("", message + usage(EXE["tiny"]),
                                                               2))

    def test_flags_accepted(self):
        for args in (["-threads", "1"], ["--threads=0"], ["-threads=-3", "--seed", "-5"],
                     ["-seed=42", "rest", "-x"], ["--", "-x"], ["-", "-x"],
                     ["-seed", "9223372036854775807"]):
            with self.subTest(args=args):
                self.assertEqual(session(self, "/quit\n", args), PROMPT)

    def test_missing_endoftext(self):
        self.assertEqual(run("noeot", "/show\n"),
                         (BANNER + TINY_SUMMARY, "В config нет special_tokens.endoftext\n", 1))

    def test_tokenizer_mismatch(self):
        self.assertEqual(run("mismatch", "/show\n"),
                         (BANNER + TINY_SUMMARY,
                          "Ошибка токенайзера: спецтокен \"endoftext\": vocab=5, config=7 -- "
                          "не совпадают\n", 1))

    def test_empty_weights(self):
        out, err, rc = run("empty_weights", "/show\n")
        self.assertEqual((out, rc), (BANNER + TINY_SUMMARY, 1))
        self.assertRegex(err, r"\AОшибка модели: [^\n]*weights\.bin[^\n]*\n\Z")

    def test_missing_tensor(self):
        out, err, rc = run("missing_tensor", "/show\n")
        self.assertEqual((out, rc), (BANNER + TINY_SUMMARY, 2))
        self.assertEqual(err, "вес transformer.h.0.mlp.c_fc.weight не найден в config.json\n")


class CommandTest(unittest.TestCase):
    def test_every_command(self):
        lines = [
            "/help", "/h", "/show", "/s ignored",
            "/t", "/temp 0", "/temp -1", "/temp 0.00001", "/temp abc", "/temp 1e39",
            "/temp     0.5   ",
            "/p 1", "/top_p 1.01", "/top_p 0", "/p",
            "/k 0", "/top_k -1", "/top_k 2.5", "/k 7",
            "/rep 1", "/rp 0.99", "/rp 1.3",
            "/max_tokens 128", "/mt 129", "/mt 0", "/mt 99999999999999999999", "/mt",
            "/show",
            "/preset", "/preset Creative", "/ps creative", "/s",
            "/preset precise", "/show",
            "/system", "/s",
            "/sys   Будь краток.  ", "/show",
            "/reset", "/r",
            "/TEMP 1", "/", "/temp\t0.5", "/unknown arg",
            "/q now", "/show",
        ]
        body = session(self, "\n".join(lines) + "\n")
        expected = [
            HELP, HELP, DEFAULT_SHOW, DEFAULT_SHOW,
            "! нужен аргумент: /temp <value>\n",
            "! temperature должен быть > 0\n",
            "! temperature должен быть > 0\n",
            "(temperature = 1e-05)\n",
            "! \"abc\": не число\n",
            "! \"1e39\": число вне диапазона\n",
            "(temperature = 0.5)\n",
            "(top_p = 1)\n",
            "! top_p в (0..1]\n",
            "! top_p в (0..1]\n",
            "! нужен аргумент: /top_p <value>\n",
            "(top_k = 0)\n",
            "! top_k >= 0\n",
            "! \"2.5\": не целое число\n",
            "(top_k = 7)\n",
            "(repetition_penalty = 1)\n",
            "! repetition_penalty >= 1.0\n",
            "(repetition_penalty = 1.3)\n",
            "(max_tokens = 128)\n",
            "! max_tokens в [1..128]\n",
            "! max_tokens в [1..128]\n",
            "! \"99999999999999999999\": число вне диапазона\n",
            "! нужен аргумент: /max_tokens <value>\n",
            "  system: \"Ты вежливый и полезный ассистент. Отвечай по-русски.\"\n"
            "  temperature=0.50  top_k=7  top_p=1.00  rep=1.30  max_tokens=128\n",
            "! пресет \"\" не найден; доступны: creative, balanced, precise\n",
            "! пресет \"Creative\" не найден; доступны: creative, balanced, precise\n",
            "(пресет \"creative\" применён)\n",
            "  system: \"Ты вежливый и полезный ассистент. Отвечай по-русски.\"\n"
            "  temperature=1.00  top_k=80  top_p=0.95  rep=1.10  max_tokens=128\n",
            "(пресет \"precise\" применён)\n",
            "  system: \"Ты вежливый и полезный ассистент. Отвечай по-русски.\"\n"
            "  temperature=0.35  top_k=20  top_p=0.85  rep=1.25  max_tokens=128\n",
            "(новый system: \"\", история сброшена)\n",
            "  system: \"\"\n"
            "  temperature=0.35  top_k=20  top_p=0.85  rep=1.25  max_tokens=128\n",
            "(новый system: \"Будь краток.\", история сброшена)\n",
            "  system: \"Будь краток.\"\n"
            "  temperature=0.35  top_k=20  top_p=0.85  rep=1.25  max_tokens=128\n",
            "(история сброшена)\n",
            "(история сброшена)\n",
            "! неизвестная команда \"/TEMP\". /help для списка\n",
            "! неизвестная команда \"/\". /help для списка\n",
            "! неизвестная команда \"/temp\\t0.5\". /help для списка\n",
            "! неизвестная команда \"/unknown\". /help для списка\n",
        ]
        # /quit ends at once: no empty line, and the /show after it never runs.
        self.assertEqual(body, "".join(PROMPT + e for e in expected) + PROMPT)

    def test_exit_and_quit_forms(self):
        for line in ("/quit", "/q", "/exit", "/exit now", "  /quit  "):
            with self.subTest(line=line):
                self.assertEqual(session(self, line + "\n/show\n"), PROMPT)

    def test_quoting_in_messages(self):
        body = session(self, "/system \"a\\b\" \u00a0\x01\n/ps \u00a0x\u00a0y\n")
        self.assertEqual(body, PROMPT + "(новый system: \"\\\"a\\\\b\\\" \\u00a0\\x01\", "
                         "история сброшена)\n" + PROMPT +
                         "! пресет \"x\\u00a0y\" не найден; доступны: creative, balanced, "
                         "precise\n" + PROMPT + "\n")


class InputTest(unittest.TestCase):
    def test_blank_lines_and_trimming(self):
        body = session(self, "\n   \n\t\t\n \u00a0\u0085\u3000 /s \u2003\n\v\f\r\n")
        self.assertEqual(body, PROMPT * 3 + PROMPT + DEFAULT_SHOW + PROMPT * 2 + "\n")

    def test_crlf_and_last_line_without_line_feed(self):
        body = session(self, "/t 0.25\r\n/sys x\r\r\n/s")
        self.assertEqual(body, PROMPT + "(temperature = 0.25)\n" + PROMPT +
                         "(новый system: \"x\", история сброшена)\n" +
                         PROMPT + "  system: \"x\"\n"
                         "  temperature=0.25  top_k=40  top_p=0.90  rep=1.15  max_tokens=300\n" +
                         PROMPT + "\n")

    def test_longest_line_is_accepted(self):
        text = "я" * ((LINE_LIMIT - len("/system ")) // 2) + "a"
        line = "/system " + text
        self.assertEqual(len(line.encode()), LINE_LIMIT)
        body = session(self, line + "\n/show\n")
        self.assertEqual(body, PROMPT + "(новый system: \"" + text + "\", история сброшена)\n" +
                         PROMPT + "  system: \"" + text + "\"\n"
                         "  temperature=0.70  top_k=40  top_p=0.90  rep=1.15  max_tokens=300\n" +
                         PROMPT + "\n")

    def test_blank_line_at_the_limit_is_skipped(self):
        body = session(self, b" " * LINE_LIMIT + b"\n/s\n")
        self.assertEqual(body, PROMPT + PROMPT + DEFAULT_SHOW + PROMPT + "\n")

    def test_over_long_line_ends_like_end_of_input(self):
        for extra in (1, 1000):
            with self.subTest(extra=extra):
                body = session(self, "/s\n" + "/" * (LINE_LIMIT + extra) + "\n/s\n")
                self.assertEqual(body, PROMPT + DEFAULT_SHOW + PROMPT + "\n")


def read_until(fd, data, marker, count):
    """Reads from fd until data holds marker count times; fails after 60 s without progress."""
    while data.count(marker) < count:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            raise AssertionError("no output after " + repr(data[-200:]))
        chunk = os.read(fd, 65536)
        if not chunk:
            raise AssertionError("output ended after " + repr(data[-200:]))
        data += chunk
    return data


class InteractiveTest(unittest.TestCase):
    def test_prompts_and_replies_arrive_before_more_input(self):
        # The next line is written only after the prompt has arrived, so anything held back in
        # an output buffer would stall this test.
        p = subprocess.Popen([EXE["tiny"], "-seed", "5"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            fd = p.stdout.fileno()
            prompt = PROMPT.encode()
            data = read_until(fd, b"", prompt, 1)
            self.assertTrue(data.decode().endswith(GREETING + PROMPT))
            for i, line in enumerate(["/s", "/mt 3", "привет"], start=2):
                p.stdin.write((line + "\n").encode())
                p.stdin.flush()
                data = read_until(fd, data, prompt, i)
            self.assertRegex(data.decode("utf-8", "replace"),
                             r"(?s)you> bot> .*\n\[\d+ токенов за [^\n]+ tok/s\]\n\nyou> \Z")
            p.stdin.write(b"/q\n")
            p.stdin.close()
            self.assertEqual(p.wait(timeout=60), 0)
            self.assertEqual(p.stdout.read(), b"")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()


class OutputFaultTest(unittest.TestCase):
    """Standard output that cannot be written ends the chat with status 1 and one line on
    standard error, or through SIGPIPE where a reader has gone, as Unix tools end."""

    def run_into(self, stdout, preexec_fn=None):
        p = subprocess.run([EXE["tiny"]], input=b"/s\n", stdout=stdout, stderr=subprocess.PIPE,
                           timeout=600, preexec_fn=preexec_fn)
        return p.stderr.decode("utf-8", "surrogateescape"), p.returncode

    def closed_pipe(self):
        r, w = os.pipe()
        os.close(r)
        self.addCleanup(os.close, w)
        return w

    def test_faults(self):
        ignore_sigpipe = lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        cases = [
            ("full device", lambda: open("/dev/full", "wb"), None,
             "Ошибка записи в стандартный вывод: на устройстве нет места\n", 1),
            ("closed pipe", self.closed_pipe, None, "", -signal.SIGPIPE),
            ("closed pipe, SIGPIPE ignored", self.closed_pipe, ignore_sigpipe,
             "Ошибка записи в стандартный вывод: канал закрыт с другого конца\n", 1),
        ]
        for name, make, preexec_fn, err, rc in cases:
            with self.subTest(name):
                target = make()
                try:
                    self.assertEqual(self.run_into(target, preexec_fn), (err, rc))
                finally:
                    if hasattr(target, "close"):
                        target.close()


class ReplyTest(unittest.TestCase):
    def test_reply_layout_and_history(self):
        body = session(self, "/mt 6\nпривет\n  Как дела?  \n/r\n", ["-seed", "7"])
        self.assertTrue(body.startswith(PROMPT + "(max_tokens = 6)\n" + PROMPT + "bot> "), body)
        self.assertTrue(body.endswith(PROMPT + "(история сброшена)\n" + PROMPT + "\n"), body)
        replies = parse_replies(self, body)
        self.assertEqual(len(replies), 2)
        for text, count, _, speed in replies:
            self.assertLessEqual(count, 6)
            if count == 0:
                self.assertEqual((text, speed), ("", "0.0"))

    def test_same_seed_same_session(self):
        lines = "/mt 12\n/t 1.5\nпривет\nкак дела\n/ps creative\nмир\n"
        first = session(self, lines, ["-seed", "12345"])
        second = session(self, lines, ["--seed=12345"])
        a, b = parse_replies(self, first), parse_replies(self, second)
        self.assertEqual(len(a), 3)
        self.assertEqual([(t, n) for t, n, _, _ in a], [(t, n) for t, n, _, _ in b])
        self.assertEqual(without_timing(first), without_timing(second))
        # Different seeds draw differently; 36 tokens at temperature 1.5 will not all agree.
        other = parse_replies(self, session(self, lines, ["-seed", "54321"]))
        self.assertNotEqual([t for t, _, _, _ in a], [t for t, _, _, _ in other])

    def test_seed_zero_is_no_seed(self):
        lines = "/mt 16\n/t 2\nпривет\n"
        runs = [parse_replies(self, session(self, lines, args))
                for args in (["-seed", "0"], ["-seed=0"], [])]
        for replies in runs:
            self.assertEqual(len(replies), 1)
            self.assertLessEqual(replies[0][1], 16)
        self.assertGreater(len({r[0][0] for r in runs}), 1)

    def test_default_limit_beyond_context_ends_at_context(self):
        # max_tokens 300 > ctx 128: a prompt longer than 64 ids keeps its last 64, and the reply
        # stops where the next position would leave the context, after at most 65 tokens.
        lines = "/sys " + "привет мир " * 40 + "\n/t 3\n/k 0\nпривет\n"
        counts = []
        for args in (["-seed", "3"], ["-seed", "4", "-threads", "1"]):
            with self.subTest(args=args):
                replies = parse_replies(self, session(self, lines, args))
                self.assertEqual(len(replies), 1)
                self.assertLessEqual(replies[0][1], 65)
                counts.append(replies[0][1])
        # At temperature 3 the end-of-text id rarely comes, so the context end is reached.
        self.assertIn(65, counts)

    def test_bias_model_answers(self):
        body = session(self, "/mt 4\nпривет\n", ["-seed", "1"], name="tiny_bias")
        replies = parse_replies(self, body)
        self.assertEqual(len(replies), 1)
        self.assertLessEqual(replies[0][1], 4)


class PinnedEndOfTextTest(unittest.TestCase):
    """Models whose end-of-text logit is pinned: replies of exactly known length."""

    def test_first_token_end_of_text_gives_empty_reply(self):
        body = session(self, "привет\nещё раз\n", ["-seed", "1"], name="eot_first")
        chunks = body.split(PROMPT)
        self.assertEqual(chunks[0], "")
        for chunk in chunks[1:3]:
            self.assertRegex(chunk, r"\Abot> \n\[0 токенов за [^,\n]+, 0\.0 tok/s\]\n\n\Z")
        self.assertEqual(chunks[3:], ["\n"])

    def test_reply_is_cut_at_max_tokens(self):
        for n in (1, 2, 7):
            with self.subTest(max_tokens=n):
                body = session(self, "/mt %d\nпривет\n" % n, ["-seed", "2"], name="eot_never")
                replies = parse_replies(self, body)
                self.assertEqual([r[1] for r in replies], [n])

    def test_reply_ends_at_the_context_end(self):
        # ctx 128 and max_tokens 300: the prompt (longer than 64 ids here) keeps its last 64, the
        # reply is fed at positions 64 .. 127 and the token drawn after position 127 ends it.
        lines = "/sys " + "привет мир " * 40 + "\nпривет\n/mt 92\nпривет\n/mt 93\nпривет\n"
        replies = parse_replies(self, session(self, lines, ["-seed", "3"], name="eot_never"))
        # /mt 92 leaves a budget of 32 ids: 32 + 92 positions fit; /mt 93 falls back to 64.
        self.assertEqual([r[1] for r in replies], [65, 92, 65])


def main():
    parser = argparse.ArgumentParser(add_help=False)
    for key in ("tiny", "noeot", "mismatch", "empty-weights", "missing-tensor", "tiny-bias",
                "eot-first", "eot-never"):
        parser.add_argument("--" + key, required=True)
    known, rest = parser.parse_known_args()
    for key, value in vars(known).items():
        EXE[key] = value
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
