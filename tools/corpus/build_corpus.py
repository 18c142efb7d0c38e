#!/usr/bin/python3
"""Rebuild the Russian training corpus from Debian packages.

Produces, in --out:
  text/<source>.txt     UTF-8 text, paragraphs separated by blank lines
  text/<source>.jsonl   {"user", "assistant"} pairs made by templates from the structured sources

Nothing is installed: packages are fetched with `apt-get download` into --work and only their
Russian paths (and copyright files) are unpacked with dpkg-deb. The package descriptions come from
apt's Translation-ru lists, fetched into a private list folder so the system's apt state is left
alone. The text is under share-alike licences (GPL, GFDL, CC-BY-SA): keep it out of repositories.

  build_corpus.py --out DIR                   everything (about 1.7 GB of downloads)
  build_corpus.py --out DIR --only fortunes-ru manpages-ru   a few sources
  build_corpus.py --list                      the sources and their packages
"""
import argparse
import bz2
import glob
import gettext
import gzip
import html
import html.parser
import json
import os
import random
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

# source -> (packages, extractor, path patterns kept by tar)
KDE_APPS = ["okular", "dolphin", "kate", "konsole", "kdenlive", "krita", "kmail", "korganizer",
            "kontact", "kaddressbook", "akregator", "kget", "kcalc", "kcharselect", "kcolorchooser",
            "kdf", "kfind", "kgpg", "khelpcenter", "kmix", "kmplot", "kolourpaint", "konqueror",
            "kruler", "ksystemlog", "ktimer", "kwalletmanager", "kwrite", "spectacle", "gwenview",
            "ark", "filelight", "k3b", "kbruch", "kgeography", "khangman", "kig", "kstars",
            "kturtle", "kwordquiz", "parley", "marble", "step", "cantor", "kalgebra", "blinken",
            "kanagram", "klettres", "ktouch", "kmahjongg", "kmines", "kpat", "ksudoku", "kbreakout",
            "knavalbattle", "kreversi", "bovo", "granatier", "kapman", "katomic", "kblocks",
            "kbounce", "kdiamond", "kfourinline", "kgoldrunner", "kigo", "killbots", "kiriki",
            "kjumpingcube", "klickety", "klines", "kmplayer", "knetwalk", "kolf", "kollision",
            "konquest", "kshisen", "ksirk", "kspaceduel", "ksquares", "kubrick", "lskat", "palapeli",
            "picmi", "kdevelop", "umbrello", "kompare", "kcachegrind", "lokalize", "kleopatra",
            "kdeconnect", "plasma-workspace", "systemsettings", "kinfocenter", "kmenuedit",
            "khotkeys", "kde-spectacle", "digikam", "amarok", "kaffeine", "juk", "dragonplayer",
            "kid3", "elisa", "kmouth", "kmag", "kmousetool", "kteatime", "sweeper", "kgamma5",
            "kdialog", "krdc", "krfb", "kdenetwork-filesharing", "kio-extras", "kcron",
            "kde-config-cron", "ksysguard", "kdesdk-scripts", "kile", "kmymoney", "skrooge",
            "tellico", "calligrasheets", "calligrawords", "kexi", "kdevelop-php", "kwave"]
GNOME_PACKAGES = ["gnome-user-docs", "mate-user-guide", "evolution-common", "gedit",
                  "gnome-terminal", "eog", "evince", "nautilus", "gnome-calculator",
                  "gnome-system-monitor", "gnome-disk-utility", "baobab", "cheese", "totem",
                  "rhythmbox", "shotwell-common", "gnome-clocks", "gnome-maps", "gnome-weather",
                  "gnome-contacts", "gnome-calendar", "file-roller", "seahorse", "simple-scan",
                  "gnome-sudoku", "gnome-mines", "aisleriot", "gnome-chess", "four-in-a-row",
                  "gnome-mahjongg", "iagno", "lightsoff", "quadrapassel", "swell-foop", "tali",
                  "gnome-robots", "gnome-nibbles", "gnome-klotski", "gnome-tetravex", "hitori",
                  "gnome-taquin", "five-or-more", "gnome-2048", "accerciser", "glade", "devhelp",
                  "gnome-builder", "gnome-boxes", "gnome-connections", "zenity", "gucharmap",
                  "gnome-font-viewer", "gnome-logs", "gnome-dictionary", "brasero-common",
                  "pitivi", "gnote", "gitg", "meld", "polari", "empathy-common", "vinagre",
                  "gthumb-data", "gnumeric-doc", "xchat-gnome-common", "pluma", "caja-common",
                  "atril-common", "eom-common", "engrampa-common", "mate-terminal-common",
                  "mate-system-monitor-common", "mate-power-manager-common", "mozo"]
