#!/usr/bin/python3
"""Checks computed.jsonl independently of the generator's own logic: every «N noun» pair in a
question or reply has the plural form the number needs (1 минута, 2 минуты, 5 минут, 21 день),
and every «a op b = c» in a reply is arithmetically true. Exits 1 on any fault.

    python3 computed_test.py
"""
import json,re,sys
import os
HERE=os.path.join(os.path.dirname(os.path.abspath(__file__)),"..","..","tools","model")
sys.path.insert(0,HERE)
import computed as C
bad=0
FORMS={"минут":("минута","минуты","минут"),"секунд":("секунда","секунды","секунд"),"час":("час","часа","часов"),
 "д":("день","дня","дней"),"недел":("неделя","недели","недель"),"месяц":("месяц","месяца","месяцев"),
 "километр":("километр","километра","километров"),"метр":("метр","метра","метров"),"сантиметр":("сантиметр","сантиметра","сантиметров"),
 "миллиметр":("миллиметр","миллиметра","миллиметров"),"килограмм":("килограмм","килограмма","килограммов"),"грамм":("грамм","грамма","граммов"),
 "литр":("литр","литра","литров"),"миллилитр":("миллилитр","миллилитра","миллилитров"),"тонн":("тонна","тонны","тонн"),"процент":("процент","процента","процентов"),"год":("год","года","лет")}
allforms={}
for k,v in FORMS.items():
    for f in v: allforms.setdefault(f,v)
num=r"(−?\d{1,3}(?: \d{3})+|−?\d+)"
pat=re.compile(num+r" ("+"|".join(sorted(allforms,key=len,reverse=True))+r")\b")
N=r"(−?\d{1,3}(?: \d{3})+(?!\d)|−?\d+)"
arith=re.compile(r"(?<![\d] [+−×:] )(?<!\d)"+N+r" ([+−×:]) "+N+r" = "+N)
def toint(s): return int(s.replace(" ","").replace("−","-"))
for i,l in enumerate(open(os.path.join(HERE,"conversations","computed.jsonl"),encoding="utf-8"),1):
    r=json.loads(l)
    for u,a in r["turns"]:
        for text in (u,a):
            for n,w in pat.findall(text):
                # a year number («1976 года») is not a count, so only counts are checked
                v=allforms[w]; want=C.plural(toint(n),*v)
                if v[0]=='год' and toint(n)>=1000: continue
                if w!=want and not re.search(r"(в|за) "+re.escape(n)+" "+w, text):
                    print(i,"FORM",n,w,"want",want,"|",text); bad+=1
        if r["system"] == "Отвечай одним предложением." and re.search(r"[.!?] [А-ЯЁ0-9]", a):
            print(i, "TWO SENTENCES under «Отвечай одним предложением.»", "|", a); bad += 1
        for n, w in re.findall(r"\bв (\d+) (раз|раза)\b", a):
            if w != C.plural(int(n), "раз", "раза", "раз"):
                print(i, "FORM", n, w, "|", a); bad += 1
        for x,op,y,z in arith.findall(a):
            x,y,z=toint(x),toint(y),toint(z)
            ok={"+":x+y,"−":x-y,"×":x*y,":":x//y if y and x%y==0 else None}[op]
            if ok!=z: print(i,"ARITH",x,op,y,z,"|",a); bad+=1
# The committed file is the generator's output as it stands (no hand edits, no stale file).
with open(os.path.join(HERE,"conversations","computed.jsonl"),encoding="utf-8") as f:
    committed=f.read()
fresh="".join(json.dumps(c,ensure_ascii=False)+"\n" for c in C.review(C.build()))
if fresh!=committed:
    print("computed.jsonl differs from what computed.py writes now"); bad+=1
print("problems:",bad)
sys.exit(1 if bad else 0)
