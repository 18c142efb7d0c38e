#!/usr/bin/python3
"""Training and held-out loss over the tokens trained, from the training logs, as a small PNG."""
import argparse
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    steps, evals = [], []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                (evals if "event" in r else steps).append(r)
    return steps, evals


def smooth(values, k=9):
    out = []
    for i in range(len(values)):
        w = values[max(0, i - k + 1):i + 1]
        out.append(sum(w) / len(w))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt-dir", default="/work/quelmar-ckpt")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "..", "..", "docs", "model-loss.png"))
    ap.add_argument("--start-tokens", type=float, default=0.0,
                    help="tokens the starting weights had seen, where the x axis begins")
    a = ap.parse_args()
    fig, ax = plt.subplots(figsize=(6, 3.4), dpi=80)
    offset = a.start_tokens
    names = {"pretrain": "pretraining", "chat": "chat + text"}
    for phase, colour in (("pretrain", "tab:blue"), ("chat", "tab:orange")):
        steps, evals = read(os.path.join(a.ckpt_dir, f"{phase}_log.jsonl"))
        if not steps:
            continue
        x = [(offset + r["tokens"]) / 1e6 for r in steps]
        ax.plot(x, smooth([r["loss"] for r in steps]), color=colour, lw=1,
                label=f"{names[phase]}: training loss (smoothed)")
        ex = [(offset + r["tokens"]) / 1e6 for r in evals]
        ax.plot(ex, [r["held_loss"] for r in evals], "o-", color=colour, ms=3, lw=1, alpha=0.6,
                label=f"{names[phase]}: held-out text")
        if phase == "chat":
            for keys, style, colour2, label in (
                    (("chat_heldout_loss", "chat_held_loss"), "s--", "tab:green",
                     "held-out template pairs"),
                    (("conv_heldout_loss", "conv_held_loss"), "^--", "tab:red",
                     "held-out written conversations"),
                    (("para_loss",), "v--", "tab:purple", "evaluation questions reworded")):
                pts = [(x, next(r[k] for k in keys if k in r)) for x, r in zip(ex, evals)
                       if any(k in r for k in keys)]
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], style, color=colour2,
                            ms=3, lw=1, label=label)
        offset += steps[-1]["tokens"]
    ax.set_xlabel("tokens trained (millions)")
    ax.set_ylabel("loss (nats/token)")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(a.out)
    print(f"{a.out}: {os.path.getsize(a.out)} bytes")


if __name__ == "__main__":
    main()
