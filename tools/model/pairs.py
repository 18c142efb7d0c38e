#!/usr/bin/python3
"""Question/answer pairs for chat fine-tuning: rephrased template questions, short answers,
and extra pairs from manual-page option lists and numbered help steps.

The corpus templates turn a section heading into one stiff question («Как выполнить
создание резервной копии?») and answer with the whole section body. A small model copies
both habits, so here the question gets a few natural phrasings and the answer is cut to
its first sentences or to a short list of steps.

There is no morphology library on the build machines, so the heading grammar works from
endings, checked against word counts of the corpus itself: a form is only produced when
the corpus has seen it. When in doubt the safe template wording is kept.
"""
import collections
import json
import os
import re

MAX_ANSWER = 350
MAX_STEPS = 5

CYR = re.compile(r"[А-Яа-яЁё]")
LAT = re.compile(r"[A-Za-z]")
WORD = re.compile(r"[а-яё]+")


def cyr_share(s):
    c = len(CYR.findall(s))
    l = len(LAT.findall(s))
    return c / max(1, c + l)


def upfirst(s):
    return s[:1].upper() + s[1:]


def lowfirst(s):
    # Keep acronyms and names (KDE, GIMP, Evolution) as they are.
    if len(s) > 1 and s[1].isupper():
        return s
    w = s.split(" ", 1)[0]
    if LAT.match(w):
        return s
    return s[:1].lower() + s[1:]


# ---------------------------------------------------------------------------
# Word counts of the corpus: the judge of which inflected form exists.

class Lexicon:
    def __init__(self, tdir):
        self.n = collections.Counter()
        for name in sorted(os.listdir(tdir)):
            if name.endswith(".txt"):
                with open(os.path.join(tdir, name), encoding="utf-8") as f:
                    self.n.update(WORD.findall(f.read().lower()))

    def __getitem__(self, w):
        return self.n.get(w.lower(), 0)

    def best(self, cands, least=3):
        """The most frequent candidate (form, ...) whose form the corpus has seen."""
        scored = [(self[c[0]], i, c) for i, c in enumerate(cands) if self[c[0]] >= least]
        if not scored:
            return None
        return max(scored, key=lambda t: (t[0], -t[1]))[2]


# ---------------------------------------------------------------------------
# Headings: verbal nouns («Создание резервной копии») into infinitive questions
# («Как создать резервную копию?»).

VERBAL = {
    "настройка": "настроить", "использование": "использовать", "создание": "создать",
    "изменение": "изменить", "добавление": "добавить", "вставка": "вставить",
    "управление": "управлять", "удаление": "удалить", "установка": "установить",
    "редактирование": "отредактировать", "определение": "определить",
    "сохранение": "сохранить", "проверка": "проверить", "получение": "получить",
    "перемещение": "переместить", "открытие": "открыть", "применение": "применить",
    "отображение": "отобразить", "копирование": "скопировать", "выделение": "выделить",
    "преобразование": "преобразовать", "правка": "изменить", "отправка": "отправить",
    "выравнивание": "выровнять", "форматирование": "отформатировать",
    "загрузка": "загрузить", "включение": "включить", "обновление": "обновить",
    "восстановление": "восстановить", "сборка": "собрать", "подключение": "подключить",
    "перетаскивание": "перетащить", "переименование": "переименовать",
    "указание": "указать", "фильтрация": "отфильтровать", "сканирование": "отсканировать",
    "кодирование": "закодировать", "завершение": "завершить", "сортировка": "отсортировать",
    "расстановка": "расставить", "переключение": "переключить", "отключение": "отключить",
    "воспроизведение": "воспроизвести", "шифрование": "зашифровать",
    "синхронизация": "синхронизировать", "разбивка": "разбить", "подготовка": "подготовить",
    "объединение": "объединить", "назначение": "назначить", "масштабирование": "масштабировать",
    "задание": "задать", "устранение": "устранить", "очистка": "очистить",
    "группировка": "сгруппировать", "внесение": "внести", "чтение": "прочитать",
    "увеличение": "увеличить", "расшифровка": "расшифровать", "размещение": "разместить",
    "отслеживание": "отслеживать", "нумерация": "пронумеровать", "вращение": "повернуть",
    "поворот": "повернуть", "скрытие": "скрыть", "рисование": "нарисовать",
    "привязка": "привязать", "построение": "построить", "написание": "написать",
    "генерация": "сгенерировать", "выключение": "выключить", "блокировка": "заблокировать",
    "уменьшение": "уменьшить", "смещение": "сместить", "регистрация": "зарегистрировать",
    "разделение": "разделить", "публикация": "опубликовать", "прокрутка": "прокрутить",
    "подписывание": "подписать", "подписание": "подписать", "оформление": "оформить",
    "обработка": "обработать", "обнаружение": "обнаружить", "вычисление": "вычислить",
    "закрепление": "закрепить", "соединение": "соединить", "снятие": "снять",
    "распределение": "распределить", "повторение": "повторить", "планирование": "запланировать",
    "организация": "организовать", "оптимизация": "оптимизировать", "ограничение": "ограничить",
    "исправление": "исправить", "выполнение": "выполнить", "экспортирование": "экспортировать",
    "экспорт": "экспортировать", "импорт": "импортировать", "сравнение": "сравнить",
    "связывание": "связать", "распознавание": "распознать", "подсветка": "подсветить",
    "монтирование": "смонтировать", "архивирование": "заархивировать",
    "дублирование": "продублировать", "тестирование": "протестировать",
    "составление": "составить", "сжатие": "сжать", "скачивание": "скачать",
    "пересылка": "переслать", "извлечение": "извлечь", "заполнение": "заполнить",
    "закрытие": "закрыть", "встраивание": "встроить", "возобновление": "возобновить",
    "запуск": "запустить", "поиск": "найти", "печать": "напечатать", "просмотр": "просмотреть",
    "выбор": "выбрать", "ввод": "ввести", "перенос": "перенести", "отмена": "отменить",
    "сброс": "сбросить", "перезапуск": "перезапустить", "подсчёт": "подсчитать",
    "расчёт": "рассчитать", "заливка": "залить", "комментирование": "прокомментировать",
    "кадрирование": "кадрировать", "инвертирование": "инвертировать",
    "разблокирование": "разблокировать", "присвоение": "присвоить",
    "приостановка": "приостановить", "подтверждение": "подтвердить", "подавление": "подавить",
    "переопределение": "переопределить", "администрирование": "администрировать",
    "удаленное": None, "развёртывание": "развернуть", "разворачивание": "развернуть",
    "регулировка": "отрегулировать", "сложение": "сложить", "вычитание": "вычесть",
    "пометка": "пометить", "упорядочивание": "упорядочить", "упорядочение": "упорядочить",
    "формирование": "сформировать", "улучшение": "улучшить", "комбинирование": "комбинировать",
    "обмен": "обмениваться", "резервирование": "зарезервировать", "шифровка": "зашифровать",
    "изменениe": None, "вход": "войти", "выход": "выйти", "переход": "перейти",
    "работа": "работать", "запись": "записать", "сохранение,": None,
    "создание,": None, "замена": "заменить", "перевод": "перевести", "обрезка": "обрезать",
    "деинсталляция": "удалить", "инсталляция": "установить", "активизация": "активировать",
    "активация": "активировать", "деактивация": "деактивировать", "разрешение": "разрешить",
    "запрет": "запретить", "загрузка,": None, "поворачивание": "повернуть",
    "присоединение": "присоединить", "прикрепление": "прикрепить", "вложение": "вложить",
    "разметка": "разметить", "добавка": None, "размытие": "размыть",
}
VERBAL = {k: v for k, v in VERBAL.items() if v and "," not in k}