WESNOTH = ["wesnoth-1.16-" + c for c in
           ["aoi", "did", "dm", "dw", "ei", "httt", "l", "low", "nr", "sof", "sota", "sotbe",
            "thot", "trow", "tsg", "tb", "utbs", "wc", "data", "core", "music"]]

SOURCES = {
    "manpages-ru": (["manpages-ru", "manpages-ru-dev"], "man", ["*/man/ru/*"]),
    "kde-handbooks-ru": (KDE_APPS, "kdecache", ["*/doc/HTML/ru/*"]),
    "libreoffice-help-ru": (["libreoffice-help-ru"], "html", ["*/help/ru/*"]),
    "gnome-help-ru": (GNOME_PACKAGES, "xml", ["*/help/ru/*"]),
    "fortunes-ru": (["fortunes-ru"], "fortune", ["*/fortunes/ru/*"]),
    "gimp-help-ru": (["gimp-help-ru"], "html", ["*/help/*/ru/*"]),
    "freeciv-ru": (["freeciv-data"], "mo", ["*/ru/LC_MESSAGES/*"]),
    "wesnoth-ru": (WESNOTH, "wesnoth", ["*/ru/LC_MESSAGES/*", "*.cfg"]),
    "debian-handbook-ru": (["debian-handbook"], "html", ["*/ru-RU/*", "*/ru/*"]),
    "installation-guide-ru": (["installation-guide-amd64"], "html", ["*/ru/*"]),
    "debian-faq-ru": (["debian-faq-ru"], "html", ["*/ru/*", "*debian-faq*"]),
    "developers-reference-ru": (["developers-reference-ru"], "html", ["*/ru/*", "*.ru.*"]),
    "maint-guide-ru": (["maint-guide-ru"], "html", ["*.ru.*", "*/ru/*"]),
    "aptitude-doc-ru": (["aptitude-doc-ru"], "html", ["*/ru/*"]),
    "debmake-doc-ru": (["debmake-doc"], "html", ["*.ru.*", "*/ru/*"]),
    "debian-history-ru": (["debian-history"], "html", ["*.ru.*", "*/ru/*"]),
    "ubuntu-packaging-guide-ru": (["ubuntu-packaging-guide-html-ru"], "html", ["*/ru/*"]),
    "mplayer-doc-ru": (["mplayer-doc"], "html", ["*/ru/*"]),
    "omegat-doc-ru": (["omegat"], "html", ["*/ru/*"]),
    "doublecmd-help-ru": (["doublecmd-help-ru"], "html", ["*/ru/*"]),
    "kicad-doc-ru": (["kicad-doc-ru"], "html", ["*/ru/*"]),
    "bibletime-doc-ru": (["bibletime-data"], "html", ["*/ru/*"]),
    "solfege-doc-ru": (["solfege-doc"], "html", ["*/ru/*"]),
    "widelands-ru": (["widelands-data"], "mo", ["*/ru/*"]),
    "freedroidrpg-ru": (["freedroidrpg-data"], "freedroid", ["*/ru/*", "*/dialogs/*.lua"]),
    "crawl-ru": (["crawl-common"], "crawl", ["*/descript/*", "*/ru/*"]),
}
LOCAL_SOURCES = ["debian-descriptions-ru", "ui-messages-ru", "vscode-ui-ru"]

CYR = re.compile(r"[А-Яа-яЁё]")
LAT = re.compile(r"[A-Za-z]")
TOPICS = ["любви", "дружбе", "жизни", "работе", "времени", "деньгах", "счастье", "знании",
          "людях", "компьютерах", "смелости", "правде", "семье", "удаче", "мудрости"]


def russian(text, share=0.6):
    c = len(CYR.findall(text))
    return c >= 3 and c / max(1, c + len(LAT.findall(text))) >= share


def norm(text):
    text = html.unescape(text).replace("\xa0", " ")
    return re.sub(r"[ \t]+", " ", re.sub(r"\s*\n\s*", " ", text)).strip()


# ---------------------------------------------------------------- fetching

