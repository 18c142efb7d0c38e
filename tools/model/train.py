#!/usr/bin/python3
"""Train the shipped model on the CPU against a wall-clock budget, with checkpoints and resume.

Two phases:
  pretrain  windows of the document stream (documents joined by <|endoftext|>), loss on all
  chat      rows of rendered chat conversations (each row starts with a conversation at
            position 0, more packed behind while they fit), loss only on the replies and their
            closing <|endoftext|>; a share of the rows are pretraining windows so the text
            knowledge is not washed out.

The learning rate warms up over --warmup optimizer steps and then follows a cosine from the peak
down to --min-lr-frac of it, where the cosine's progress is the share of the phase's wall-clock
budget used (the phase ends at --until, an hh:mm UTC time, or after --minutes).

Speed: float32 products go to the BLAS (install libopenblas0-pthread: the reference BLAS is ~50x
slower); --bf16 autocast pays only on CPUs with AVX-512 BF16 (oneDNN). The loss is
computed in float32. Run with
  MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=68719476736 MALLOC_TOP_PAD_=1073741824
so that glibc keeps reusing memory instead of asking the kernel for fresh pages every step.
"""
import argparse
import datetime
import json
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import GPT, Shape  # noqa: E402

EOT = 5


def parse_until(s):
    """hh:mm UTC today (or tomorrow if already past) as a Unix time."""
    now = datetime.datetime.now(datetime.timezone.utc)
    h, m = map(int, s.split(":"))
    t = now.replace(hour=h, minute=m, second=0, microsecond=0)
    if t < now - datetime.timedelta(hours=12):
        t += datetime.timedelta(days=1)
    return t.timestamp()


class PretrainData:
    """Non-overlapping windows of seq+1 ids in a seeded random order."""

    def __init__(self, path, seq, seed):
        self.ids = np.fromfile(path, dtype=np.uint16)
        self.seq = seq
        n = (self.ids.size - 1) // seq
        self.order = np.random.default_rng(seed).permutation(n)

    def rows(self, start, count):
        out = []
        for k in range(start, start + count):
            w = self.order[k % len(self.order)]
            out.append(self.ids[w * self.seq:w * self.seq + self.seq + 1].astype(np.int64))
        x = torch.from_numpy(np.stack(out))
        return x[:, :-1], x[:, 1:], None


class ChatData:
    """Rows of seq+1 ids: conversations packed from position 0, padded with <|endoftext|>."""

    def __init__(self, data_dir, prefix, seq, seed):
        self.ids = np.fromfile(os.path.join(data_dir, prefix + "_ids.u16"), dtype=np.uint16)
        self.mask = np.fromfile(os.path.join(data_dir, prefix + "_mask.u8"), dtype=np.uint8)
        index = np.load(os.path.join(data_dir, prefix + "_index.npy"))
        order = np.random.default_rng(seed).permutation(len(index))
        self.rows_ids, self.rows_mask = [], []
        cur_i, cur_m = [], []
        for k in order:
            a, b = index[k]
            if b - a > seq + 1:
                b = a + seq + 1  # an over-long conversation is cut at the row's end
            if cur_i and len(cur_i) + (b - a) > seq + 1:
                self._close(cur_i, cur_m, seq)
                cur_i, cur_m = [], []
            cur_i += self.ids[a:b].tolist()
            cur_m += self.mask[a:b].tolist()
        if cur_i:
            self._close(cur_i, cur_m, seq)
        self.n = len(self.rows_ids)

    def _close(self, ids, mask, seq):
        pad = seq + 1 - len(ids)
        self.rows_ids.append(np.array(ids + [EOT] * pad, dtype=np.int64))
        self.rows_mask.append(np.array(mask + [0] * pad, dtype=np.float32))

    def rows(self, start, count):
        sel = [(start + k) % self.n for k in range(count)]
        x = torch.from_numpy(np.stack([self.rows_ids[k] for k in sel]))
        m = torch.from_numpy(np.stack([self.rows_mask[k] for k in sel]))
        # mask[j] says whether id j is a target; input j predicts id j+1.
        return x[:, :-1], x[:, 1:], m[:, 1:]


def newton_schulz(g, steps, dtype=torch.float32):
    """An approximately orthogonal matrix with g's row and column spaces: the quintic iteration
    X <- a X + (b A + c A^2) X, A = X X^T, from X = g / |g|_F, on the wide orientation (so A is
    the smaller Gram matrix). Its coefficients push every singular value into [0.7, 1.2] within
    five steps, which is all the update needs; so bfloat16 products are precise enough, and
    where the processor has them natively they are about five times faster."""
    a, b, c = 3.4445, -4.7750, 2.0315
    x = g.to(dtype)
    tall = x.shape[0] > x.shape[1]
    if tall:
        x = x.t()
    x = x / (x.norm() + 1e-7)
    for _ in range(steps):
        m = x @ x.t()
        x = a * x + (b * m + c * (m @ m)) @ x
    x = x.float()
    return x.t() if tall else x


