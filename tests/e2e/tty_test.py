#!/usr/bin/python3
"""The chat at a real terminal, driven through tmux, and Ctrl+C with piped input.

  tty_test.py --tiny PATH --long PATH [unittest arguments]

--long is a chat whose model never ends a reply by itself and allows replies of 4096 tokens, so
that Ctrl+C can be pressed while one streams. Each terminal test runs the chat in a detached
tmux session of a fixed size (its own server) and waits for what it expects by polling the
screen, up to a generous timeout. Without tmux those tests are skipped.
"""
import argparse
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

EXE = {}
TMUX = shutil.which("tmux")
TIMEOUT = 60  # seconds; the machine may be busy
PROMPT = "you> "
HINT = "(нажмите Ctrl+C ещё раз или введите /quit, чтобы выйти)"
STATS = r"\[(\d+) токенов за [^\]\n]+, \d+\.\d tok/s\]"
KEY_NAMES = {"Left", "Right", "Home", "End", "BSpace", "DC", "C-a", "C-k"}
UTF8 = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
UTF8.pop("TMUX", None)


class Terminal:
    """One chat in a detached tmux session of 100 x 40 cells.

    The shell around the chat records the terminal's settings before and after it and its exit
    status. With pipe_output the chat's output goes through cat, so that only its input is a
    terminal."""

    def __init__(self, test, argv, pipe_output=False):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="quelmar-tty-")
        self.socket = os.path.join(self.dir, "tmux")
        chat = " ".join(shlex.quote(a) for a in argv)
        if pipe_output:
            # Ctrl+C goes to the whole pipeline; cat must outlive it as the chat does.
            chat = "set -o pipefail; " + chat + " | (trap '' INT; exec cat)"
        d = shlex.quote(self.dir)
        script = ("stty -a > %s/before; %s; rc=$?; stty -a > %s/after; echo $rc > %s/rc.tmp; "
                  "mv %s/rc.tmp %s/rc; exec sleep 3600" % (d, chat, d, d, d, d))
        self.tmux("new-session", "-d", "-x", "100", "-y", "40", "-s", "chat",
                  "bash", "-c", script)
        test.addCleanup(self.close)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-u", "-f", "/dev/null", "-S", self.socket, *args],
                              env=UTF8, check=True, capture_output=True, timeout=60).stdout

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], env=UTF8, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def screen(self):
        """The whole pane, history included, wrapped lines joined, trailing blanks cut (so the
        prompt at the end of a line shows as "you>")."""
        text = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "chat").decode(
            "utf-8", "replace")
        return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n") + "\n"

    def wait(self, pattern, count=1):
        """Waits until the screen matches the regular expression count times; returns the
        last match."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            screen = self.screen()
            matches = list(re.finditer(pattern, screen, re.S | re.M))
            if len(matches) >= count:
                return matches[count - 1]
            if time.monotonic() > deadline:
                self.test.fail("no %r (x%d) on the screen:\n%s" % (pattern, count, screen))
            time.sleep(0.05)

    def wait_ending(self, text, count=1):
        """Waits until the screen ends with text and holds its first line count times."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            screen = self.screen()
            if screen.count(text.split("\n")[0]) >= count and screen.endswith(text):
                return screen
            if time.monotonic() > deadline:
                self.test.fail("no %r (x%d) at the end of the screen:\n%s" % (text, count, screen))
            time.sleep(0.05)

    def hex(self, *codes):
        """Sends bytes as they are, valid UTF-8 or not: send-keys -H ff d0."""
        self.tmux("send-keys", "-t", "chat", "-H", *codes)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "chat", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "chat", "-l", text)

    def line(self, text):
        self.type(text)
        self.keys("Enter")

    def pid(self):
        """The chat's process id: the one child of the pane's shell."""
        shell = self.tmux("display-message", "-p", "-t", "chat", "#{pane_pid}").decode().strip()
        children = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # pid (comm) state ppid ...; comm may hold blanks and parentheses.
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[1] == shell:
                children.append(int(entry))
        self.test.assertEqual(len(children), 1, children)
        return children[0]

    def status(self):
        """The chat's exit status, once it has ended."""
        path = os.path.join(self.dir, "rc")
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                self.test.fail("the chat did not end:\n" + self.screen())
            time.sleep(0.05)
        with open(path) as f:
            return int(f.read())

    def modes(self):
        """The words of stty -a for the chat's terminal, such as "icanon" or "-isig"."""
        tty = self.tmux("display-message", "-p", "-t", "chat", "#{pane_tty}").decode().strip()
        with open(tty) as f:
            out = subprocess.run(["stty", "-a"], stdin=f, capture_output=True, text=True,
                                 check=True).stdout
        return set(out.replace(";", " ").split())

    def assert_terminal_restored(self):
        with open(os.path.join(self.dir, "before")) as f:
            before = f.read()
        with open(os.path.join(self.dir, "after")) as f:
            after = f.read()
        self.test.assertEqual(before, after)