# With a preposition and no object the reflexive verb reads right: «подключение к сети»
# is «подключиться к сети», not «подключить к сети».
REFLEXIVE = {"подключить": "подключиться", "переключить": "переключиться",
             "зарегистрировать": "зарегистрироваться", "присоединить": "присоединиться",
             "соединить": "соединиться", "переместить": "перемещаться"}

INFINITIVES = set(VERBAL.values()) | {
    "показать", "скрыть", "обрезать", "вырезать", "вставить", "заменить", "выбрать",
    "экспортировать", "импортировать", "закрыть", "открыть", "создать", "удалить", "сохранить",
    "копировать", "перейти", "объединить", "отразить", "повернуть", "растянуть", "сжать",
    "сбросить", "применить", "отменить", "повторить", "найти", "очистить", "выровнять",
    "распределить", "сгруппировать", "разгруппировать", "упорядочить", "заблокировать",
    "изменить", "настроить", "добавить", "включить", "отключить", "выключить", "показывать",
    "использовать", "разрешить", "запретить", "искать", "напечатать", "печатать",
}

# Section headings that say nothing about the content.
TOPIC_WORDS = {"описание", "введение", "содержание", "обзор", "общие сведения"}
NOTE_WORDS = {"примечание", "подсказка", "предупреждение", "замечание", "внимание",
              "заметка", "совет", "важно", "примечания", "подсказки", "внимание!",
              "пример", "примеры", "параметры", "информация", "справка", "синтаксис",
              "аргументы", "возвращаемое значение", "результат", "см. также", "ссылки"}

PREPS = {"в", "во", "на", "с", "со", "к", "ко", "по", "из", "от", "для", "без", "между",
         "через", "при", "о", "об", "за", "под", "над", "перед", "у", "до", "из-за", "вместо",
         "среди", "вокруг", "после", "внутри", "вне", "около"}

ANIMATE = ("пользовател", "получател", "участник", "игрок", "собеседник", "абонент", "друг",
           "друз", "персонаж", "человек", "людей", "автор", "администратор", "владел",
           "отправител", "подписчик", "гост", "разработчик", "сопровождающ", "клиент",
           "соперник", "противник", "ученик", "студент", "коллег", "сотрудник")

# Genitive plurals without an ending: rules can't undo these, a list can.
GEN_PL = {
    "страниц": "страницы", "папок": "папки", "строк": "строки", "настроек": "настройки",
    "вкладок": "вкладки", "ячеек": "ячейки", "закладок": "закладки", "кнопок": "кнопки",
    "заметок": "заметки", "ссылок": "ссылки", "устройств": "устройства",
    "средств": "средства", "слов": "слова", "задач": "задачи", "карт": "карты",
    "программ": "программы", "систем": "системы", "схем": "схемы", "тем": "темы",
    "групп": "группы", "форм": "формы", "рамок": "рамки", "меток": "метки",
    "диаграмм": "диаграммы", "формул": "формулы", "таблиц": "таблицы", "границ": "границы",
    "единиц": "единицы", "точек": "точки", "окон": "окна", "писем": "письма",
    "свойств": "свойства", "полос": "полосы", "зон": "зоны", "клавиш": "клавиши",
    "правил": "правила", "мест": "места", "чисел": "числа", "данных": "данные",
    "обоев": "обои", "подписей": "подписи", "фигур": "фигуры", "кистей": "кисти",
    "линий": "линии", "копий": "копии", "сносок": "сноски", "иконок": "иконки",
    "библиотек": "библиотеки", "записей": "записи", "связей": "связи", "полей": "поля",
    "путей": "пути", "областей": "области", "панелей": "панели", "сетей": "сети",
    "цветов": "цвета", "листов": "листы", "дисков": "диски", "кадров": "кадры",
    "адресов": "адреса", "паролей": "пароли", "файлов": "файлы", "каталогов": "каталоги",
    "пакетов": "пакеты", "объектов": "объекты", "слоёв": "слои", "слоев": "слои",
}

