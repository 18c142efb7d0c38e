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
POSITION_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "train_position.json")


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
    """Rows of seq+1 ids: conversations packed from position 0, padded with <|endoftext|>.

    Each pass over the data (an epoch) takes the conversations in its own seeded order, so row r
    of the whole run is row r mod n of epoch r // n; a run that carries its row counter on never
    sees a row again before the pass is through. Packing is first fit over a few open rows, so
    short conversations fill the gaps that long ones leave."""

    OPEN_ROWS = 8

    def __init__(self, data_dir, prefix, seq, seed):
        self.ids = np.fromfile(os.path.join(data_dir, prefix + "_ids.u16"), dtype=np.uint16)
        self.mask = np.fromfile(os.path.join(data_dir, prefix + "_mask.u8"), dtype=np.uint8)
        self.index = np.load(os.path.join(data_dir, prefix + "_index.npy"))
        self.seq, self.seed = seq, seed
        self.epoch = -1
        self._pack(0)
        self.n = len(self.rows_ids)

    def _pack(self, epoch):
        if epoch == self.epoch:
            return
        self.epoch = epoch
        seq = self.seq
        order = np.random.default_rng(self.seed + 7919 * epoch).permutation(len(self.index))
        self.rows_ids, self.rows_mask = [], []
        self.real = 0
        open_rows = []  # [ids, mask] lists still taking conversations
        for k in order:
            a, b = self.index[k]
            b = min(b, a + seq + 1)  # an over-long conversation is cut at the row's end
            for row in open_rows:
                if len(row[0]) + (b - a) <= seq + 1:
                    break
            else:
                row = [[], []]
                open_rows.append(row)
            row[0] += self.ids[a:b].tolist()
            row[1] += self.mask[a:b].tolist()
            if len(row[0]) > seq - 8:
                open_rows.remove(row)
                self._close(*row)
            elif len(open_rows) > self.OPEN_ROWS:
                fullest = max(open_rows, key=lambda r: len(r[0]))
                open_rows.remove(fullest)
                self._close(*fullest)
        for row in open_rows:
            self._close(*row)

    def _close(self, ids, mask):
        self.real += len(ids)
        pad = self.seq + 1 - len(ids)
        self.rows_ids.append(np.array(ids + [EOT] * pad, dtype=np.int64))
        self.rows_mask.append(np.array(mask + [0] * pad, dtype=np.float32))

    def fill(self):
        """Share of the row positions that hold conversation ids rather than padding."""
        return self.real / (len(self.rows_ids) * (self.seq + 1))

    def rows(self, start, count):
        xs, ms = [], []
        for k in range(start, start + count):
            self._pack(k // self.n)
            j = k % self.n % len(self.rows_ids)
            xs.append(self.rows_ids[j])
            ms.append(self.rows_mask[j])
        x = torch.from_numpy(np.stack(xs))
        m = torch.from_numpy(np.stack(ms))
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
    ap.add_argument("--ckpt-dir", default="/work/quelmar-ckpt")
    ap.add_argument("--init", help="checkpoint (.pt) or assets folder (config.json + weights.bin) "
                                   "to start from")
    ap.add_argument("--position", default=POSITION_PATH,
                    help="where the shipped weights left off in the data (JSON); a run started "
                         "from an assets folder goes on from there")
    ap.add_argument("--until", help="end of the phase, hh:mm UTC")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--steps", type=int,
                    help="end after this many optimizer steps instead, the cosine following "
                         "the steps (for comparisons at equal tokens)")
    ap.add_argument("--seq", type=int, default=512)
    ap.add_argument("--micro", type=int, default=4, help="rows per micro-batch")
    ap.add_argument("--accum", type=int, default=1)
    ap.add_argument("--lr", type=float, default=4e-4)
    ap.add_argument("--schedule", choices=["constant", "cosine"], default="constant",
                    help="constant: warm up, then hold the rate (a run can always go on); "
                         "cosine: down to --min-lr-frac over the budget")
    ap.add_argument("--min-lr-frac", type=float, default=0.1)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--decay-steps", type=int, default=0,
                    help="after the run, this many steps with the rate falling linearly to 0 on "
                         "a copy (<phase>_decayed.pt, for export); the un-decayed checkpoint "
                         "stays for the next run")
    ap.add_argument("--wd", type=float, default=0.1)
    ap.add_argument("--text-share", type=float, default=0.15,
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
    ap.add_argument("--profile", type=int, default=0,
                    help="profile this many steps after two warm ones (torch.profiler), print "
                         "the table and stop")
    ap.add_argument("--rank", type=int, default=-1, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, default=29533)
    a = ap.parse_args()
    if a.procs > 1 and a.rank < 0:
        # Launcher: one worker process per rank; rank 0 logs and writes the checkpoints.
        procs = [subprocess.Popen([sys.executable] + sys.argv + ["--rank", str(r)])
                 for r in range(a.procs)]

        def stop(signum, frame):
            for p in procs:
                p.send_signal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        codes = [p.wait() for p in procs]
        sys.exit(max(codes))
    rank = max(a.rank, 0)
    world = a.procs
    # SIGTERM ends the run at the next step boundary, with a checkpoint: rank 0's flag travels
    # with the gradients, so every rank stops after the same step.
    stopping = [False]

    def on_term(signum, frame):
        stopping[0] = True
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if world > 1:
        import torch.distributed as dist
        os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
        os.environ["MASTER_PORT"] = str(a.port)
        dist.init_process_group("gloo", rank=rank, world_size=world)

    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.ckpt_dir, exist_ok=True)
    last = os.path.join(a.ckpt_dir, f"{a.phase}_last.pt")
    decayed = os.path.join(a.ckpt_dir, f"{a.phase}_decayed.pt")
    log_path = os.path.join(a.ckpt_dir, f"{a.phase}_log.jsonl")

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
    state = {"step": 0, "rows": 0, "text_rows": 0, "tokens": 0, "train_seconds": 0.0,
             "run_step": 0}
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        if muon is not None and "muon" in ck:
            muon.load_state_dict(ck["muon"])
        state.update(ck["state"])
        if rank == 0:
            print(f"resumed from {last}: step {state['step']}, {state['tokens']} tokens",
                  flush=True)
    else:
        if a.init and os.path.isdir(a.init):
            from check_model import load_assets
            model.load_state_dict(load_assets(a.init).state_dict())
            model.train()
            # Go on where the shipped weights left off in the data, so no run replays it.
            if a.position and os.path.exists(a.position):
                with open(a.position, encoding="utf-8") as f:
                    pos = json.load(f)
                if pos.get("seq") == a.seq and pos.get("seed") == a.seed:
                    state["rows"], state["text_rows"] = pos["rows"], pos["text_rows"]
                state["tokens_before"] = pos.get("tokens_total", 0)
        elif a.init:
            ck = torch.load(a.init)
            model.load_state_dict(ck["model"])
            print(f"starting from {a.init}", flush=True)
    # The schedule of this run: a resumed run keeps its warm-up (step counts on) and gets a
    # new budget; the cosine (if chosen) runs over this run's budget.
    now = time.time()
    state["start"] = now
    state["end"] = (parse_until(a.until) if a.until else
                    now + 60 * (a.minutes if a.minutes else 1e6))
    state["run_step"] = 0
    if world > 1:
        se = torch.tensor([state["start"], state["end"]], dtype=torch.float64)
        dist.broadcast(se, 0)
        state["start"], state["end"] = float(se[0]), float(se[1])
        for p in model.parameters():
            dist.broadcast(p.data, 0)
    budget = max(state["end"] - state["start"], 1.0)
    params = list(model.parameters())
    # Every gradient is a view of one flat buffer: backward accumulates straight into it and the
    # all-reduce takes it as it is, with no copies into and out of a joined tensor each step.
    flat_grad = torch.zeros(sum(p.numel() for p in params) + 2 + 2)
    k = 0
    for p in params:
        p.grad = flat_grad[k:k + p.numel()].view_as(p)
        k += p.numel()
    extra = flat_grad[k:]  # loss sum, token count, and rank 0's two flags

    text = PretrainData(os.path.join(a.data, "pretrain.u16"), a.seq, a.seed)
    held = PretrainData(os.path.join(a.data, "heldout.u16"), a.seq, 7)
    held_rows = min(24, len(held.order))
    evals = {}
    if a.phase == "chat":
        chat = ChatData(a.data, "chat", a.seq, a.seed)
        for name in ("chat_heldout", "conv_heldout", "para"):
            if os.path.exists(os.path.join(a.data, name + "_ids.u16")):
                evals[name] = ChatData(a.data, name, a.seq, 7)
        if rank == 0:
            print(f"chat rows: {chat.n} ({100 * chat.fill():.1f}% filled)", flush=True)

    def text_rows_at(i):
        """Text rows of rank-step i: the share spread evenly over rank-steps."""
        if a.phase != "chat":
            return a.micro
        f = a.text_share * a.micro
        return math.floor((i + 1) * f) - math.floor(i * f)

    def lr_at(step, run_step, t):
        if step < a.warmup:
            return a.lr * (step + 1) / a.warmup
        if a.schedule == "constant":
            return a.lr
        if a.steps:
            p = min(run_step / a.steps, 1.0)
        else:
            p = min(max((t - state["start"]) / budget, 0.0), 1.0)
        return a.lr * (a.min_lr_frac + (1 - a.min_lr_frac) * 0.5 * (1 + math.cos(math.pi * p)))

    def write_position():
        pos = {"seq": a.seq, "seed": a.seed, "rows": state["rows"],
               "text_rows": state["text_rows"],
               "tokens_total": state.get("tokens_before", 0) + state["tokens"]}
        with open(os.path.join(a.ckpt_dir, "position.json"), "w") as f:
            json.dump(pos, f)

    def checkpoint(path, note, with_opt=True):
        if rank != 0:
            return
        ev = {"held_loss": evaluate(model, held, held_rows, a.micro, a.bf16)}
        for name, d in evals.items():
            ev[name + "_loss"] = evaluate(model, d, min(d.n, 24), a.micro, a.bf16)
        rec = {"time": time.time(), "step": state["step"], "tokens": state["tokens"],
               "train_seconds": state["train_seconds"], **ev, "event": note}
        with open(log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        ck = {"model": model.state_dict(), "state": state, "args": vars(a)}
        if with_opt:
            ck["opt"] = opt.state_dict()
            if muon is not None:
                ck["muon"] = muon.state_dict()
        save(path, ck)
        write_position()
        print(f"{note}: {rec}", flush=True)

    def train_step(lr, flags):
        """One optimizer step; returns the flags summed over ranks (rank 0's alone are set)."""
        for g in opt.param_groups:
            g["lr"] = lr
        if muon is not None:
            for g in muon.param_groups:
                g["lr"] = a.muon_lr * lr / a.lr
        tot_loss, tot_cnt, toks = 0.0, 0.0, 0
        for micro in range(a.accum):
            parts = []
            # Global row counters; rank r takes the r-th share of this micro-batch's rows.
            i = (state["step"] * a.accum + micro) * world
            n_text = [text_rows_at(i + r) for r in range(world)]
            if n_text[rank]:
                parts.append(text.rows(state["text_rows"] + sum(n_text[:rank]), n_text[rank]))
            state["text_rows"] += sum(n_text)
            n_chat = [a.micro - n for n in n_text]
            if a.phase == "chat" and n_chat[rank]:
                parts.append(chat.rows(state["rows"] + sum(n_chat[:rank]), n_chat[rank]))
            state["rows"] += sum(n_chat) if a.phase == "chat" else 0
            x = torch.cat([p[0] for p in parts])
            y = torch.cat([p[1] for p in parts])
            m = None
            if a.phase == "chat":
                m = torch.cat([torch.ones(p[0].shape) if p[2] is None else p[2] for p in parts])
            with autocast(a.bf16):
                l, c = model.loss_sum(x, y, m)
            # Each micro-batch is weighted by its own token count; accumulated mean per token.
            (l / max(float(c), 1.0) / a.accum).backward()
            tot_loss += float(l)
            tot_cnt += float(c)
            toks += x.numel() * world
        extra.copy_(torch.tensor([tot_loss, tot_cnt] + flags, dtype=torch.float32))
        if world > 1:
            # One collective a step: the gradients, the loss figures and rank 0's flags.
            dist.all_reduce(flat_grad)
            flat_grad[:-4].div_(world)
        loss, cnt = float(extra[0]), float(extra[1])
        out_flags = [bool(v > 0) for v in extra[2:].tolist()]
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        if muon is not None:
            muon.step()
        flat_grad.zero_()
        state["step"] += 1
        state["run_step"] += 1
        state["tokens"] += toks
        return loss / max(cnt, 1.0), out_flags

    def log_step(rec):
        if rank != 0:
            return
        with open(log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        if state["step"] % 5 == 0:
            print(f"step {state['step']} tokens {state['tokens']} loss {rec['loss']:.4f} "
                  f"lr {rec['lr']:.2e} {rec['tok_s']:.0f} tok/s", flush=True)

    if a.profile:
        from torch.profiler import ProfilerActivity, profile
        for _ in range(2):
            train_step(a.lr, [0.0, 0.0])
        with profile(activities=[ProfilerActivity.CPU]) as prof:
            t0 = time.time()
            for _ in range(a.profile):
                train_step(a.lr, [0.0, 0.0])
            dt = time.time() - t0
        if rank == 0:
            print(prof.key_averages().table(sort_by="self_cpu_time_total", row_limit=30))
            print(f"{a.profile * a.micro * a.seq * world / dt:.0f} tok/s under the profiler")
        return

    last_ck = time.time()
    t_prev = time.time()

    def timed_step(lr, want, **extra):
        """train_step, with its wall time counted and logged; returns the step's flags."""
        nonlocal t_prev
        loss, flags = train_step(lr, want)
        now = time.time()
        state["train_seconds"] += now - t_prev
        rate = a.micro * a.accum * a.seq * world / (now - t_prev)
        t_prev = now
        log_step({"time": now, "step": state["step"], "tokens": state["tokens"], "loss": loss,
                  "lr": lr, "tok_s": rate, **extra})
        return flags

    flags = [False, False]  # stop, checkpoint: decided by rank 0, applied after the next step
    while True:
        if flags[1]:
            checkpoint(last, "checkpoint")
            last_ck = time.time()
            t_prev = last_ck
        if flags[0]:
            break
        now = time.time()
        over = (state["run_step"] >= a.steps) if a.steps else now >= state["end"]
        want = [float(over or stopping[0]), float(now - last_ck >= a.ckpt_every)]
        if rank != 0:
            want = [0.0, 0.0]
        flags = timed_step(lr_at(state["step"], state["run_step"], now), want)
    checkpoint(last, "final")
    t_prev = time.time()  # the checkpoint's evaluation is not a step's time
    if a.decay_steps and not stopping[0]:
        # A copy for export: the rate falls linearly to 0 over the last steps. The optimizer
        # state and the weights of `last` stay as they were, so the next run goes on from there;
        # only the data position moves on, so those rows are not seen twice.
        peak = lr_at(state["step"], state["run_step"], time.time())
        for k in range(a.decay_steps):
            timed_step(peak * (1 - (k + 1) / (a.decay_steps + 1)), [0.0, 0.0], decay=True)
        checkpoint(decayed, "decayed", with_opt=False)
        if rank == 0:
            ck = torch.load(last)
            for key in ("rows", "text_rows", "tokens", "train_seconds"):
                ck["state"][key] = state[key]
            save(last, ck)


if __name__ == "__main__":
    main()
