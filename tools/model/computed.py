#!/usr/bin/python3
"""Writes conversations/computed.jsonl: conversations whose answers are calculated, so they are always right.
Plain Python 3, standard library only, deterministic (fixed seed).

    python3 computed.py [--sample N]
"""
import json
import os
import random
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "conversations", "computed.jsonl")
rng = random.Random(20261218)

# The evaluation questions that concern this file; they must never be a first question.
EVAL = {"сколько будет дважды два?", "сколько минут в часе?", "сколько дней в году?"}


# ---------------------------------------------------------------- grammar helpers
def plural(n, one, few, many):
    """Form of the noun after the number n: 1 минута, 2 минуты, 5 минут, 11 минут, 21 минута."""
    n = abs(n)
    if n % 10 == 1 and n % 100 != 11:
        return one
    if 2 <= n % 10 <= 4 and not 12 <= n % 100 <= 14:
        return few
    return many


def prep(n, sg, pl):
    """Noun in the prepositional after a number: в 1 часе, в 21 часе, в 5 часах, в 11 часах."""
    return sg if n % 10 == 1 and n % 100 != 11 else pl


def fmt(n):
    """Digits as written in Russian text: 1440, 86 400, 1 000 000 (groups from five digits on)."""
    s = str(abs(n))
    if len(s) >= 5:
        parts = []
        while s:
            parts.insert(0, s[-3:])
            s = s[:-3]
        s = " ".join(parts)
    return ("−" if n < 0 else "") + s


def cnt(n, one, few, many):
    return f"{fmt(n)} {plural(n, one, few, many)}"


UNITS = ["ноль", "один", "два", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять",
         "десять", "одиннадцать", "двенадцать", "тринадцать", "четырнадцать", "пятнадцать",
         "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"]
TENS = ["", "", "двадцать", "тридцать", "сорок", "пятьдесят", "шестьдесят", "семьдесят",
        "восемьдесят", "девяносто"]
HUNDREDS = ["", "сто", "двести", "триста", "четыреста", "пятьсот", "шестьсот", "семьсот",
            "восемьсот", "девятьсот"]