SIBILANT_VELAR = set("гкхжшчщ")


def noun_acc(w, lex):
    """Genitive noun (the object of a verbal noun) -> (accusative, gender) or None."""
    low = w.lower()
    if any(low.startswith(a) for a in ANIMATE):
        return w, "anim"
    if low in GEN_PL:
        return GEN_PL[low], "pl"
    c = []
    s1, s2 = low[:-1], low[:-2]
    if low.endswith("ии"):
        c.append((s2 + "ия", s2 + "ию", "f"))
    elif low.endswith("ия"):
        c += [(s2 + "ие", s2 + "ие", "n"), (s2 + "ий", s2 + "ий", "m")]
    elif low.endswith("ья"):
        c += [(s2 + "ье", s2 + "ье", "n"), (s2 + "ей", s2 + "ей", "m")]
    elif low.endswith("ка") and len(low) > 4 and low[-3] not in "аеёиоуыэюяй":
        c += [(s1, s1, "m"), (low[:-2] + "ок", low[:-2] + "ок", "m"),
              (low[:-2] + "ек", low[:-2] + "ек", "m")]
    elif low.endswith("ца"):
        c += [(low[:-2] + "ец", low[:-2] + "ец", "m"), (s1 + "о", s1 + "о", "n")]
    elif low.endswith("а"):
        c += [(s1, s1, "m"), (s1 + "о", s1 + "о", "n")]
    elif low.endswith("я"):
        c += [(s1 + "ь", s1 + "ь", "m"), (s1 + "й", s1 + "й", "m"), (s1 + "е", s1 + "е", "n")]
    elif low.endswith("ы"):
        c.append((s1 + "а", s1 + "у", "f"))
    elif low.endswith("и") and len(low) > 2:
        if low[-2] in SIBILANT_VELAR:
            c.append((s1 + "а", s1 + "у", "f"))
        c += [(s1 + "я", s1 + "ю", "f"), (s1 + "ь", s1 + "ь", "f")]
    elif low.endswith(("ов", "ев", "ёв")):
        c += [(s2 + e, s2 + e, "pl") for e in ("ы", "и")]
        if not lex.best(c):
            c.append((s2 + "а", s2 + "а", "pl"))
    elif low.endswith("ий") and len(low) > 4:
        c.append((s2 + "ия", s2 + "ия", "pl") if low.endswith(("ний", "тий"))
                 else (s2 + "ии", s2 + "ии", "pl"))
    elif low.endswith("ей") and len(low) > 4:
        c += [(s2 + "и", s2 + "и", "pl"), (s2 + "я", s2 + "я", "pl")]
    b = lex.best(c)
    if not b:
        return None
    acc = b[1]
    return (upfirst(acc) if w[:1].isupper() else acc), b[2]


ADJ_END = ("ого", "его", "ой", "ей", "ых", "их")


def looks_adj(w, lex):
    low = w.lower()
    if not low.endswith(ADJ_END) or len(low) < 5:
        return False
    stem = low[:-3] if low.endswith(("ого", "его")) else low[:-2]
    return any(lex[stem + e] >= 2 for e in ("ый", "ий", "ой", "ая", "яя", "ые", "ие"))


def adj_acc(w, gender, lex):
    low = w.lower()
    out = None
    if gender == "anim":
        return w
    if low.endswith("ого"):
        st = low[:-3]
        if gender == "n":
            out = st + "ое"
        elif gender == "m":
            for e in ("ый", "ий", "ой"):
                if lex[st + e] >= 1:
                    out = st + e
                    break
    elif low.endswith("его"):
        st = low[:-3]
        out = {"m": st + "ий", "n": st + "ее"}.get(gender)
    elif low.endswith("ой") and gender == "f":
        out = low[:-2] + "ую"
    elif low.endswith("ей") and gender == "f":
        st = low[:-2]
        out = st + ("ую" if st[-1:] in "жшчщ" else "юю")
    elif low.endswith("ых") and gender == "pl":
        out = low[:-2] + "ые"
    elif low.endswith("их") and gender == "pl":
        out = low[:-2] + "ие"
    if out is None:
        return None
    return upfirst(out) if w[:1].isupper() else out


def np_acc(words, lex):
    """Convert the leading genitive noun phrase; returns (converted words, rest) or None."""
    adjs = []
    i = 0
    while i < len(words) - 1 and looks_adj(words[i], lex):
        adjs.append(words[i])
        i += 1
    if i >= len(words):
        return None
    head = words[i]
    m = re.match(r"^([А-Яа-яЁё-]+)([,:;]?)$", head)
    if not m:
        return None
    r = noun_acc(m.group(1), lex)
    if not r:
        return None
    acc, gender = r
    out = []
    for a in adjs:
        x = adj_acc(a, gender, lex)
        if not x:
            return None
        out.append(x)
    out.append(acc + m.group(2))
    return out, words[i + 1:]