class Muon(torch.optim.Optimizer):
    """Momentum whose update is orthogonalised by Newton-Schulz steps, for 2-D weight matrices.

    update = NS(g + beta * buf) * sqrt(max(1, rows / cols)), buf <- beta * buf + g (Nesterov);
    decoupled weight decay. With several processes each one orthogonalises every world-th
    matrix and the updates are summed across them, so the cost is shared rather than repeated.
    """

    def __init__(self, params, lr=0.02, momentum=0.95, weight_decay=0.0, ns_steps=5,
                 rank=0, world=1, ns_dtype=torch.float32):
        super().__init__(params, dict(lr=lr, momentum=momentum, weight_decay=weight_decay,
                                      ns_steps=ns_steps))
        self.rank, self.world, self.ns_dtype = rank, world, ns_dtype

    @torch.no_grad()
    def step(self):
        for group in self.param_groups:
            ps = [p for p in group["params"] if p.grad is not None]
            updates = []
            for i, p in enumerate(ps):
                st = self.state[p]
                if "buf" not in st:
                    st["buf"] = torch.zeros_like(p)
                buf = st["buf"]
                buf.mul_(group["momentum"]).add_(p.grad)
                if i % self.world != self.rank:
                    updates.append(torch.zeros_like(p))
                    continue
                g = p.grad.add(buf, alpha=group["momentum"])
                u = newton_schulz(g, group["ns_steps"], self.ns_dtype)
                updates.append(u * max(1.0, p.shape[0] / p.shape[1]) ** 0.5)
            if self.world > 1:
                import torch.distributed as dist
                flat = torch.cat([u.reshape(-1) for u in updates])
                dist.all_reduce(flat)
                k = 0
                for j, u in enumerate(updates):
                    updates[j] = flat[k:k + u.numel()].view_as(u)
                    k += u.numel()
            for p, u in zip(ps, updates):
                if group["weight_decay"]:
                    p.mul_(1 - group["lr"] * group["weight_decay"])
                p.add_(u, alpha=-group["lr"])


def autocast(on):
    """bfloat16 autocast where the CPU has native BF16 products; float32 (BLAS) otherwise."""
    return torch.autocast("cpu", dtype=torch.bfloat16, enabled=on)


def evaluate(model, data, rows, batch, bf16=False):
    model.eval()
    tot, cnt = 0.0, 0.0
    with torch.no_grad(), autocast(bf16):
        for s in range(0, rows, batch):
            x, y, m = data.rows(s, min(batch, rows - s))
            l, c = model.loss_sum(x, y, m)
            tot += float(l)
            cnt += float(c)
    model.train()
    return tot / max(cnt, 1.0)