def screen_prompts(term, count):
    """Waits for count prompts, the last one ending the screen."""
    term.wait(r"^you>", count)
    return term.wait(r"^you>\n\Z")


@unittest.skipIf(TMUX is None, "tmux is not installed")
class ReplyInterruptTest(unittest.TestCase):
    def test_ctrl_c_ends_the_reply_and_the_chat_goes_on(self):
        term = Terminal(self, [EXE["long"], "-seed", "3", "-threads", "1"])
        screen_prompts(term, 1)
        term.line("/mt 4000")
        term.wait(r"^\(max_tokens = 4000\)\nyou>")
        # The three likeliest pieces are letters and blanks: no carriage return comes to move
        # the cursor back over "bot> ".
        term.line("/k 3")
        term.wait(r"^\(top_k = 3\)\nyou>")
        # At the prompt the editor reads key by key, Ctrl+C and Ctrl+Z included, and the
        # terminal never flushes.
        self.assertLessEqual({"-icanon", "-isig", "noflsh"}, term.modes())
        for turn in (1, 2):
            term.line("расскажи длинную историю")
            # A dozen characters of the reply are on the screen: it is streaming.
            term.wait(r"^bot> .{12}", turn)
            # Line mode with signals while it streams, without echo, and still no flushing of
            # the output.
            self.assertLessEqual({"icanon", "isig", "-echo", "noflsh"}, term.modes())
            if turn == 2:
                # Typed ahead, then Ctrl+C: the text is neither shown in the reply nor given to
                # the next prompt.
                term.type("/q")
            term.keys("C-c")
            m = term.wait(r"^bot> (.*?)\n" + STATS + r"\n\nyou>\n\Z")
            count = int(m.group(2))
            self.assertGreater(count, 0)
            self.assertLess(count, 4000)
            self.assertEqual(len(re.findall(r"^bot> ", term.screen(), re.M)), turn)
        # The settings are kept.
        term.line("/s")
        term.wait(r"max_tokens=4000\nyou>\n\Z")
        term.line("/q")
        self.assertEqual(term.status(), 0)
        term.assert_terminal_restored()