def verbal_phrase(heading, lex):
    """«Создание резервной копии» -> «создать резервную копию», or None if unsure."""
    words = heading.rstrip(":. ").split()
    if not words:
        return None
    verbs = []
    w0 = words[0].lower()
    if w0 not in VERBAL:
        return None
    verbs.append(VERBAL[w0])
    rest = words[1:]
    if len(rest) >= 2 and rest[0] in ("и", "или") and rest[1].lower() in VERBAL:
        verbs.append(rest[0])
        verbs.append(VERBAL[rest[1].lower()])
        rest = rest[2:]
    if not rest:
        return None
    if rest[0].lower() in PREPS:
        # «Выход из системы, выключение компьютера …»: a list of actions, not one
        for prev, w in zip(rest, rest[1:]):
            if w.lower().strip(",") in VERBAL and (prev.endswith(",") or prev in ("и", "или")):
                return None
        if len(verbs) == 1:
            verbs[0] = REFLEXIVE.get(verbs[0], verbs[0])
        return " ".join(verbs + rest)
    if LAT.match(rest[0][:1]) and CYR.search(rest[0]):
        return None          # «PGP-ключей» declines, and rules can't tell how
    if rest[0][:1] in "«\"" or LAT.match(rest[0][:1]) or rest[0][:1].isdigit():
        return " ".join(verbs + rest)
    if verbs[0] == "работать":
        return None
    r = np_acc(rest, lex)
    if not r:
        return None
    conv, rest = r
    if rest and rest[0] in ("и", "или") and len(rest) > 1:
        if rest[1].lower() in PREPS or rest[1].lower() in VERBAL:
            return None
        r2 = np_acc(rest[1:], lex)
        if not r2:
            return None
        conv = conv + [rest[0]] + r2[0]
        rest = r2[1]
    return " ".join(verbs + conv + rest)


def noun_acc_first(phrase):
    """Accusative of the leading verbal noun(s) only, for the safe wording."""
    def one(w):
        if w.endswith("ка") or w.endswith("ция") or w.endswith("ка,"):
            return w[:-1] + ("у" if w.endswith("а") else "ю")
        if w.endswith("а"):
            return w[:-1] + "у"
        if w.endswith("я"):
            return w[:-1] + "ю"
        return w
    words = phrase.split()
    words[0] = one(words[0])
    if len(words) > 2 and words[1] in ("и", "или") and words[2].lower() in VERBAL:
        words[2] = one(words[2])
    return " ".join(words)


HOWTO_FORMS = [
    ("Как {p}?", 4), ("Подскажи, как {p}.", 2), ("Как мне {p}?", 2),
    ("Что делать, если нужно {p}?", 1), ("Объясни, как {p}.", 1), ("Как можно {p}?", 1),
    ("Расскажи, как {p}.", 1),
]
SAFE_HOWTO_FORMS = [
    ("Как выполнить {acc}?", 2), ("Как выполняется {nom}?", 2), ("Расскажи про {acc}.", 1),
    ("Подскажи, как выполнить {acc}.", 1),
]
TOPIC_FORMS = [
    ("Что такое «{h}»?", 3), ("Расскажи про «{h}».", 3), ("Объясни, что значит «{h}».", 2),
    ("Что означает «{h}»?", 1),
]
COMMAND_FORMS = [("Что делает команда «{h}»?", 3), ("Для чего нужна команда «{h}»?", 2)]
TOOL_FORMS = [("Как вызвать {kind} «{h}»?", 2), ("Где найти {kind} «{h}»?", 1)]
FUNC_FORMS = [("Что делает функция {h}?", 3), ("Для чего нужна функция {h}?", 2)]


def pick(rng, forms, **kw):
    total = sum(w for _, w in forms)
    x = rng.random() * total
    for f, w in forms:
        x -= w
        if x < 0:
            return f.format(**kw)
    return forms[-1][0].format(**kw)


HEAD_PATTERNS = [
    ("howto", re.compile(r"^Подскажи, как сделать: (.*?)(?: \((.*)\))?\.$")),
    ("howto", re.compile(r"^Как выполнить (.*?)(?: \((.*)\))?\?$")),
    ("howto", re.compile(r"^Объясни: (.*?)(?: \((.*)\))?\.$")),
    ("topic", re.compile(r"^Объясни, что значит «(.*)»(?: \((.*)\))?\.$")),
    ("topic", re.compile(r"^Что такое «(.*)»(?: \((.*)\))?\?$")),
    ("topic", re.compile(r"^Расскажи про «(.*)»(?: \((.*)\))?\.$")),
]


def clean_context(ctx):
    if not ctx:
        return None
    ctx = re.sub(r"^DC - ", "", ctx)
    ctx = re.sub(r"^(Глава|Часть|Приложение)\s+[\dA-ZА-Я]+\.\s*", "", ctx)
    ctx = re.sub(r"^([A-ZА-Я]\.)?\d+(\.\d+)*\.?\s+", "", ctx).strip()
    return ctx or None


COMMAND_SOURCES = {"libreoffice-help-ru", "gimp-help-ru", "doublecmd-help-ru"}