def save(path, state):
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phase", choices=["pretrain", "chat"], required=True)
    ap.add_argument("--data", default="/tmp/quelmar-data")
    ap.add_argument("--ckpt-dir", default="/tmp/quelmar-train")
    ap.add_argument("--init", help="checkpoint (.pt) or assets folder (config.json + weights.bin) "
                                   "to start from")
    ap.add_argument("--until", help="end of the phase, hh:mm UTC")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--steps", type=int,
                    help="end after this many optimizer steps instead, the cosine following "
                         "the steps (for comparisons at equal tokens)")
    ap.add_argument("--seq", type=int, default=512)
    ap.add_argument("--micro", type=int, default=8, help="rows per micro-batch")
    ap.add_argument("--accum", type=int, default=2)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--min-lr-frac", type=float, default=0.1)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--wd", type=float, default=0.1)
    ap.add_argument("--text-share", type=float, default=0.25,
                    help="chat phase: share of rows taken from the pretraining text")
    ap.add_argument("--ckpt-every", type=float, default=600, help="seconds")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--bf16", action="store_true",
                    help="bfloat16 autocast: fast only with AVX-512 BF16 (oneDNN); without it"
                         "1.13 falls back to a slow reference kernel and float32 on OpenBLAS wins")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--optim", choices=["adamw", "muon"], default="adamw",
                    help="muon: Muon on the blocks' weight matrices, AdamW (--lr) on the "
                         "embeddings and gains")
    ap.add_argument("--muon-lr", type=float, default=0.02, help="peak learning rate of Muon")
    ap.add_argument("--procs", type=int, default=1,
                    help="data-parallel processes of one thread each (gloo all-reduce); under "
                         "load they lose far less than threads do at every barrier")
    ap.add_argument("--rank", type=int, default=-1, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, default=29533)
    a = ap.parse_args()
    if a.procs > 1 and a.rank < 0:
        # Launcher: one worker process per rank; rank 0 logs and writes the checkpoints.
        procs = [subprocess.Popen([sys.executable] + sys.argv + ["--rank", str(r)])
                 for r in range(a.procs)]

        def stop(signum, frame):
            for p in procs:
                p.send_signal(signum)
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        codes = [p.wait() for p in procs]
        sys.exit(max(codes))
    rank = max(a.rank, 0)
    world = a.procs
    if world > 1:
        import torch.distributed as dist
        os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
        os.environ["MASTER_PORT"] = str(a.port)
        dist.init_process_group("gloo", rank=rank, world_size=world)

    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.ckpt_dir, exist_ok=True)
    last = os.path.join(a.ckpt_dir, f"{a.phase}_last.pt")
    final = os.path.join(a.ckpt_dir, f"{a.phase}_final.pt")
    log_path = os.path.join(a.ckpt_dir, f"{a.phase}_log.jsonl")
    if os.path.exists(final):
        if rank == 0:
            print(f"{a.phase}: done already ({final})", file=sys.stderr)
        return

    model = GPT(Shape())
    muon = None
    if a.optim == "muon":
        hidden = [p for n, p in model.named_parameters() if p.dim() == 2 and ".h." in n]
        decay = [p for n, p in model.named_parameters() if p.dim() == 2 and ".h." not in n]
        # The same shrink per step as AdamW's decoupled decay gives at the same schedule.
        muon = Muon(hidden, lr=a.muon_lr, weight_decay=a.wd * a.lr / a.muon_lr, rank=rank,
                    world=world, ns_dtype=torch.bfloat16 if a.bf16 else torch.float32)
    else:
        decay = [p for n, p in model.named_parameters() if p.dim() == 2]
    no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": a.wd},
                             {"params": no_decay, "weight_decay": 0.0}],
                            lr=a.lr, betas=(0.9, 0.95), eps=1e-8)
    state = {"step": 0, "rows": 0, "text_rows": 0, "tokens": 0, "train_seconds": 0.0}
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        if muon is not None and "muon" in ck:
            muon.load_state_dict(ck["muon"])
        state = ck["state"]
        if rank == 0:
            print(f"resumed from {last}: step {state['step']}, {state['tokens']} tokens",
                  flush=True)
    else:
        if a.init and os.path.isdir(a.init):
            from check_model import load_assets
            model.load_state_dict(load_assets(a.init).state_dict())
            model.train()
        elif a.init:
            ck = torch.load(a.init)
            model.load_state_dict(ck["model"])
            print(f"starting from {a.init}", flush=True)
        now = time.time()
        state["start"] = now
        if a.until:
            state["end"] = parse_until(a.until)
        else:
            state["end"] = now + 60 * (a.minutes if a.minutes else 1e6)
    if a.until and os.path.exists(last):
        state["end"] = parse_until(a.until)  # the deadline may be moved on resume
    if world > 1:
        se = torch.tensor([state["start"], state["end"]], dtype=torch.float64)
        dist.broadcast(se, 0)
        state["start"], state["end"] = float(se[0]), float(se[1])
        for p in model.parameters():
            dist.broadcast(p.data, 0)
    budget = max(state["end"] - state["start"], 1.0)
    params = list(model.parameters())

    text = PretrainData(os.path.join(a.data, "pretrain.u16"), a.seq, a.seed)
    held = PretrainData(os.path.join(a.data, "heldout.u16"), a.seq, 7)
    held_rows = min(24, len(held.order))
    if a.phase == "chat":
        chat = ChatData(a.data, "chat", a.seq, a.seed)
        chat_held = ChatData(a.data, "chat_heldout", a.seq, 7)
        conv_held = None
        if os.path.exists(os.path.join(a.data, "conv_heldout_ids.u16")):
            conv_held = ChatData(a.data, "conv_heldout", a.seq, 7)
        if rank == 0:
            print(f"chat rows: {chat.n}", flush=True)
    n_text_rows = round(a.micro * a.text_share) if a.phase == "chat" else a.micro

    def lr_at(step, t):
        if step < a.warmup:
            return a.lr * (step + 1) / a.warmup
        if a.steps:
            p = min(step / a.steps, 1.0)
        else:
            p = min(max((t - state["start"]) / budget, 0.0), 1.0)
        return a.lr * (a.min_lr_frac + (1 - a.min_lr_frac) * 0.5 * (1 + math.cos(math.pi * p)))

    def checkpoint(path, note):
        if rank != 0:
            return
        ev = {"held_loss": evaluate(model, held, held_rows, a.micro, a.bf16)}
        if a.phase == "chat":
            ev["chat_held_loss"] = evaluate(model, chat_held, min(16, chat_held.n), a.micro,
                                           a.bf16)
            if conv_held is not None:
                ev["conv_held_loss"] = evaluate(model, conv_held, conv_held.n, a.micro, a.bf16)
        rec = {"time": time.time(), "step": state["step"], "tokens": state["tokens"],
               "train_seconds": state["train_seconds"], **ev, "event": note}
        with open(log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        ck = {"model": model.state_dict(), "opt": opt.state_dict(), "state": state,
              "args": vars(a)}
        if muon is not None:
            ck["muon"] = muon.state_dict()
        save(path, ck)
        print(f"{note}: {rec}", flush=True)

    def decide(flag_stop, flag_ck):
        """Rank 0's decisions, so every rank runs the same number of steps."""
        if world == 1:
            return flag_stop, flag_ck
        f = torch.tensor([float(flag_stop), float(flag_ck)])
        dist.broadcast(f, 0)
        return bool(f[0]), bool(f[1])

    last_ck = time.time()
    t_prev = time.time()
    while True:
        over = state["step"] >= a.steps if a.steps else time.time() >= state["end"]
        stop, do_ck = decide(over, time.time() - last_ck >= a.ckpt_every)
        if stop:
            break
        if do_ck:
            checkpoint(last, "checkpoint")
            last_ck = time.time()
            t_prev = last_ck
        lr = lr_at(state["step"], time.time())
        for g in opt.param_groups:
            g["lr"] = lr
        if muon is not None:
            for g in muon.param_groups:
                g["lr"] = a.muon_lr * lr / a.lr
        tot_loss, tot_cnt, toks = 0.0, 0.0, 0
        for _ in range(a.accum):
            parts = []
            # Global row counters; rank r takes the r-th share of this micro-batch's rows.
            if n_text_rows:
                parts.append(text.rows(state["text_rows"] + rank * n_text_rows, n_text_rows))
                state["text_rows"] += n_text_rows * world
            n_chat = a.micro - n_text_rows
            if a.phase == "chat" and n_chat > 0:
                parts.append(chat.rows(state["rows"] + rank * n_chat, n_chat))
                state["rows"] += n_chat * world
            x = torch.cat([p[0] for p in parts])
            y = torch.cat([p[1] for p in parts])
            ms = [torch.ones(p[0].shape) if p[2] is None else p[2] for p in parts]
            m = torch.cat(ms) if a.phase == "chat" else None
            with autocast(a.bf16):
                l, c = model.loss_sum(x, y, m)
            # Each micro-batch is weighted by its own token count; accumulated mean per token.
            (l / float(c) / a.accum).backward()
            tot_loss += float(l)
            tot_cnt += float(c)
            toks += x.numel() * world
        if world > 1:
            flat = torch.cat([p.grad.reshape(-1) for p in params])
            stats = torch.tensor([tot_loss, tot_cnt], dtype=torch.float64)
            dist.all_reduce(flat)
            dist.all_reduce(stats)
            flat /= world
            k = 0
            for p in params:
                n = p.numel()
                p.grad.copy_(flat[k:k + n].view_as(p.grad))
                k += n
            tot_loss, tot_cnt = float(stats[0]), float(stats[1])
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        if muon is not None:
            muon.step()
            muon.zero_grad(set_to_none=True)
        opt.zero_grad(set_to_none=True)
        now = time.time()
        state["step"] += 1
        state["tokens"] += toks
        state["train_seconds"] += now - t_prev
        rate = toks / (now - t_prev)
        t_prev = now
        if rank == 0:
            rec = {"time": now, "step": state["step"], "tokens": state["tokens"],
                   "loss": tot_loss / tot_cnt, "lr": lr, "tok_s": rate}
            with open(log_path, "a") as f:
                f.write(json.dumps(rec) + "\n")
            if state["step"] % 5 == 0:
                print(f"step {state['step']} tokens {state['tokens']} loss {rec['loss']:.4f} "
                      f"lr {lr:.2e} {rate:.0f} tok/s", flush=True)
    checkpoint(last, "final")
    if rank == 0:
        os.replace(last, final)


if __name__ == "__main__":
    main()
