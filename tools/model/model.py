"""The chat program's transformer in PyTorch, with parameter names of the tensor directory.

Pre-normalisation decoder: x = wte[tok] + wpe[pos]; per layer x += proj(attn(ln_1(x))),
x += mlp(ln_2(x)); logits = ln_f(x) @ wte^T (tied). Layer norm has a weight and no bias
(eps 1e-5); GELU in its tanh form; no biases anywhere.
"""
import math
from dataclasses import dataclass

import torch
import torch.nn as nn
import torch.nn.functional as F


@dataclass
class Shape:
    n_layer: int = 10
    n_head: int = 8
    n_embd: int = 512
    block_size: int = 1024
    vocab_size: int = 32000


class CrossEntropySum(torch.autograd.Function):
    """sum_i (logsumexp(z_i) - z_i[y_i]) over logits z (N, V) in float32, gradient softmax(z) -
    onehot(y). The same values as F.cross_entropy(..., reduction="sum"); its backward in 1.13
    took a slow path that cost more than the output head's products (about 10% of a step)."""

    @staticmethod
    def forward(ctx, z, y):
        m = z.amax(dim=1, keepdim=True)
        p = (z - m).exp_()
        s = p.sum(dim=1, keepdim=True)
        loss = (s.log() + m).squeeze(1) - z.gather(1, y[:, None]).squeeze(1)
        ctx.save_for_backward(p.div_(s), y)
        return loss.sum()

    @staticmethod
    def backward(ctx, g):
        p, y = ctx.saved_tensors
        p.scatter_add_(1, y[:, None], torch.full((y.numel(), 1), -1.0, dtype=p.dtype))
        return p.mul_(g), None


class LayerNorm(nn.Module):
    """Weight-only layer norm (1.13's nn.LayerNorm cannot drop the bias)."""

    def __init__(self, c):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(c))

    def forward(self, x):
        return F.layer_norm(x.float(), (x.shape[-1],), self.weight, None, 1e-5)


class Attention(nn.Module):
    def __init__(self, s):
        super().__init__()
        self.n_head = s.n_head
        # Rows 0..C-1 give q, C..2C-1 k, 2C..3C-1 v; head h owns entries h*D..(h+1)*D-1 of each.
        self.c_attn = nn.Linear(s.n_embd, 3 * s.n_embd, bias=False)
        self.c_proj = nn.Linear(s.n_embd, s.n_embd, bias=False)

    def forward(self, x):
        b, t, c = x.shape
        d = c // self.n_head
        q, k, v = self.c_attn(x).split(c, dim=2)
        q = q.view(b, t, self.n_head, d).transpose(1, 2)
        k = k.view(b, t, self.n_head, d).transpose(1, 2)
        v = v.view(b, t, self.n_head, d).transpose(1, 2)
        # Batched products of 1.13 on the CPU take a slow path without MKL; one mm per
        # (row, head) goes through the BLAS instead.
        q = q.reshape(b * self.n_head, t, d) * (1.0 / math.sqrt(d))
        k = k.reshape(b * self.n_head, t, d)
        v = v.reshape(b * self.n_head, t, d)
        # The causal mask as an additive bias (0 on and below the diagonal, -inf above), taken
        # into the product by addmm: one pass over the scores instead of a product and a fill.
        causal = torch.full((t, t), float("-inf"), device=x.device).triu(1).to(q.dtype)
        ys = []
        # unbind, not q[i]: the backward of an index fills a zero tensor of the whole batch per
        # head and adds into it, which cost more than the products themselves.
        for qi, ki, vi in zip(q.unbind(0), k.unbind(0), v.unbind(0)):
            att = torch.addmm(causal, qi, ki.t()).float()
            ys.append(torch.mm(att.softmax(dim=-1).to(vi.dtype), vi))
        y = torch.stack(ys).view(b, self.n_head, t, d).transpose(1, 2).reshape(b, t, c)
        return self.c_proj(y)


class MLP(nn.Module):
    def __init__(self, s):
        super().__init__()
        self.c_fc = nn.Linear(s.n_embd, 4 * s.n_embd, bias=False)
        self.c_proj = nn.Linear(4 * s.n_embd, s.n_embd, bias=False)

    def forward(self, x):
        # GELU in float32: 1.13's bfloat16 GELU is several times slower than the float32 one.
        h = self.c_fc(x)
        return self.c_proj(F.gelu(h.float(), approximate="tanh").to(h.dtype))


class Block(nn.Module):
    def __init__(self, s):
        super().__init__()
        self.ln_1 = LayerNorm(s.n_embd)
        self.attn = Attention(s)
        self.ln_2 = LayerNorm(s.n_embd)
        self.mlp = MLP(s)

    def forward(self, x):
        x = x + self.attn(self.ln_1(x))
        return x + self.mlp(self.ln_2(x))


class GPT(nn.Module):
    def __init__(self, s=Shape()):
        super().__init__()
        self.shape = s
        self.transformer = nn.ModuleDict(dict(
            wte=nn.Embedding(s.vocab_size, s.n_embd),
            wpe=nn.Embedding(s.block_size, s.n_embd),
            h=nn.ModuleList([Block(s) for _ in range(s.n_layer)]),
            ln_f=LayerNorm(s.n_embd)))
        for name, p in self.named_parameters():
            if p.dim() == 2:
                std = 0.02
                if name.endswith("c_proj.weight"):
                    std = 0.02 / math.sqrt(2 * s.n_layer)
                nn.init.normal_(p, 0.0, std)

    def hidden(self, idx):
        """Final normalised vectors, float32, (B, T, C)."""
        t = idx.shape[1]
        pos = torch.arange(t, device=idx.device)
        x = self.transformer.wte(idx) + self.transformer.wpe(pos)
        for blk in self.transformer.h:
            x = blk(x)
        return self.transformer.ln_f(x)

    def logits(self, idx):
        return F.linear(self.hidden(idx), self.transformer.wte.weight)

    def loss_sum(self, idx, targets, mask=None, chunk=1024):
        """Sum of per-token cross entropies (float32) and the number of tokens counted.

        Only the positions the mask counts go through the output head (B*T*C*V products, about
        a third of the forward pass): a chat row counts its replies alone. The head and the
        softmax run over chunks of `chunk` rows so that the (N, V) logits never exist at once."""
        h = self.hidden(idx)
        h = h.reshape(-1, h.shape[-1])
        y = targets.reshape(-1)
        if mask is not None:
            keep = mask.reshape(-1) > 0
            h, y = h[keep], y[keep]
        w = self.transformer.wte.weight
        total = h.new_zeros((), dtype=torch.float32)
        for hc, yc in zip(h.split(chunk), y.split(chunk)):
            total = total + CrossEntropySum.apply(F.linear(hc, w).float(), yc)
        return total, y.numel()


def tensor_list(model):
    """(name, float32 numpy array) in the order of the tensor directory."""
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import assets_format
    s = model.shape
    sd = model.state_dict()
    out = []
    for name, shape in assets_format.tensor_directory(s.n_layer, s.n_embd, s.vocab_size,
                                                      s.block_size, bias=False):
        t = sd[name].detach().float().cpu()
        assert list(t.shape) == shape, (name, t.shape, shape)
        out.append((name, t.numpy()))
    assert len(out) == len(sd), "state dict has tensors the directory does not list"
    return out