def heading_question(user, rng, lex, source=""):
    """A natural question for a help-section pair, None to drop the pair."""
    for kind, pat in HEAD_PATTERNS:
        m = pat.match(user)
        if m:
            break
    else:
        return user          # the heading already was a question
    head, ctx = m.group(1).strip(), clean_context(m.group(2))
    if ctx and ctx.lower() == head.lower():
        ctx = None
    low = head.lower().rstrip(":")
    if head.endswith((",", ";")) or low.startswith("если "):
        return None
    if low in NOTE_WORDS:
        return None
    if low in TOPIC_WORDS:
        return topic_question(ctx, None, rng) if ctx else None
    m2 = re.match(r"^актив(?:ация|ируйте) (команд|инструмент|фильтр)\w*$", low)
    if m2:
        return pick(rng, TOOL_FORMS, kind={"команд": "команду", "инструмент": "инструмент",
                                            "фильтр": "фильтр"}[m2.group(1)], h=ctx) \
            if ctx else None
    m2 = re.match(r"^чтобы (.+?)(?:,? (?:выполните|сделайте|необходимо|нужно).*)?:?$", head,
                  re.I)
    if m2 and "," not in m2.group(1):
        return pick(rng, HOWTO_FORMS, p=own(lowfirst(m2.group(1))))
    vp = verbal_phrase(head, lex)
    if vp:
        return pick(rng, HOWTO_FORMS, p=lowfirst(vp))
    first = low.split()[0] if low.split() else ""
    if first in VERBAL and len(low.split()) > 1:
        nom = lowfirst(head.rstrip(":"))
        return pick(rng, SAFE_HOWTO_FORMS, nom=nom, acc=noun_acc_first(nom))
    h = upfirst(head.rstrip(":"))
    if first in INFINITIVES and source not in COMMAND_SOURCES and len(low.split()) > 1:
        return pick(rng, HOWTO_FORMS, p=own(lowfirst(head.rstrip(":"))))
    return topic_question(h, ctx, rng, kind)


def topic_question(h, ctx, rng, kind="topic"):
    h = re.sub(r"^(Глава|Часть|Приложение)\s+[\dA-ZА-Я]+\.\s*", "", h)
    if len(h) > 2 and h[0] == h[-1] == '"':
        h = h[1:-1]
    if not h:
        return None
    first = h.split()[0].lower()
    if re.match(r"^[А-ЯЁ][А-ЯЁ0-9.]{2,}$", h):
        return pick(rng, FUNC_FORMS, h=h)
    if first in INFINITIVES and kind == "topic":
        return pick(rng, COMMAND_FORMS, h=h)
    q = pick(rng, TOPIC_FORMS, h=h)
    if len(h.split()) <= 2 and ctx and ctx.lower() not in h.lower():
        q = q[:-1] + f" ({ctx})" + q[-1:]
    return q


# ---------------------------------------------------------------------------
# Answers: the first sentences, or a short list of steps.

ABBR = {"т", "е", "д", "п", "см", "напр", "др", "г", "гг", "стр", "рис", "англ", "им", "прим",
        "ред", "ср", "табл", "гл", "разд", "пер", "вып", "мин", "макс", "сек", "тыс", "млн",
        "руб", "etc", "e.g", "i.e", "ок", "проф", "акад", "св", "вкл", "выкл", "ок", "к", "ст",
        "ч", "н", "э", "вв", "в", "т.е", "т.д", "т.п", "т.к", "пр", "мм", "см", "ед", "кн",
        "ул", "доп", "англ", "лат", "нем", "франц", "букв", "искл", "отд", "vs", "no", "mr",
        "dr", "al", "ibid", "op", "cit", "resp", "approx", "ver", "vol"}

SENT_END = re.compile(r"([.!?…]+)([»\")]*)\s+(?=[«\"(\[]?[А-ЯЁA-Z0-9])")


def sentences(text):
    out, start = [], 0
    for m in SENT_END.finditer(text):
        before = text[start:m.start()]
        tok = re.search(r"([\w.]+)$", before)
        tok = tok.group(1).lower() if tok else ""
        if m.group(1) == "." and (tok in ABBR or len(tok) == 1 or tok.endswith(".")
                                  and len(tok) <= 4):
            continue
        if m.group(1) == "." and re.fullmatch(r"\d{1,2}", tok) and \
                re.fullmatch(r"\s*\d{1,2}", before):
            continue         # a list number
        out.append(text[start:m.end()].strip())
        start = m.end()
    tail = text[start:].strip()
    if tail:
        out.append(tail)
    return out


IMPERATIVE = re.compile(r"^(?:[А-ЯЁ][а-яё]*(?:ите|йте|ьте)(?:сь)?|Дважды|Затем|Теперь|"
                        r"Если|После|На|В|Для)\b")
IMP_WORD = re.compile(r"^[А-ЯЁ][а-яё]+(?:ите|йте|ьте)(?:сь)?\b")
CAPTION = re.compile(r"^(Рисунок|Рис\.|Таблица|Пример)\s+[\dA-Z]+(\.\d+)*\.?(\s|$)")
ACCESS = re.compile(r"^(Доступ к этой команде|Порядок действий|Как получить доступ)")
ENDS_OK = re.compile(r"[.!?…][»\")]*$")
BAD = re.compile(r"</?[a-zA-Z][^>]*>|\\[fs(*&e,/|^-]|&[a-z]+;|%[sdiu]\b|\{\w*\}|\$\{|"
                 r"@\w+@|\bTODO\b|\.\.\.\.|__+|\[\[|\]\]|^\s*[-—•*,;:)]|"
                 r"\((?:смотрите|см\.)\s*\)|\(\s+\)")
START_BAD = re.compile(r"^(См\.|См |Смотрите|Смотри |Подробнее|Дополнительн\w+ сведения|"
                       r"Также |А также|Или |И |Но |Это же|Такж)", re.I)


# A step that lost its icon: «Нажмите справа.», «Нажмите кнопку в панели заголовка».
LOST_ICON = re.compile(r"\b(?:Нажмите|Щёлкните|Щелкните|нажав)(?: кнопку)?"
                       r"(?:\s+(?:в|на|справа|слева|наверху|внизу|сверху)\b|\s*[,.]|$)")


def step_ok(s):
    return 8 <= len(s) <= 160 and IMP_WORD.match(s) is not None and not BAD.search(s) \
        and not LOST_ICON.search(s) and not re.search(r"\bили\.?$|одно из", s)