def fetch(packages, work, patterns):
    """Download packages (missing ones are reported and skipped), unpack the Russian paths."""
    debs = os.path.join(work, "debs")
    root = os.path.join(work, "root")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    for pkg in packages:
        have = glob.glob(os.path.join(debs, pkg + "_*.deb"))
        if not have:
            r = subprocess.run(["apt-get", "download", pkg], cwd=debs, capture_output=True,
                               text=True)
            if r.returncode != 0:
                print(f"  {pkg}: not available ({r.stderr.strip().splitlines()[-1:]})",
                      file=sys.stderr)
                continue
            have = glob.glob(os.path.join(debs, pkg + "_*.deb"))
        for deb in have:
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", root, "--wildcards", "--no-anchored"] + patterns +
                           ["*/copyright"], stdin=tar.stdout, stderr=subprocess.DEVNULL)
            tar.wait()
    return root


def files(root, *patterns):
    out = []
    for p in patterns:
        out += glob.glob(os.path.join(root, "**", p), recursive=True)
    return sorted(set(f for f in out if os.path.isfile(f)))


# ---------------------------------------------------------------- extractors

class HTMLText(html.parser.HTMLParser):
    """Paragraphs and headings of an HTML page; navigation, scripts and legal blocks dropped."""
    BLOCK = {"p", "li", "dd", "dt", "td", "pre", "blockquote", "h1", "h2", "h3", "h4", "h5",
             "h6", "title", "div"}
    SKIP = {"script", "style", "nav", "head", "header", "footer", "noscript"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = []  # (kind, text): kind "h" for headings, "p" otherwise
        self.buf = []
        self.kind = "p"
        self.skip = 0  # inside script/style/head/nav/header/footer
        self.skip_div = 0  # div nesting depth inside a navigation or legal block

    def flush(self):
        t = norm("".join(self.buf))
        if t:
            self.blocks.append((self.kind, t))
        self.buf = []

    def handle_starttag(self, tag, attrs):
        cls = dict(attrs).get("class", "") or ""
        if self.skip_div:
            self.skip_div += tag == "div"
        elif tag == "div" and re.search(r"navig|header|footer|legal|copyright|breadcrumb", cls):
            self.skip_div = 1
        if tag in self.SKIP:
            self.skip += 1
        if tag in self.BLOCK:
            self.flush()
            self.kind = "h" if re.fullmatch(r"h[1-6]|title", tag) else "p"
        if tag == "br":
            self.buf.append(" ")

    def handle_endtag(self, tag):
        if tag in self.SKIP and self.skip:
            self.skip -= 1
        if tag == "div" and self.skip_div:
            self.skip_div -= 1
        if tag in self.BLOCK:
            self.flush()
            self.kind = "p"

    def handle_data(self, data):
        if not self.skip and not self.skip_div:
            self.buf.append(data)


def html_blocks(text):
    p = HTMLText()
    p.feed(text)
    p.close()
    p.flush()
    return p.blocks


def xml_blocks(path):
    """Mallard / DocBook pages: titles as headings, p/item/para as paragraphs."""
    try:
        tree = ET.parse(path)
    except ET.ParseError:
        return []
    out = []
    for el in tree.iter():
        tag = el.tag.rsplit("}", 1)[-1]
        if tag in ("title", "p", "para", "item", "desc", "note"):
            t = norm("".join(el.itertext()))
            if t and (tag != "item" or len(el) == 0):
                out.append(("h" if tag == "title" else "p", t))
    return out


ROFF_ESC = [(r"\\f[BIRPC]|\\f\(..|\\f\[[^]]*\]", ""), (r"\\\(em|\\\(en", "—"),
            (r"\\\(aq", "'"), (r"\\\(dq", '"'), (r"\\\(bu", "•"), (r"\\-", "-"), (r"\\e", "\\"),
            (r"\\&|\\c|\\:|\\%|\\\||\\\^|\\0", ""), (r"\\\(..", ""), (r"\\\*\(..|\\\*.", ""),
            (r"\\s[+-]?\d", ""), (r'\\"', ""), (r"\\[,/]", "")]


def roff_blocks(text):
    """A small roff reader: section headings, paragraphs joined, macros and escapes dropped."""
    out, para = [], []

    def flush():
        t = norm(" ".join(para))
        if t:
            out.append(("p", t))
        para.clear()
    skip = False
    for line in text.splitlines():
        for pat, rep in ROFF_ESC:
            line = re.sub(pat, lambda _m, r=rep: r, line)
        if line.startswith((".\\\"", "'\\\"", '.\\"')):
            continue
        if line.startswith(".TH"):
            f = line.split()
            if len(f) > 1:
                out.append(("t", f[1].strip('"').lower()))
            continue
        if line.startswith((".nf", ".EX")):
            skip = True
            flush()
            continue
        if line.startswith((".fi", ".EE")):
            skip = False
            continue
        if skip:
            continue
        if line.startswith((".SH", ".SS")):
            flush()
            out.append(("h", norm(line[3:].strip('" '))))
            continue
        if line.startswith((".PP", ".P", ".LP", ".TP", ".IP", ".sp", ".br", ".RS", ".RE")):
            flush()
            rest = line.split(None, 1)[1] if line.startswith(".IP") and " " in line else ""
            if rest:
                para.append(rest.strip('"'))
            continue
        if line.startswith((".B ", ".I ", ".BR ", ".IR ", ".BI ", ".RB ", ".RI ", ".IB ")):
            para.append(" ".join(a.strip('"') for a in line.split()[1:]))
            continue
        if line.startswith((".", "'")):
            continue
        para.append(line)
    flush()
    return out


def mo_strings(path):
    try:
        with open(path, "rb") as f:
            cat = gettext.GNUTranslations(f)._catalog
    except Exception:  # a damaged catalogue is skipped
        return {}
    out = {}
    for k, v in cat.items():
        key = k[0] if isinstance(k, tuple) else k
        if key and v:
            out[key] = v
    return out


# ---------------------------------------------------------------- pairs

def section_pairs(blocks):
    """A heading followed by body paragraphs gives a question and an answer."""
    pairs = []
    head, body = None, []

    def close():
        if head and body:
            ans = "\n".join(body)[:900]
            h = re.sub(r"^(Глава\s+)?[\d.]+\s+", "", head).rstrip(".:")
            if h and len(h) < 120 and russian(h) and russian(ans):
                low = h[0].lower() + h[1:]
                if h.endswith("?"):
                    q = h  # the FAQ's headings are questions already
                elif re.match(r"(Создание|Настройка|Использование|Установка|Удаление|Изменение|"
                            r"Добавление|Запуск|Выбор|Поиск|Сохранение|Печать|Открытие)", h):
                    q = f"Как выполнить {low}?"
                else:
                    q = random.choice([f"Что такое «{h}»?", f"Объясни: {low}.",
                                       f"Расскажи про «{h}»."])
                pairs.append({"user": q, "assistant": ans})
    for kind, text in blocks:
        if kind == "h":
            close()
            head, body = text, []
        elif kind == "p" and head:
            body.append(text)
    close()
    return pairs


def paragraphs(blocks):
    return [t for k, t in blocks if k in ("h", "p") and russian(t)]


# ---------------------------------------------------------------- sources

def build_html(root, name):
    text, pairs = [], []
    for path in files(root, "*.html", "*.htm", "*.xhtml"):
        if "/ru" not in path and ".ru." not in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            blocks = html_blocks(f.read())
        text += paragraphs(blocks)
        pairs += section_pairs(blocks)
    return text, pairs


def build_kdecache(root, name):
    text, pairs = [], []
    for path in files(root, "index.cache.bz2"):
        with bz2.open(path, "rt", encoding="utf-8", errors="replace") as f:
            data = f.read()
        for page in re.split(r"<FILENAME [^>]*>", data):
            blocks = html_blocks(page)
            text += paragraphs(blocks)
            pairs += section_pairs(blocks)
    return text, pairs


def build_xml(root, name):
    text, pairs = [], []
    for path in files(root, "*.page", "*.xml", "*.docbook"):
        if "/help/ru/" not in path:
            continue
        blocks = xml_blocks(path)
        text += paragraphs(blocks)
        pairs += section_pairs(blocks)
    return text, pairs


def build_man(root, name):
    text, pairs = [], []
    for path in files(root, "*.gz"):
        if "/man/ru/" not in path:
            continue
        with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
            blocks = roff_blocks(f.read())
        title = next((t for k, t in blocks if k == "t"), os.path.basename(path).split(".")[0])
        paras = paragraphs(blocks)
        if not paras:
            continue
        text.append(title)
        text += paras
        name_line = next((t for k, t in blocks if k == "p"), "")
        desc, in_desc = [], False
        for k, t in blocks:
            if k == "h":
                in_desc = t.upper().startswith("ОПИСАНИЕ")
            elif k == "p" and in_desc and len(desc) < 2:
                desc.append(t)
        if name_line:
            pairs.append({"user": f"Что делает {title}?",
                          "assistant": "\n".join([name_line] + desc)[:900]})
    return text, pairs


def build_fortune(root, name):
    text, pairs, seen = [], [], set()
    for path in files(root, "*"):
        if path.endswith(".dat") or "/fortunes/" not in path or "copyright" in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            items = [i.strip() for i in f.read().split("\n%\n")]
        for it in items:
            if it in seen:
                continue
            seen.add(it)
            it = re.sub(r"\n\s*--\s*", "\n— ", it)
            if not it or not russian(it, 0.5):
                continue
            text.append(it)
            m = re.match(r"^[-—]\s*(.+?\?)\s*\n[-—]\s*(.+)$", it, re.S)
            if m:
                pairs.append({"user": norm(m.group(1)), "assistant": norm(m.group(2))})
            elif len(it) < 400:
                topic = random.choice(TOPICS)
                pairs.append({"user": f"Скажи что-нибудь мудрое о {topic}.", "assistant": it})
    return text, pairs


def build_mo(root, name):
    text = []
    for path in files(root, "*.mo"):
        if "/ru/" not in path:
            continue
        for v in mo_strings(path).values():
            v = v.strip()
            if russian(v) and len(v) > 20:
                text.append(v)
    return text, []


def build_wesnoth(root, name):
    """Scenario messages in story order, with speakers, translated through the campaign's .mo."""
    ru = {}
    for path in files(root, "*.mo"):
        if "/ru/" in path:
            ru.update(mo_strings(path))
    text, pairs = [], []
    msg = re.compile(r'speaker\s*=\s*"?([\w ]+)"?|message\s*=\s*_\s*"((?:[^"]|"")*)"', re.S)
    for path in files(root, "*.cfg"):
        if "/scenarios/" not in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            data = f.read()
        speaker, prev = None, None
        for m in msg.finditer(data):
            if m.group(1):
                speaker = m.group(1).strip()
                continue
            en = m.group(2).replace('""', '"')
            r = ru.get(en)
            if not r:
                continue
            line = norm(r)
            text.append(f"{speaker.replace('_', ' ').title() if speaker else '—'}: {line}")
            if prev and prev[0] != speaker:
                pairs.append({"user": prev[1], "assistant": line})
            prev = (speaker, line)
    return text, pairs


def build_freedroid(root, name):
    ru = {}
    for path in files(root, "*.mo"):
        if "/ru/" in path:
            ru.update(mo_strings(path))
    text, pairs = [], []
    for path in files(root, "*.lua"):
        if "/dialogs/" not in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            data = f.read()
        last_choice = None
        for m in re.finditer(r'(text|Npc_says|Tux_says|npc_says|tux_says)\s*\(?\s*=?\s*_"'
                             r'((?:[^"\\]|\\.)*)"', data):
            r = ru.get(m.group(2))
            if not r:
                continue
            line = norm(r)
            text.append(line)
            if m.group(1) in ("text", "Tux_says", "tux_says"):
                last_choice = line
            elif last_choice:
                pairs.append({"user": last_choice, "assistant": line})
                last_choice = None
    return text, pairs


def build_crawl(root, name):
    text = []
    for path in files(root, "*.txt"):
        if "/ru/" not in path and "_ru" not in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for para in re.split(r"\n\s*\n|\n%%%%\n", f.read()):
                t = norm(para)
                if russian(t):
                    text.append(t)
    return text, []


def build_descriptions(work):
    lists = os.path.join(work, "apt-lists")
    os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
    subprocess.run(["apt-get", "-o", f"Dir::State::Lists={lists}", "-o",
                    "Acquire::Languages=ru", "update"], check=False, capture_output=True)
    text, pairs = [], []
    for path in sorted(glob.glob(os.path.join(lists, "*Translation-ru*"))):
        data = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path],
                              capture_output=True, text=True).stdout
        for rec in data.split("\n\n"):
            m = re.search(r"^Package: (\S+)", rec, re.M)
            d = re.search(r"^Description-ru: (.*(?:\n .*)*)", rec, re.M)
            if not m or not d:
                continue
            lines = d.group(1).split("\n")
            short = lines[0].strip()
            body = "\n".join(norm(p) for p in "\n".join(
                ln[1:] for ln in lines[1:]).split("\n.\n") if norm(p) and norm(p) != ".")
            full = f"{short}\n{body}".strip()
            if not russian(full):
                continue
            text.append(f"{m.group(1)}: {full}")
            q = random.choice([f"Что такое {m.group(1)}?", f"Для чего нужен {m.group(1)}?"])
            pairs.append({"user": q, "assistant": full[:900]})
    return text, pairs