@unittest.skipIf(TMUX is None, "tmux is not installed")
class PromptInterruptTest(unittest.TestCase):
    def test_ctrl_c_drops_the_line_being_typed(self):
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        term.type("/q")
        term.wait(r"^you> /q\n\Z")
        term.keys("C-c")
        # Dropped without the hint, since the line was not empty; with the cursor inside the
        # line the mark still goes to its end.
        term.wait(r"^you> /q\^C\nyou>\n\Z")
        term.type("/temp 0.5")
        term.keys("Left", "Left", "C-c")
        term.wait(r"^you> /temp 0\.5\^C\nyou>\n\Z")
        term.line("/t 0.25")
        term.wait(r"^you> /t 0\.25\n\(temperature = 0\.25\)\nyou>\n\Z")
        self.assertNotIn(HINT, term.screen())
        term.line("/q")
        self.assertEqual(term.status(), 0)

    def test_two_ctrl_c_on_an_empty_line_end_the_chat(self):
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        term.keys("C-c")
        term.wait(r"^you> \^C\n" + re.escape(HINT) + r"\nyou>\n\Z")
        term.keys("C-c")
        self.assertEqual(term.status(), 0)
        self.assertEqual(term.screen().count(HINT), 1)
        term.assert_terminal_restored()

    def test_the_second_ctrl_c_must_come_within_two_seconds(self):
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        term.keys("C-c")
        term.wait_ending(HINT + "\nyou>\n")
        time.sleep(2.5)
        term.keys("C-c")
        term.wait_ending(HINT + "\nyou>\n", 2)
        # A line in between starts over as well.
        term.line("/s")
        term.wait(r"max_tokens=300\nyou>\n\Z")
        term.keys("C-c")
        term.wait_ending(HINT + "\nyou>\n", 3)
        term.keys("C-c")
        self.assertEqual(term.status(), 0)

    def test_sigterm_at_the_prompt_gives_the_terminal_back(self):
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        term.type("abc")
        term.wait(r"^you> abc\n\Z")
        os.kill(term.pid(), signal.SIGTERM)
        self.assertEqual(term.status(), 128 + signal.SIGTERM)
        term.assert_terminal_restored()

    def test_line_mode_when_output_is_not_a_terminal(self):
        # Input from the terminal, output through a pipe: no line editor (its drawing would go
        # into the output), but Ctrl+C still drops the line and two of them end the chat.
        term = Terminal(self, [EXE["tiny"]], pipe_output=True)
        screen_prompts(term, 1)
        term.line("/temp 0.5")
        term.wait(r"^\(temperature = 0\.5\)\nyou>\n\Z")
        term.type("/q")
        term.keys("C-c")
        term.wait_ending(HINT + "\nyou>\n")
        term.line("/top_k 3")  # the dropped "/q" is not glued to this line
        term.wait(r"^\(top_k = 3\)\nyou>\n\Z")
        term.keys("C-c")
        term.wait_ending(HINT + "\nyou>\n", 2)
        term.keys("C-c")
        self.assertEqual(term.status(), 0)
        term.assert_terminal_restored()


@unittest.skipIf(TMUX is None, "tmux is not installed")
class EditingTest(unittest.TestCase):
    def test_up_and_down_walk_through_the_lines_of_this_run(self):
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        term.line("/temp 0.5")
        term.wait(r"^\(temperature = 0\.5\)\nyou>\n\Z")
        term.line("/top_k 7")
        term.wait(r"^\(top_k = 7\)\nyou>\n\Z")
        term.keys("Up", "Up")
        term.wait(r"^you> /temp 0\.5\n\Z")
        term.keys("Down")
        term.wait(r"^you> /top_k 7\n\Z")
        term.keys("Enter")
        term.wait_ending("(top_k = 7)\nyou>\n", 2)
        term.line("/q")
        self.assertEqual(term.status(), 0)

    def test_cyrillic_editing(self):
        cases = [
            (["/sys привет мир", "Left", "Left", "Ж"], "привет мЖир"),
            (["/sys абв", "BSpace", "г"], "абг"),
            (["sys мир", "Home", "/", "End", "!"], "мир!"),
            (["/sys дом", "Left", "Left", "Left", "DC"], "ом"),
            (["/sys ёжик", "C-a", "Right", "Right", "Right", "Right", "Right", "Right", "C-k",
              "я"], "ёя"),
        ]
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        for n, (keys, system) in enumerate(cases, start=1):
            for k in keys:
                if k in KEY_NAMES:
                    term.keys(k)
                else:
                    term.type(k)
            term.keys("Enter")
            term.wait("^you> /sys " + re.escape(system) + r"\n\(новый system: \"" +
                      re.escape(system) + r"\", история сброшена\)\nyou>\n\Z")
        term.line("/q")
        self.assertEqual(term.status(), 0)