def as_steps(lines, intro=None):
    steps = []
    for ln in lines:
        if not step_ok(ln):
            break
        steps.append(ln if ENDS_OK.search(ln) else ln.rstrip(";:,") + ".")
        if len(steps) == MAX_STEPS:
            break
    if len(steps) < 2:
        return None
    while len(steps) >= 2:
        body = " ".join(f"{i}. {s}" for i, s in enumerate(steps, 1))
        text = f"{intro} {body}" if intro else body
        if len(text) <= MAX_ANSWER:
            return text
        steps.pop()
    return None


def answer_ok(ans, question=""):
    if not ans or len(ans) < 12 or len(ans) > MAX_ANSWER:
        return False
    if not ans[0].isupper() and not ans[0].isdigit() and not LAT.match(ans[0]) \
            and ans[0] not in "«\"":
        return False
    if START_BAD.search(ans) or BAD.search(ans) or not ENDS_OK.search(ans):
        return False
    if ans.endswith((":.", ",.", " и.", " или.", " в.", " на.")):
        return False
    if re.search(r"[а-яё][А-ЯЁ]|[a-z][А-ЯЁ]|[а-яё][A-Z]", ans):
        return False        # words glued together by the extraction
    if ans.count("«") != ans.count("»") or ans.count("(") != ans.count(")"):
        return False
    if cyr_share(ans) < 0.6 or len(CYR.findall(ans)) < 10:
        return False
    # menu-path leftovers: «Формат - Ячейки - Число» and little else
    words = re.findall(r"[А-Яа-яЁё]{3,}", re.sub(r"\S+(?:\s+(?:-|▸|→|>)\s+\S+)+", " ", ans))
    if len(words) < 3:
        return False
    q = re.sub(r"\W+", " ", question.lower()).strip()
    a = re.sub(r"\W+", " ", ans.lower()).strip()
    if q and (a == q or (len(a) < 80 and a in q)):
        return False
    return True


def clean_lines(text):
    lines = [ln.strip() for ln in text.split("\n")]
    out, skip = [], 0
    for ln in lines:
        if not ln:
            continue
        if ACCESS.match(ln):
            skip = 3
            continue
        if skip:
            skip -= 1
            if not ENDS_OK.search(ln) or re.match(r"^(Меню|Выберите|На панели|Значок|Клавиш"
                                                   r"|Щёлкните|Нажмите|Откройте меню)", ln):
                continue
            skip = 0
        if CAPTION.match(ln):
            continue
        out.append(ln)
    return out


def cut_answer(text, question=""):
    """The first one to three sentences, or a short list of steps; None if nothing fits."""
    lines = clean_lines(text)
    if not lines:
        return None
    first = lines[0]
    if first.endswith(":") and len(lines) > 2:
        s = as_steps(lines[1:], first)
        if s and answer_ok(s, question):
            return s
        return None
    if step_ok(first) and len(lines) > 1 and step_ok(lines[1]):
        s = as_steps(lines)
        if s and answer_ok(s, question):
            return s
    pool = sentences(first)
    if len(first) < 120 and ENDS_OK.search(first) and len(lines) > 1 \
            and ENDS_OK.search(lines[1]) and lines[1][:1].isupper():
        pool += sentences(lines[1])
    out = []
    for s in pool[:3]:
        cand = " ".join(out + [s])
        if len(cand) > MAX_ANSWER:
            break
        out.append(s)
        if len(cand) > 200:
            break
    ans = " ".join(out)
    return ans if answer_ok(ans, question) else None


# ---------------------------------------------------------------------------
# Package descriptions and manual pages.

PKG_Q = [re.compile(r"^Расскажи о пакете (\S+)\.$"), re.compile(r"^Для чего нужен (\S+)\?$"),
         re.compile(r"^Что делает (\S+)\?$"), re.compile(r"^Что такое (\S+)\?$")]
PROGRAM_FORMS = [("Что такое {x}?", 3), ("Зачем нужен {x}?", 2),
                 ("Для чего нужна программа {x}?", 2), ("Расскажи про {x}.", 2),
                 ("Для чего нужен пакет {x}?", 1)]
PACKAGE_FORMS = [("Что такое {x}?", 2), ("Зачем нужен пакет {x}?", 2),
                 ("Для чего нужен пакет {x}?", 2), ("Расскажи про пакет {x}.", 2),
                 ("Что содержит пакет {x}?", 1)]


def package_pair(user, asst, rng):
    for p in PKG_Q:
        m = p.match(user)
        if m:
            break
    else:
        return None
    x = m.group(1)
    libish = re.match(r"^(lib|fonts-|python3?-|gir\d|ruby-|node-|golang-|r-cran-|texlive-|"
                      r"php-|perl-|x11-|xfonts-|kde|qml)", x) or \
        re.search(r"-(dev|data|doc|common|dbg|tools|utils|plugins?|bin|l10n|locales?|"
                  r"extras?|core|dicts?|themes?|icons?)$", x)
    q = pick(rng, PACKAGE_FORMS if libish else PROGRAM_FORMS, x=x)
    paras = [p.strip() for p in asst.split("\n") if p.strip()]
    if not paras:
        return None
    head = paras[0]
    # The short description is a title without a full stop: make it the first sentence.
    if not ENDS_OK.search(head):
        head += "."
    a = cut_answer("\n".join([head] + paras[1:]), q)
    return (q, a) if a else None