def build_ui_messages():
    text = []
    for path in sorted(glob.glob("/usr/share/locale/ru/LC_MESSAGES/*.mo")):
        text += [v.strip() for v in mo_strings(path).values() if russian(v) and len(v) > 20]
    return text, []


def build_vscode(work):
    d = os.path.join(work, "npm")
    os.makedirs(d, exist_ok=True)
    r = subprocess.run(["npm", "pack", "@codingame/monaco-vscode-language-pack-ru"], cwd=d,
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("  vscode-ui-ru: npm pack failed; skipped", file=sys.stderr)
        return [], []
    for tgz in glob.glob(os.path.join(d, "*.tgz")):
        subprocess.run(["tar", "-xzf", tgz, "-C", d], check=False)
    text = []
    for path in glob.glob(os.path.join(d, "**", "*.json"), recursive=True):
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (ValueError, UnicodeDecodeError):
            continue
        stack = [doc]
        while stack:
            v = stack.pop()
            if isinstance(v, dict):
                stack += list(v.values())
            elif isinstance(v, list):
                stack += v
            elif isinstance(v, str) and russian(v) and len(v) > 20:
                text.append(v)
    return text, []


BUILDERS = {"html": build_html, "kdecache": build_kdecache, "xml": build_xml, "man": build_man,
            "fortune": build_fortune, "mo": build_mo, "wesnoth": build_wesnoth,
            "freedroid": build_freedroid, "crawl": build_crawl}


def write(out, name, text, pairs):
    seen, paras = set(), []
    for t in text:
        if t not in seen:
            seen.add(t)
            paras.append(t)
    with open(os.path.join(out, name + ".txt"), "w", encoding="utf-8") as f:
        f.write("\n\n".join(paras) + "\n")
    uniq = {(p["user"], p["assistant"]): p for p in pairs}
    pairs = list(uniq.values())
    if pairs:
        with open(os.path.join(out, name + ".jsonl"), "w", encoding="utf-8") as f:
            for p in pairs:
                f.write(json.dumps(p, ensure_ascii=False) + "\n")
    size = sum(len(p.encode("utf-8")) for p in paras)
    print(f"{name}: {len(paras)} paragraphs, {size} bytes, {len(pairs)} pairs")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="/tmp/quelmar-corpus")
    ap.add_argument("--work", default="/tmp/quelmar-corpus-work")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep-work", action="store_true")
    a = ap.parse_args()
    names = list(SOURCES) + LOCAL_SOURCES
    if a.list:
        for n in names:
            print(n, " ".join(SOURCES[n][0]) if n in SOURCES else "(apt lists / local / npm)")
        return
    random.seed(20261217)
    out = os.path.join(a.out, "text")
    os.makedirs(out, exist_ok=True)
    for name in a.only or names:
        if os.path.exists(os.path.join(out, name + ".txt")):
            print(f"{name}: done already", file=sys.stderr)
            continue
        print(f"{name} ...", file=sys.stderr, flush=True)
        if name == "debian-descriptions-ru":
            text, pairs = build_descriptions(a.work)
        elif name == "ui-messages-ru":
            text, pairs = build_ui_messages()
        elif name == "vscode-ui-ru":
            text, pairs = build_vscode(a.work)
        elif name in SOURCES:
            pkgs, kind, patterns = SOURCES[name]
            root = fetch(pkgs, os.path.join(a.work, name), patterns)
            text, pairs = BUILDERS[kind](root, name)
        else:
            sys.exit(f"unknown source {name}")
        write(out, name, text, pairs)
    if not a.keep_work and os.path.isdir(a.work):
        shutil.rmtree(os.path.join(a.work), ignore_errors=True)


if __name__ == "__main__":
    main()