def words(n):
    """Number in words, nominative, 0..999 999 (masculine)."""
    if n == 0:
        return "ноль"
    out = []
    th, n = divmod(n, 1000)
    if th:
        if th == 1:
            out.append("тысяча")
        else:
            w = words(th).split()
            if w[-1] == "один":
                w[-1] = "одна"
            elif w[-1] == "два":
                w[-1] = "две"
            out += w + [plural(th, "тысяча", "тысячи", "тысяч")]
    h, n = divmod(n, 100)
    if h:
        out.append(HUNDREDS[h])
    if n >= 20:
        out.append(TENS[n // 10])
        if n % 10:
            out.append(UNITS[n % 10])
    elif n:
        out.append(UNITS[n])
    return " ".join(out)


TIMES = {2: "дважды", 3: "трижды", 4: "четырежды", 5: "пятью", 6: "шестью", 7: "семью",
         8: "восемью", 9: "девятью"}

WEEKDAYS = ["понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"]
MONTHS = ["январь", "февраль", "март", "апрель", "май", "июнь", "июль", "август", "сентябрь",
          "октябрь", "ноябрь", "декабрь"]
MONTHS_PREP = ["январе", "феврале", "марте", "апреле", "мае", "июне", "июле", "августе",
               "сентябре", "октябре", "ноябре", "декабре"]
MONTHS_GEN = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа",
              "сентября", "октября", "ноября", "декабря"]


def leap(y):
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def month_days(m, y=None):
    if m == 1:
        return 29 if y is not None and leap(y) else 28
    return 30 if m in (3, 5, 8, 10) else 31


def cap(s):
    return s[0].upper() + s[1:]


def pick(xs):
    return xs[rng.randrange(len(xs))]


# ---------------------------------------------------------------- system prompts
SHORT = "Отвечай коротко."
CUSTOM = [SHORT, "Отвечай одним предложением.", "Ты учитель математики.", "Ты помощник по математике.",
          "Отвечай кратко и по делу."]


def system():
    r = rng.random()
    if r < 0.85:
        return None
    if r < 0.95:
        return pick(CUSTOM)
    return ""


# ---------------------------------------------------------------- generators
# Each returns (first question, reply for the default voice, short reply, follow-ups) where
# follow-ups is a list of (question, reply) that lean on the answer.

def gen_add():
    a, b = rng.randint(1, 1000), rng.randint(1, 1000)
    if rng.random() < 0.4:
        a, b = rng.randint(2, 99), rng.randint(2, 99)
    r = a + b
    small = a <= 20 and b <= 20
    qs = [f"Сколько будет {a} + {b}?", f"сколько будет {a} плюс {b}", f"{a} плюс {b} =?",
          f"{a}+{b}", f"Посчитайте, пожалуйста, {a} + {b}.", f"сложи {a} и {b}",
          f"Чему равна сумма чисел {a} и {b}?", f"скока будет {a}+{b}", f"{a} + {b} сколько?",
          f"Помогите сложить {a} и {b}."]
    if small:
        qs += [f"сколько будет {words(a)} плюс {words(b)}", f"{cap(words(a))} плюс {words(b)} — сколько?"]
    reps = [f"{a} + {b} = {r}.", f"Будет {r}: {a} плюс {b} равно {r}.", f"Получается {r}.",
            f"{r}. Проверка: {r} − {b} = {a}."]
    if a <= 100 and b <= 100:
        reps.append(f"Будет {r}: {words(a)} плюс {words(b)} — {words(r)}.")
    fol = []
    k = rng.randint(2, 200)
    fol.append((pick([f"а если ещё прибавить {k}?", f"А плюс {k}?", f"прибавь к этому {k}"]),
                f"{r} + {k} = {r + k}."))
    if r > 10:
        k2 = rng.randint(1, r - 1)
        fol.append((pick([f"а теперь отними {k2}", f"А минус {k2}?"]), f"{r} − {k2} = {r - k2}."))
    return pick(qs), pick(reps), f"{r}.", fol


def gen_sub():
    a = rng.randint(10, 1000)
    b = rng.randint(1, a)
    if rng.random() < 0.3:
        a = rng.choice([100, 200, 500, 1000])
        b = rng.randint(1, a - 1)
    r = a - b
    small = a <= 20
    qs = [f"Сколько будет {a} − {b}?", f"сколько будет {a} минус {b}", f"{a}-{b}",
          f"{a} минус {b} =?", f"Вычтите {b} из {a}.", f"от {a} отнять {b} сколько будет",
          f"Чему равна разность {a} и {b}?", f"посчитай {a} - {b}", f"{a} - {b} = ?",
          f"Сколько останется, если от {a} отнять {b}?"]
    if small:
        qs += [f"сколько будет {words(a)} минус {words(b)}"]
    reps = [f"{a} − {b} = {r}.", f"Будет {r}.", f"Получится {r}: {a} минус {b} равно {r}.",
            f"{r}. Проверить легко: {r} + {b} = {a}."]
    if a <= 100:
        reps.append(f"Останется {r}: {words(a)} минус {words(b)} — {words(r)}.")
    k = rng.randint(1, 100)
    fol = [(pick([f"а если прибавить {k}?", f"А плюс {k}?"]), f"{r} + {k} = {r + k}.")]
    return pick(qs), pick(reps), f"{r}.", fol


def gen_mul():
    if rng.random() < 0.6:
        a, b = rng.randint(2, 9), rng.randint(2, 9)
    else:
        a, b = rng.randint(2, 20), rng.randint(2, 20)
    r = a * b
    qs = [f"Сколько будет {a} на {b}?", f"{a} умножить на {b}", f"сколько будет {a}*{b}",
          f"{a} x {b} сколько", f"Чему равно произведение {a} и {b}?", f"Умножьте {a} на {b}.",
          f"{a}×{b}=?", f"скока будет {a} на {b}", f"Помогите: {a} умножить на {b}."]
    if a <= 20 and b <= 20:
        qs += [f"сколько будет {words(a)} на {words(b)}", f"{cap(words(a))} умножить на {words(b)} — это сколько?",
               f"Сколько будет {words(a)} умножить на {words(b)}?"]
    if a in TIMES and b <= 9 and not (a == 2 and b == 2):
        qs += [f"сколько будет {TIMES[a]} {words(b)}", f"{cap(TIMES[a])} {words(b)} — сколько?",
               f"{TIMES[a]} {words(b)} сколько будет"]
    reps = [f"{a} × {b} = {r}.", f"Будет {r}: {words(a)} умножить на {words(b)} — {words(r)}.",
            f"Получится {r}.", f"{r}. {cap(words(a))} на {words(b)} — {words(r)}.",
            f"{a} умножить на {b} равно {r}."]
    fol = []
    ds = [d for d in range(2, 13) if r % d == 0 and d not in (a, b)]
    if ds:
        d = pick(ds)
        fol.append((pick([f"а если поделить на {d}?", f"А разделить на {d}?", f"а это на {d} поделить"]),
                    f"{r} : {d} = {r // d}."))
    fol.append((pick(["а если умножить на 2?", "А удвоить?"]), f"{r} × 2 = {r * 2}."))
    if a != b:
        fol.append((f"а {b} на {a}?", f"Тоже {r}: от перестановки множителей произведение не меняется."))
    return pick(qs), pick(reps), f"{r}.", fol


def gen_div():
    b = rng.randint(2, 20)
    q = rng.randint(2, 50 if rng.random() < 0.5 else 20)
    a = b * q
    qs = [f"Сколько будет {a} разделить на {b}?", f"{a} поделить на {b}", f"{a}/{b}",
          f"сколько будет {a} : {b}", f"Разделите {a} на {b}.", f"{a} делить на {b} сколько",
          f"Чему равно частное {a} и {b}?", f"{a} разделить на {b} =?",
          f"помоги разделить {a} на {b}", f"{a} на {b} поделить сколько выйдет"]
    reps = [f"{a} : {b} = {q}.", f"Будет {q}: {q} × {b} = {a}.", f"Получится {q}, без остатка.",
            f"{q}. Проверка: {q} умножить на {b} — как раз {a}."]
    fol = []
    ds = [d for d in range(2, 11) if q % d == 0]
    if ds:
        d = pick(ds)
        fol.append((pick([f"а если ещё на {d}?", f"А потом разделить на {d}?"]), f"{q} : {d} = {q // d}."))
    fol.append((pick(["а умножить обратно?", "А если проверить умножением?"]), f"{q} × {b} = {a}, всё сходится."))
    return pick(qs), pick(reps), f"{q}.", fol


def gen_percent():
    p = rng.choice([1, 2, 5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 80, 90, 100])
    n = rng.choice([100, 200, 300, 400, 500, 600, 800, 1000, 1200, 1500, 2000, 2500, 3000, 4000,
                    5000, 10000, 20000, 50000])
    if (n * p) % 100:
        p = 10
    r = n * p // 100
    pw = plural(p, "процент", "процента", "процентов")
    equal = "равен" if p % 10 == 1 and p % 100 != 11 else "равны"
    qs = [f"Сколько будет {p} % от {n}?", f"{p}% от {fmt(n)}", f"сколько {p} {pw} от {n}",
          f"Найдите {p} % от числа {fmt(n)}.", f"посчитай {p} {pw} от {n}",
          f"Чему {equal} {p} % от {fmt(n)}?", f"{p} {pw} от {n} это сколько", f"скока {p}% от {n}"]
    why = {50: "половина", 25: "четверть", 10: "десятая часть", 20: "пятая часть", 75: "три четверти",
           100: "всё число целиком", 1: "сотая часть"}
    reps = [f"{p} % от {fmt(n)} — это {fmt(r)}.", f"Будет {fmt(r)}: {fmt(n)} × {p} : 100 = {fmt(r)}.",
            f"{fmt(r)}. Один процент от {fmt(n)} — это {fmt(n // 100)}, а {p} {pw} — в {p} раз больше."
            if p > 1 else f"{fmt(r)}: один процент — это сотая часть числа."]
    if p in why:
        reps.append(f"{fmt(r)}: {p} % — это {why[p]} от {fmt(n)}.")
    fol = []
    if p != 100:
        fol.append(("а сколько останется?", f"Останется {fmt(n - r)}: {fmt(n)} − {fmt(r)}."))
    return pick(qs), pick(reps), f"{fmt(r)}.", fol


def gen_square():
    n = rng.randint(2, 30) if rng.random() < 0.8 else rng.choice([40, 50, 60, 70, 80, 90, 100])
    r = n * n
    qs = [f"Сколько будет {n} в квадрате?", f"{n} в квадрате", f"квадрат числа {n}",
          f"Чему равен квадрат {n}?", f"{n}²", f"сколько будет {n} умножить само на себя",
          f"возведи {n} в квадрат", f"{n} во второй степени сколько"]
    reps = [f"{n}² = {fmt(r)}.", f"{fmt(r)}: {n} × {n} = {fmt(r)}.", f"Квадрат числа {n} равен {fmt(r)}.",
            f"Будет {fmt(r)}."]
    fol = [(pick(["а в кубе?", "А куб?"]), f"{n}³ = {fmt(r * n)}: {fmt(r)} × {n}.")] if n <= 20 else []
    return pick(qs), pick(reps), f"{fmt(r)}.", fol


def gen_compare():
    a = rng.randint(1, 1000)
    b = rng.randint(1, 1000)
    if rng.random() < 0.4:  # digits swapped: 456 and 465
        s = str(a).zfill(3)
        if len(set(s)) > 1:
            t = s[0] + s[2] + s[1] if rng.random() < 0.5 else s[1] + s[0] + s[2]
            b = int(t)
    if a == b or b == 0:
        b = a + rng.randint(1, 9)
    big, small = max(a, b), min(a, b)
    qs = [f"Что больше: {a} или {b}?", f"что больше {a} или {b}", f"Какое число больше, {a} или {b}?",
          f"{a} или {b} — какое меньше?", f"сравни {a} и {b}", f"Больше ли {a}, чем {b}?",
          f"какое число меньше {a} или {b}"]
    k = rng.randrange(len(qs))
    q = qs[k]
    d = big - small
    if "меньше" in q:
        reps = [f"Меньше {small}: {small} < {big}.", f"{small} меньше, чем {big}, на {d}.",
                f"{small}. Разница между ними — {d}."]
        short = f"{small}."
    elif q.startswith("Больше ли"):
        if a > b:
            reps = [f"Да, {a} больше, чем {b}, на {d}.", f"Да: {a} > {b}."]
            short = "Да."
        else:
            reps = [f"Нет, {a} меньше, чем {b}, на {d}.", f"Нет: {a} < {b}."]
            short = "Нет."
    elif q.startswith("сравни"):
        reps = [f"{big} > {small}: {big} больше на {d}.", f"{small} < {big}, разница — {d}."]
        short = f"{big} > {small}."
    else:
        reps = [f"Больше {big}: {big} > {small}.", f"{big} больше, чем {small}, на {d}.",
                f"{big}. Разница между ними — {d}."]
        short = f"{big}."
    return q, pick(reps), short, [("а на сколько?", f"На {d}: {big} − {small} = {d}.")]


def gen_month():
    m = rng.randrange(12)
    if m == 1 and rng.random() < 0.7:
        y = rng.randint(1900, 2100)
        nd = month_days(1, y)
        why = ("год високосный" if leap(y) else "год не високосный")
        qs = [f"Сколько дней в феврале {y} года?", f"сколько дней было в феврале {y}",
              f"В феврале {y} года 28 или 29 дней?", f"февраль {y} сколько дней"]
        reps = [f"В феврале {y} года {cnt(nd, 'день', 'дня', 'дней')}: {why}.",
                f"{cnt(nd, 'день', 'дня', 'дней').capitalize()}, потому что {y} {why}."]
        if leap(y):
            fol = [("а в следующем году?", f"В феврале {y + 1} года 28 дней: {y + 1} год не високосный.")]
        else:
            ny = next(x for x in range(y + 1, y + 9) if leap(x))
            fol = [("а когда следующий високосный?", f"Следующий високосный год после {y} — {ny}, в его феврале 29 дней.")]
        return pick(qs), pick(reps), f"{nd}.", fol
    nd = month_days(m)
    mp, mn = MONTHS_PREP[m], MONTHS[m]
    # The plain «Сколько дней в марте?» is asked in the hand-written everyday_time.jsonl.
    qs = [f"{cap(mn)} — сколько в нём дней?", f"А сколько дней в {mp}?",
          f"сколько дней длится {mn}", f"Сколько чисел в {mp}?", f"скока дней в {mp}",
          f"{mn} сколько дней", f"В {mp} 30 или 31 день?"]
    if m == 1:
        qs = [q for q in qs if "30 или 31" not in q]
    d = cnt(nd, "день", "дня", "дней")
    if m == 1:
        reps = [f"В феврале 28 дней, а в високосный год — 29.", f"28, а в високосном году 29.",
                f"Обычно 28 дней; раз в четыре года, в високосный год, — 29."]
        fol = [("а в високосном?", "В високосном году в феврале 29 дней.")]
    else:
        reps = [f"В {mp} {d}.", f"{cap(d)}.", f"{cap(mn)} длится {d}.",
                f"{cap(d)}: последнее число — {nd} {MONTHS_GEN[m]}."]
        nxt = (m + 1) % 12
        fol = [(pick([f"а в {MONTHS_PREP[nxt]}?", f"а следующий месяц?"]),
                f"В {MONTHS_PREP[nxt]} {cnt(month_days(nxt), 'день', 'дня', 'дней')}"
                + (", а в високосный год — 29." if nxt == 1 else "."))]
    return pick(qs), pick(reps), f"{nd}.", fol


def gen_leap():
    y = rng.randint(1600, 2400)
    if rng.random() < 0.25:
        y = rng.choice([1600, 1700, 1800, 1900, 2000, 2100, 2200, 2300, 2400])
    qs = [f"{y} год високосный?", f"Является ли {y} год високосным?", f"високосный ли {y} год",
          f"{y} високосный или нет", f"Был ли {y} год високосным?", f"Скажите, {y} — високосный год?",
          f"сколько дней в {y} году", f"В {y} году 365 или 366 дней?"]
    q = pick(qs)
    nd = 366 if leap(y) else 365
    if y % 400 == 0:
        why = f"он делится на 400"
    elif y % 100 == 0:
        why = f"он делится на 100, но не делится на 400"
    elif y % 4 == 0:
        why = f"он делится на 4 и не оканчивается на 00"
    else:
        why = f"{y} не делится на 4"
    if "дней" in q:
        reps = [f"В {y} году {nd} дней: {why}.", f"{nd}: {y} год {'високосный' if leap(y) else 'не високосный'}, потому что {why}."]
        short = f"{nd}."
    elif leap(y):
        reps = [f"Да, {y} год високосный: {why}.", f"Да, {why}, поэтому в нём 366 дней и есть 29 февраля.",
                f"Високосный: {why}."]
        short = "Да."
    else:
        reps = [f"Нет, {y} год не високосный: {why}.", f"Нет: {why}, поэтому в нём 365 дней.",
                f"Не високосный, в нём 365 дней: {why}."]
        short = "Нет."
    y2 = y + rng.choice([1, 2, 3, 4])
    fol = [(f"а {y2}?", (f"{y2} — високосный." if leap(y2) else f"{y2} — не високосный.")
            + (" " + ("Он делится на 400." if y2 % 400 == 0 else
                      "Он делится на 100, но не на 400." if y2 % 100 == 0 else
                      "Он делится на 4." if y2 % 4 == 0 else "Он не делится на 4.")))]
    return q, pick(reps), short, fol


TIME_KINDS = [
    # (big unit forms (nom one, few, many, prep sg, prep pl), small unit forms, factor)
    (("час", "часа", "часов", "часе", "часах"), ("минута", "минуты", "минут"), 60),
    (("минута", "минуты", "минут", "минуте", "минутах"), ("секунда", "секунды", "секунд"), 60),
    (("неделя", "недели", "недель", "неделе", "неделях"), ("день", "дня", "дней"), 7),
    (("день", "дня", "дней", "дне", "днях"), ("час", "часа", "часов"), 24),
    (("час", "часа", "часов", "часе", "часах"), ("секунда", "секунды", "секунд"), 3600),
    (("год", "года", "лет", "году", "годах"), ("месяц", "месяца", "месяцев"), 12),
]
UNIT_KINDS = [
    (("километр", "километра", "километров", "километре", "километрах"), ("метр", "метра", "метров"), 1000),
    (("метр", "метра", "метров", "метре", "метрах"), ("сантиметр", "сантиметра", "сантиметров"), 100),
    (("килограмм", "килограмма", "килограммов", "килограмме", "килограммах"), ("грамм", "грамма", "граммов"), 1000),
    (("литр", "литра", "литров", "литре", "литрах"), ("миллилитр", "миллилитра", "миллилитров"), 1000),
    (("тонна", "тонны", "тонн", "тонне", "тоннах"), ("килограмм", "килограмма", "килограммов"), 1000),
    (("сантиметр", "сантиметра", "сантиметров", "сантиметре", "сантиметрах"), ("миллиметр", "миллиметра", "миллиметров"), 10),
]


def gen_convert(kinds, unit_word):
    big, small, f = pick(kinds)
    n = rng.randint(2, 60) if rng.random() < 0.8 else rng.randint(61, 200)
    if f >= 1000 and rng.random() < 0.5:
        n = rng.randint(2, 15)
    r = n * f
    bn = cnt(n, *big[:3])
    sm = small[2]  # genitive plural: «сколько минут»
    if rng.random() < 0.7:
        # big -> small
        qs = [f"Сколько {sm} в {fmt(n)} {prep(n, big[3], big[4])}?", f"сколько {sm} в {fmt(n)} {prep(n, big[3], big[4])}",
              f"{bn} — это сколько {sm}?", f"переведи {bn} в {ACC_PL[small[0]]}", f"{bn} сколько это {sm}",
              f"Переведите {bn} в {ACC_PL[small[0]]}.", f"Сколько {sm} составляют {bn}?", f"скока {sm} в {fmt(n)} {prep(n, big[3], big[4])}"]  # prepositional, as in the first two (W2, 14:10)
        if n == 2 or n == 3:
            qs = [q for q in qs if "составляют" not in q] + [f"Сколько {sm} составляют {bn}?"]
        reps = [f"{bn.capitalize() if bn[0].isalpha() else bn} — это {cnt(r, *small)}.",
                f"{cap(cnt(r, *small))}: {fmt(n)} × {fmt(f)} = {fmt(r)}.",
                f"В {fmt(n)} {prep(n, big[3], big[4])} {cnt(r, *small)}.",
                ""]
        # «в одном часе», «в одной минуте/неделе/тонне» — gender of the big unit
        fem = big[0] in ("минута", "неделя", "тонна")
        reps[3] = f"Получится {cnt(r, *small)}: в {'одной' if fem else 'одном'} {big[3]} {cnt(f, *small)}."
        short = cnt(r, *small) + "."
        return pick(qs), pick(reps), short, []
    # small -> big
    sn = cnt(r, *small)
    bg = big[2]
    qs = [f"Сколько {bg} в {fmt(r)} {prep(r, *small_prep(small))}?", f"{sn} — это сколько {bg}?",
          f"переведи {sn} в {ACC_PL[big[0]]}", f"{sn} это сколько {bg}", f"Переведите {sn} в {ACC_PL[big[0]]}.",
          f"сколько {bg} будет {sn}"]
    reps = [f"{cap(sn)} — это {bn}.", f"{cap(bn)}: {fmt(r)} : {fmt(f)} = {fmt(n)}.",
            f"Ровно {bn}." if not bn.startswith("1 ") else f"{cap(bn)}."]
    return pick(qs), pick(reps), bn + ".", []


SMALL_PREP = {"минута": ("минуте", "минутах"), "секунда": ("секунде", "секундах"), "день": ("дне", "днях"),
              "час": ("часе", "часах"), "месяц": ("месяце", "месяцах"), "метр": ("метре", "метрах"),
              "сантиметр": ("сантиметре", "сантиметрах"), "грамм": ("грамме", "граммах"),
              "миллилитр": ("миллилитре", "миллилитрах"), "килограмм": ("килограмме", "килограммах"),
              "миллиметр": ("миллиметре", "миллиметрах")}


def small_prep(small):
    return SMALL_PREP[small[0]]


# Accusative plural after «перевести в»: перевести в минуты, в метры, в граммы.
ACC_PL = {"час": "часы", "минута": "минуты", "секунда": "секунды", "неделя": "недели", "день": "дни",
          "год": "годы", "месяц": "месяцы", "километр": "километры", "метр": "метры",
          "сантиметр": "сантиметры", "миллиметр": "миллиметры", "килограмм": "килограммы",
          "грамм": "граммы", "литр": "литры", "миллилитр": "миллилитры", "тонна": "тонны"}


def gen_time():
    q, rep, short, fol = gen_convert(TIME_KINDS, "time")
    return q, rep, short, fol


def gen_units():
    return gen_convert(UNIT_KINDS, "units")


def gen_weekday():
    d = rng.randrange(7)
    n = rng.randint(1, 30) if rng.random() < 0.8 else rng.randint(31, 400)
    fwd = rng.random() < 0.65
    t = (d + n) % 7 if fwd else (d - n) % 7
    nd = cnt(n, "день", "дня", "дней")
    today = WEEKDAYS[d]
    if fwd:
        qs = [f"Какой день недели будет через {nd}, если сегодня {today}?",
              f"сегодня {today}, какой день будет через {nd}",
              f"Если сегодня {today}, то что будет через {nd}?",
              f"Сегодня {today}. Какой день недели наступит через {nd}?",
              f"какой день недели через {nd} если сегодня {today}"]
    else:
        qs = [f"Какой день недели был {nd} назад, если сегодня {today}?",
              f"сегодня {today}, а какой день был {nd} назад",
              f"Если сегодня {today}, какой день недели был {nd} назад?",
              f"{nd} назад какой был день недели, если сегодня {today}"]
    w, rest = divmod(n, 7)
    ans = WEEKDAYS[t]
    if n < 7:
        expl = ""
    elif rest == 0:
        expl = f" {cap(nd)} — это ровно {cnt(w, 'неделя', 'недели', 'недель')}, так что день недели тот же."
    else:
        expl = (f" {cap(nd)} — это {cnt(w, 'неделя', 'недели', 'недель')} и ещё {cnt(rest, 'день', 'дня', 'дней')}"
                f", а полные недели день недели не меняют.")
    reps = [f"{cap(ans)}.{expl}", ""]
    # «Будет среда», «Была пятница», «Было воскресенье»: the verb agrees with the day
    gender = {"среда": "а", "пятница": "а", "суббота": "а", "воскресенье": "о"}.get(ans, "")
    verb = "Будет" if fwd else "Был" + gender
    reps[1] = f"{verb} {ans}.{expl}"
    m = rng.randint(1, 10)
    t2 = (d + m) % 7 if fwd else (d - m) % 7
    fq = f"а через {cnt(m, 'день', 'дня', 'дней')}?" if fwd else f"а {cnt(m, 'день', 'дня', 'дней')} назад?"
    fol = [(fq, f"Если считать от сегодняшнего дня, {'будет' if fwd else 'был' + {'среда': 'а', 'пятница': 'а', 'суббота': 'а', 'воскресенье': 'о'}.get(WEEKDAYS[t2], '')} {WEEKDAYS[t2]}.")]
    return pick(qs), pick(reps), f"{cap(ans)}.", fol


def gen_check():
    """The user asks to check a calculation; it is right or wrong."""
    op = rng.choice("+-*")
    if op == "+":
        a, b = rng.randint(10, 500), rng.randint(10, 500)
        r, sign, word = a + b, "+", "сложение"
    elif op == "-":
        a = rng.randint(50, 1000)
        b = rng.randint(1, a)
        r, sign, word = a - b, "−", "вычитание"
    else:
        a, b = rng.randint(2, 20), rng.randint(2, 12)
        r, sign, word = a * b, "×", "умножение"
    wrong = rng.random() < 0.5
    said = r + rng.choice([-10, -2, -1, 1, 2, 10]) if wrong else r
    if said < 0:
        said, wrong = r, False
    usign = {"+": "+", "−": "-", "×": "*"}[sign]
    qs = [f"Проверь: {a} {usign} {b} = {said}", f"{a} {usign} {b} = {said}, правильно?",
          f"Правильно ли я посчитал: {a} {sign} {b} = {said}?", f"верно что {a}{usign}{b}={said}?",
          f"Проверьте, пожалуйста: {a} {sign} {b} = {said}.", f"у меня вышло {a} {usign} {b} = {said}, так?"]
    if not wrong:
        reps = [f"Верно: {a} {sign} {b} = {r}.", f"Да, правильно, {r}.",
                f"Всё верно, получается {r}."]
        short = "Верно."
    else:
        reps = [f"Не совсем: {a} {sign} {b} = {r}, а не {said}.", f"Нет, ошибка: правильный ответ {r}.",
                f"Нет, будет {r}. Разница в {abs(r - said)}."]
        short = f"Нет, {r}."
    inv = {"+": f"{r} − {b} = {a}", "−": f"{r} + {b} = {a}", "×": f"{r} : {b} = {a}"}[sign]
    fol = [(pick(["а как это проверить?", "Как проверить самому?"]),
            f"Обратным действием: {inv}. Если получилось исходное число, значит, {word} сделано верно.")]
    return pick(qs), pick(reps), short, fol


KINDS = [(gen_add, 170), (gen_sub, 140), (gen_mul, 200), (gen_div, 120), (gen_percent, 100),
         (gen_square, 60), (gen_compare, 80), (gen_month, 100), (gen_leap, 90), (gen_time, 150),
         (gen_units, 140), (gen_weekday, 110), (gen_check, 60)]


def norm(q):
    """Compared without case, ё and final punctuation: «Сколько дней в мае?» = «сколько дней в мае»."""
    return " ".join(q.lower().replace("ё", "е").rstrip("?.!= ").split())


def build():
    seen, out = set(), []
    for gen, n in KINDS:
        made = tries = 0
        while made < n and tries < n * 50:
            tries += 1
            q, rep, short, fol = gen()
            key = norm(q)
            if key in seen or key in {norm(e) for e in EVAL}:
                continue
            seen.add(key)
            s = system()
            first = short if s in (SHORT, "Отвечай кратко и по делу.") else rep
            turns = [[q, first]]
            if fol and rng.random() < 0.2:
                fq, fr = pick(fol)
                turns.append([fq, fr])
            out.append({"system": s, "turns": turns})
            made += 1
    rng.shuffle(out)
    return out


# ---------------------------------------------------------------- second reader (W1)
# Applied after build(), so the random stream and every other conversation stay as they were.
def _review_text(t):
    t = t.replace("в одном дне 24 часа", "в сутках 24 часа")
    t = re.sub(r"\bв (\d+) раз больше", lambda m: f"в {m[1]} {plural(int(m[1]), 'раз', 'раза', 'раз')} больше", t)
    t = re.sub(r"это всё число целиком от ([\d ]+\d)", r"это всё число \1 целиком", t)
    t = re.sub(r"\b(\d+) процентов\b", lambda m: f"{m[1]} {plural(int(m[1]), 'процент', 'процента', 'процентов')}", t)
    t = t.replace("Чему равны 1 %", "Чему равен 1 %")
    t = re.sub(r"составляют (\d+) ", lambda m: ("составляет " if plural(int(m[1]), 1, 2, 3) == 1 else "составляют ") + m[1] + " ", t)
    acc = {"минута": "минуту", "неделя": "неделю", "тонна": "тонну"}
    t = re.sub(r"\b(переведи|Переведите) (\d+) (минута|неделя|тонна)\b", lambda m: f"{m[1]} {m[2]} {acc[m[3]]}", t)
    return t


def _one_sentence(a):
    """«Отвечай одним предложением.»: «36. Шесть на шесть — …» becomes «36: шесть на шесть — …»."""
    m = re.match(r"^(.*?[^\d])\. (\S.*)$", a) or re.match(r"^(\d[\d ]*)\. (\S.*)$", a)
    if not m or not re.search(r"[.!?] \S", a):
        return a
    first, rest = m[1], m[2]
    for lead in ("Проверка:", "Проверить легко:", "Разница между ними"):
        if rest.startswith(lead):
            return f"{first}, {rest[0].lower()}{rest[1:]}"
    if rest[0].isdigit():
        return f"{first}, потому что {rest}"
    return f"{first}: {rest[0].lower()}{rest[1:]}"


def _redundant_followup(turns):
    """A follow-up that asks what the first reply already said («а на сколько?» after «… на 36»,
    «а через 5 дней?» after a question about 5 days)."""
    if len(turns) < 2:
        return False
    (q1, a1), (q2, a2) = turns[0], turns[1]
    if q2.strip().lower() == "а на сколько?":
        d = re.match(r"На (\d+)", a2)
        if d and re.search(rf"(?<![\d]){d[1]}(?![\d])", a1):
            return True
    m2 = re.match(r"а (?:через )?(\d+) (?:день|дня|дней)(?: назад)?\?$", q2.strip())
    m1 = re.search(r"(?:через|был[аио]?|,) ?(\d+) (?:день|дня|дней)", q1) or re.search(r"(\d+) (?:день|дня|дней) назад", q1)
    return bool(m2 and m1 and m2[1] == m1[1] and ("назад" in q2) == ("назад" in q1))


TOPIC = re.compile(r"\d+|январ|феврал|март|апрел|ма[йея]\b|июн|июл|август|сентябр|октябр|ноябр|декабр|"
                   r"понедельник|вторник|сред|четверг|пятниц|суббот|воскресен|процент|%|квадрат|високос")


def review(convs):
    """Grammar fixes, one sentence under «Отвечай одним предложением.», no follow-up repeating the
    first reply, and no second conversation on the same numbers or month with the same reply."""
    out, topics = [], set()
    for c in convs:
        turns = [[_review_text(q), _review_text(a)] for q, a in c["turns"]]
        if c["system"] == "Отвечай одним предложением.":
            turns = [[q, _one_sentence(a)] for q, a in turns]
        if _redundant_followup(turns):
            turns = turns[:1]
        tk = tuple(TOPIC.findall(turns[0][0].lower()))
        key = (tk, c["system"], turns[0][1])
        if tk and key in topics:
            continue
        topics.add(key)
        out.append({"system": c["system"], "turns": turns})
    return out


def selftest():
    """The helpers every answer depends on; a wrong form here would repeat a thousand times."""
    forms = {n: plural(n, "минута", "минуты", "минут") for n in (1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112, 1000)}
    assert forms == {1: "минута", 2: "минуты", 4: "минуты", 5: "минут", 11: "минут", 12: "минут",
                     14: "минут", 21: "минута", 22: "минуты", 25: "минут", 101: "минута", 111: "минут",
                     112: "минут", 1000: "минут"}, forms
    assert [prep(n, "часе", "часах") for n in (1, 2, 11, 21, 31, 100)] == ["часе", "часах", "часах", "часе", "часе", "часах"]
    assert [leap(y) for y in (1900, 2000, 2023, 2024, 2100, 2400)] == [False, True, False, True, False, True]
    assert [month_days(1, 2024), month_days(1, 2023), month_days(1), month_days(3), month_days(0)] == [29, 28, 28, 30, 31]
    assert words(0) == "ноль" and words(56) == "пятьдесят шесть" and words(400) == "четыреста"
    assert words(2021) == "две тысячи двадцать один" and words(1001) == "тысяча один" and words(5000) == "пять тысяч"
    assert fmt(1440) == "1440" and fmt(86400) == "86 400" and fmt(1000000) == "1 000 000" and fmt(-5) == "−5"


def main():
    selftest()
    convs = review(build())
    with open(OUT, "w", encoding="utf-8") as f:
        for c in convs:
            f.write(json.dumps(c, ensure_ascii=False) + "\n")
    print(f"{OUT}: {len(convs)} conversations", file=sys.stderr)
    if "--sample" in sys.argv:
        k = int(sys.argv[sys.argv.index("--sample") + 1])
        for c in random.Random(1).sample(convs, k):
            print(json.dumps(c, ensure_ascii=False))


if __name__ == "__main__":
    main()