MAN_SECTION_FORMS = {
    "1": [("Что делает команда {x}?", 3), ("Для чего нужна команда {x}?", 2)],
    "8": [("Что делает команда {x}?", 3), ("Для чего нужна команда {x}?", 2)],
    "2": [("Что делает системный вызов {x}()?", 3), ("Для чего нужен вызов {x}()?", 2)],
    "3": [("Что делает функция {x}()?", 3), ("Для чего нужна функция {x}()?", 2)],
}
MAN_OTHER_FORMS = [("Что такое {x}?", 2), ("Расскажи про {x}.", 1)]
MAN_Q = re.compile(r"^(?:Что делает|Для чего нужна?|Расскажи про|Что такое) (\S+?)[.?]$")
MAN_SKIP = re.compile(r"^(Требования макроса|Все функции|Начиная с glibc|#include|Since|"
                      r"Версии|_[A-Z]|Если не указано|Эти функции устарели|.*:$)")


def man_sections(path):
    sec = {}
    with open(path, encoding="utf-8") as f:
        for ln in f:
            m = re.match(r"^([\w.+-]+)\.(\d)[a-z]*$", ln.strip())
            if m:
                sec.setdefault(m.group(1), m.group(2))
    return sec


def manpage_pair(user, asst, rng, sections):
    m = MAN_Q.match(user)
    if not m:
        return None
    x = m.group(1)
    sec = sections.get(x, "")
    q = pick(rng, MAN_SECTION_FORMS.get(sec, MAN_OTHER_FORMS), x=x)
    lines = [ln.strip() for ln in asst.split("\n") if ln.strip()]
    parts = []
    if lines:
        nm = re.match(r"^([\w., +-]+?)\s+[-—]\s+(.+)$", lines[0])
        if nm:
            desc = nm.group(2).rstrip(".")
            parts.append(f"{x} — {desc}.")
            lines = lines[1:]
    rest = [ln for ln in lines if not MAN_SKIP.match(ln)]
    if rest:
        sents = [s for s in sentences(rest[0]) if ENDS_OK.search(s)]
        for s in sents[:2]:
            if len(" ".join(parts + [s])) > MAX_ANSWER:
                break
            parts.append(s)
            if len(parts) >= 2:
                break
    a = " ".join(parts)
    return (q, a) if answer_ok(a, q) else None


# ---------------------------------------------------------------------------
# Option lists and flag lists of the manual pages.

def split_option(line):
    """«-s служба, --service служба Заменить …» -> ("-s служба, --service служба", "Заменить …")."""
    toks = re.sub(r"\\[,/]", "", line).split()
    keys_text = []
    for i, t in enumerate(toks):
        nxt = toks[i + 1] if i + 1 < len(toks) else ""
        if re.match(r"^-{1,2}[\w?]", t) and not CYR.match(t[1:2]):
            keys_text.append(t)
        elif keys_text and not keys_text[-1].endswith(",") and (
                not re.search(r"[а-яё]", t) and not re.match(r"^[А-ЯЁ][а-яё]", t)
                and re.match(r"^[\w\[\]<>=.|-]+,?$", t)
                or t.endswith(",") and nxt.startswith("-")):
            keys_text.append(t)
        else:
            break
    if not keys_text or keys_text[-1].endswith(","):
        return None
    desc = " ".join(toks[len(keys_text):])
    if not re.match(r"^[(А-Яа-яЁё]", desc):
        return None
    return " ".join(keys_text), desc


CONST_LINE = re.compile(r"^([A-Z_][A-Z0-9_]{2,})\s+(?:\(([^)]{3,60})\)\s+)?(?=[А-ЯЁ])(.+)$")
INF_START = re.compile(r"^(?:не )?([а-яё]+(?:ть|ти|чь)(?:ся)?)\b")


def option_desc(d):
    d = re.sub(r"\\[,/]", "", d).strip()
    s = sentences(d)[0] if d else ""
    if len(s) > 220 or len(CYR.findall(s)) < 12 or cyr_share(s) < 0.6 or BAD.search(s):
        return None
    if s.count("(") != s.count(")") or s.count("«") != s.count("»"):
        return None
    if s.endswith(":") or re.match(r"^[а-яё]+ [А-ЯЁ]", s):
        return None
    s = s.rstrip(";,")
    if not ENDS_OK.search(s):
        s += "."
    if s.endswith((" и.", " или.", " в.", " на.", " с.", " .", "..")):
        return None
    return s