@unittest.skipIf(TMUX is None, "tmux is not installed")
class TypeAheadTest(unittest.TestCase):
    def test_keys_typed_during_a_reply_wait_for_the_next_prompt(self):
        term = Terminal(self, [EXE["long"], "-seed", "3", "-threads", "1"])
        screen_prompts(term, 1)
        term.line("/mt 4000")
        term.wait(r"^\(max_tokens = 4000\)\nyou>")
        term.line("/k 3")
        term.wait(r"^\(top_k = 3\)\nyou>")
        term.line("расскажи длинную историю")
        term.wait(r"^bot> .{12}")
        # A whole line and the start of the next one, while the reply streams.
        term.line("/t 0.5")
        term.type("/k 7")
        m = term.wait(r"^bot> (.*?)\n" + STATS + r"\n\nyou> /t 0\.5\n\(temperature = 0\.5\)\n"
                      r"you> /k 7\n\Z")
        self.assertNotIn("/", m.group(1))
        # The line typed ahead can still be edited.
        term.keys("BSpace")
        term.line("9")
        term.wait(r"^you> /k 9\n\(top_k = 9\)\nyou>\n\Z")
        term.line("/q")
        self.assertEqual(term.status(), 0)
        term.assert_terminal_restored()


@unittest.skipIf(TMUX is None, "tmux is not installed")
class PasteTest(unittest.TestCase):
    def test_bytes_reach_the_line_as_they_come(self):
        # (what is typed or pasted, as text or as hex bytes; the system prompt it gives, as %q)
        cases = [
            (["/sys a\tb\t"], r"a\tb"),  # trimmed at the end only
            (["/sys x", "ff", "y"], r"x\xffy"),
            # A lead byte without its continuation keeps the Enter after it.
            (["/sys x", "d0"], r"x\xd0"),
            (["/sys x", "f0", "z"], r"x\xf0z"),
            (["/sys ж", "d0", "d0 b6"], r"ж\xd0ж"),
        ]
        term = Terminal(self, [EXE["tiny"]])
        screen_prompts(term, 1)
        for n, (parts, quoted) in enumerate(cases, start=2):
            for part in parts:
                if re.fullmatch(r"[0-9a-f]{2}( [0-9a-f]{2})*", part):
                    term.hex(*part.split())
                else:
                    term.type(part)
            term.keys("Enter")
            term.wait(r"^\(новый system: \"" + re.escape(quoted) + r"\", история сброшена\)\n"
                      r"you>\n\Z")
        # Up brings the last line back with its bytes.
        term.keys("Up", "Enter")
        term.wait_ending('(новый system: "ж\\xd0ж", история сброшена)\nyou>\n', 2)
        term.line("/q")
        self.assertEqual(term.status(), 0)


def read_until(fd, data, pattern):
    """Reads from fd until data matches the byte pattern."""
    while not re.search(pattern, data, re.S):
        ready, _, _ = select.select([fd], [], [], TIMEOUT)
        if not ready:
            raise AssertionError("no output after " + repr(data[-200:]))
        chunk = os.read(fd, 65536)
        if not chunk:
            raise AssertionError("output ended after " + repr(data[-200:]))
        data += chunk
    return data


class PipedInterruptTest(unittest.TestCase):
    """Without a terminal, Ctrl+C (SIGINT) ends the chat with status 130, between writes."""

    def run_until(self, name, lines, pattern):
        p = subprocess.Popen([EXE[name], "-seed", "3", "-threads", "1"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        p.stdin.write(lines.encode())
        p.stdin.flush()
        data = read_until(p.stdout.fileno(), b"", pattern)
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=TIMEOUT), 130)
        data += p.stdout.read()
        self.assertEqual(p.stderr.read(), b"")
        return data.decode("utf-8", "surrogateescape")

    def test_at_the_prompt(self):
        out = self.run_until("tiny", "/t 0.5\n", rb"\(temperature = 0\.5\)\nyou> \Z")
        self.assertTrue(out.endswith("(temperature = 0.5)\nyou> "), out[-200:])

    def test_during_a_reply(self):
        out = self.run_until("long", "/mt 4000\nпривет\n", rb"bot> .{40}")
        body = out[out.index("bot> ") + 5:]
        # Cut between pieces: no statistics line, no further prompt.
        self.assertNotRegex(body, STATS)
        self.assertNotIn(PROMPT, body)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--tiny", required=True)
    parser.add_argument("--long", required=True)
    known, rest = parser.parse_known_args()
    EXE.update(vars(known))
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