def option_pairs(path, rng):
    """Pairs about command keys, flags and error codes of the manual pages."""
    out = []
    page = sec = None
    part = ""
    seen_err = collections.Counter()
    with open(path, encoding="utf-8") as f:
        lines = [ln.strip() for ln in f]
    for i, ln in enumerate(lines):
        if not ln:
            continue
        m = re.match(r"^([\w.+-]+)\.(\d)[a-z]*$", ln)
        if m and (i == 0 or not lines[i - 1]):
            page, sec = m.group(1), m.group(2)
            continue
        if len(ln) < 40 and re.match(r"^[А-ЯЁ][а-яё ]+$", ln):
            part = ln.lower()
            continue
        if not page:
            continue
        m = split_option(ln) if ln.startswith("-") else None
        if m and sec in ("1", "8"):
            keys_text, desc = m[0], option_desc(m[1])
            if not desc:
                continue
            keys = keys_text.split(", ")
            key = keys[0].split("=")[0].split(" ")[0]
            inf = INF_START.match(desc)
            r = rng.random()
            if inf and r < 0.5:
                goal = desc.rstrip(".")
                q = rng.choice([f"Какой ключ команды {page} позволяет {goal}?",
                                f"Как в {page} {goal}?"])
                a = f"Ключ {keys_text}." if len(keys) == 1 else f"Ключи {keys_text}."
                a = a.replace(".. ", ". ")
            else:
                q = f"Что означает ключ {key} у команды {page}?"
                a = f"Ключ {keys_text}: {lowfirst(desc)}"
            out.append((q, a))
            continue
        m = CONST_LINE.match(ln)
        if m and sec in ("2", "3", "4", "5", "7"):
            name, note, desc = m.group(1), m.group(2), option_desc(m.group(3))
            if not desc or name in ("ISO", "UTF", "ASCII", "POSIX", "GNU", "UNIX", "URL"):
                continue
            where = {"2": f"у вызова {page}()"}.get(sec, f"в справке по {page}({sec})")
            if page == "errno" and re.match(r"^E[A-Z0-9]+$", name):
                q = rng.choice([f"Что означает код ошибки {name}?",
                                f"Какая ошибка называется {name}?"])
                a = f"{name}: {lowfirst(desc)}"
            elif part.startswith("ошибк") and re.match(r"^E[A-Z0-9]+$", name) \
                    and sec in ("2", "3"):
                seen_err[(page, name)] += 1
                if seen_err[(page, name)] > 1:
                    continue
                call = {"2": f"{page}()", "3": f"{page}()"}.get(sec, page)
                q = rng.choice([f"Что означает ошибка {name} у {call}?",
                                f"Когда {call} возвращает ошибку {name}?"])
                a = f"{name}: {lowfirst(desc)}"
            else:
                word = "флаг" if re.search(r"_", name) else "значение"
                q = rng.choice([f"Что означает {word} {name} {where}?",
                                f"Что делает {word} {name} {where}?"])
                a = f"{name}" + (f" ({note})" if note else "") + f": {lowfirst(desc)}"
            if len(a) <= MAX_ANSWER:
                out.append((q, a))
    return out


# ---------------------------------------------------------------------------
# Numbered steps in the help texts: «Чтобы …: 1. … 2. …».

GOAL = re.compile(r"^Чтобы ([^,:]{6,120}?)(?:, (?:выполните|сделайте|нужно|необходимо|"
                  r"следуйте|используйте следующие)[^:]*)?:$")


YOUR = {"ваш": "свой", "вашу": "свою", "вашего": "своего", "вашей": "своей", "ваши": "свои",
        "вашим": "своим", "вашими": "своими", "вашем": "своём", "ваше": "своё",
        "вашему": "своему", "ваших": "своих", "ваша": "своя"}


def own(goal):
    """The reader's «ваш» becomes the asker's «свой» once the goal is a question."""
    return re.sub(r"\b[Вв]аш\w*", lambda m: YOUR.get(m.group(0).lower(), m.group(0)), goal)


def step_pairs(tdir, rng, names=("gnome-help-ru", "libreoffice-help-ru", "kde-handbooks-ru",
                                 "gimp-help-ru", "doublecmd-help-ru", "mplayer-doc-ru",
                                 "debian-handbook-ru", "omegat-doc-ru", "aptitude-doc-ru",
                                 "installation-guide-ru", "ubuntu-packaging-guide-ru",
                                 "bibletime-doc-ru", "kicad-doc-ru")):
    out = []
    for name in names:
        path = os.path.join(tdir, name + ".txt")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            paras = [p.strip() for p in re.split(r"\n\s*\n", f.read()) if p.strip()]
        for i, p in enumerate(paras):
            m = GOAL.match(p)
            if not m or "одно из" in p or "\n" in p:
                continue
            steps = as_steps(paras[i + 1:i + 1 + MAX_STEPS + 3])
            if not steps:
                continue
            q = pick(rng, HOWTO_FORMS, p=own(lowfirst(m.group(1))))
            if answer_ok(steps, q):
                out.append((q, steps, name + "-steps"))
    return out


# ---------------------------------------------------------------------------

HELP_SOURCES = {"aptitude-doc-ru", "debian-faq-ru", "debian-handbook-ru", "doublecmd-help-ru",
                "gimp-help-ru", "gnome-help-ru", "installation-guide-ru", "kde-handbooks-ru",
                "libreoffice-help-ru", "mplayer-doc-ru"}
PASS_THROUGH = {"fortunes", "wesnoth", "freedroidrpg"}


class Improver:
    """Rewrites template pairs; one instance per run, with its own seeded RNG."""

    def __init__(self, tdir, rng):
        self.tdir, self.rng = tdir, rng
        self.lex = Lexicon(tdir)
        man = os.path.join(tdir, "manpages-ru.txt")
        self.sections = man_sections(man) if os.path.exists(man) else {}

    def improve(self, source, user, asst):
        """(user, assistant) to keep, or None to drop the pair."""
        if source in PASS_THROUGH:
            return user, asst
        if source == "debian-descriptions":
            return package_pair(user, asst, self.rng)
        if source == "manpages":
            return manpage_pair(user, asst, self.rng, self.sections)
        q = heading_question(user, self.rng, self.lex, source)
        if not q:
            return None
        a = cut_answer(asst, q)
        return (q, a) if a else None

    def extra(self):
        """New (user, assistant, source) pairs: manual-page options, then help steps."""
        man = os.path.join(self.tdir, "manpages-ru.txt")
        opts = option_pairs(man, self.rng) if os.path.exists(man) else []
        steps = step_pairs(self.tdir, self.rng)
        return [(u, a, "manpages-options") for u, a in opts] + steps


if __name__ == "__main__":
    import random
    import sys
    imp = Improver(sys.argv[1], random.Random(1))
    for line in sys.stdin:
        rec = json.loads(line)
        print(imp.improve(rec.get("source", ""), rec["user"], rec["assistant"]))
