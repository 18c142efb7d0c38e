#!/bin/sh
# Rebuild the shipped model from the corpus: split, vocabulary, token ids, pretraining, chat
# fine-tuning, export into assets/, checks. Every step skips work already done (its output or a
# marker exists), so after an interruption the same command goes on where it stopped; training
# itself resumes from its last checkpoint.
#
#   tools/model/build_all.sh                  ready copy of the corpus from ../shared/data/corpus-ru
#   CORPUS=/tmp/quelmar-corpus tools/model/build_all.sh   a corpus made by tools/corpus/build_corpus.py
#
# Environment: DATA (work folder, default /tmp/quelmar-data), CKPT (checkpoints, default
# /work/quelmar-ckpt), PRETRAIN_MIN and CHAT_MIN (wall-clock minutes of the two phases; with
# PRETRAIN_MIN=0 the chat phase starts from random weights and keeps half of every batch
# pretraining text), PROCS (data-parallel training processes; with other jobs on the cores,
# threads waste most of their time at barriers, processes far less), THREADS (threads per
# process), SEQ and CHAT_SEQ (row lengths of the two phases), MICRO and CHAT_MICRO (rows per
# process and step), INIT (a checkpoint or an assets folder to start pretraining from, e.g.
# assets to continue the shipped model), TRAIN_FLAGS (more train.py flags). On a processor with
# AVX-512 BF16 the products run in bfloat16 autocast (--bf16, about 1,100 tokens/s on two cores);
# elsewhere in float32 through OpenBLAS. CONV_REPEAT: copies of the hand-written conversations
# (tools/model/conversations) per pass over the chat data. CHAT_WARMUP: warm-up steps of the chat
# phase (a fresh optimizer on trained weights needs a slow start). OPTIM: adamw or muon.
# DECAY_STEPS: steps of the decayed copy that is exported. A phase is done once its marker
# (CKPT/pretrain.done, CKPT/chat.done) exists; remove chat.done to train on.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PY=/usr/bin/python3
DATA=${DATA:-/tmp/quelmar-data}
CKPT=${CKPT:-/work/quelmar-ckpt}
CORPUS=${CORPUS:-$ROOT/../shared/data/corpus-ru}
PRETRAIN_MIN=${PRETRAIN_MIN:-80}
CHAT_MIN=${CHAT_MIN:-40}
PROCS=${PROCS:-2}
THREADS=${THREADS:-1}
SEQ=${SEQ:-512}
MICRO=${MICRO:-4}
CHAT_SEQ=${CHAT_SEQ:-512}
CHAT_MICRO=${CHAT_MICRO:-4}
INIT=${INIT:-}
CONV_REPEAT=${CONV_REPEAT:-1}
DECAY_STEPS=${DECAY_STEPS:-60}
CHAT_WARMUP=${CHAT_WARMUP:-30}
OPTIM=${OPTIM:-adamw}
if grep -q avx512_bf16 /proc/cpuinfo 2>/dev/null; then BF16=--bf16; else BF16=; fi
TRAIN_FLAGS=${TRAIN_FLAGS:-$BF16}
if [ "$PRETRAIN_MIN" = 0 ]; then TEXT_SHARE=${TEXT_SHARE:-0.5}; CHAT_LR=${CHAT_LR:-1.5e-3};
else TEXT_SHARE=${TEXT_SHARE:-0.15}; CHAT_LR=${CHAT_LR:-4e-4}; fi
M=$ROOT/tools/model

bash "$ROOT/scripts/setup.sh" deps build model

# glibc keeps freed memory for reuse instead of returning it and faulting fresh pages in again.
export MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=68719476736 MALLOC_TOP_PAD_=1073741824
export OMP_NUM_THREADS=$THREADS OPENBLAS_NUM_THREADS=$THREADS

if [ ! -f "$CORPUS/text.tar.xz" ]; then
  # A corpus from build_corpus.py: pack it like the ready copy.
  mkdir -p "$DATA"
  if [ ! -f "$DATA/corpus/text.tar.xz" ]; then
    mkdir -p "$DATA/corpus"
    (cd "$CORPUS/text" && tar -cJf "$DATA/corpus/text.tar.xz" ./*.txt &&
      tar -cJf "$DATA/corpus/pairs.tar.xz" ./*.jsonl)
  fi
  CORPUS=$DATA/corpus
fi

$PY "$M/prepare.py" --src "$CORPUS" --out "$DATA"
$PY "$M/train_tokenizer.py" --data "$DATA"
[ -f "$ROOT/assets/vocab.json" ] || $PY "$M/export_tokenizer.py" --model "$DATA/tokenizer.model"
$PY "$M/encode.py" --data "$DATA" --conv-repeat "$CONV_REPEAT"
PRE_INIT=${INIT:+--init $INIT}
INIT=
if [ "$PRETRAIN_MIN" != 0 ] && [ ! -f "$CKPT/pretrain.done" ]; then
  nice -n 19 $PY "$M/train.py" --phase pretrain --minutes "$PRETRAIN_MIN" --procs "$PROCS" \
    --threads "$THREADS" --seq "$SEQ" --micro "$MICRO" --lr 1.2e-3 --schedule cosine \
    --optim "$OPTIM" $TRAIN_FLAGS $PRE_INIT --data "$DATA" --ckpt-dir "$CKPT"
  touch "$CKPT/pretrain.done"
fi
[ "$PRETRAIN_MIN" != 0 ] && INIT="--init $CKPT/pretrain_last.pt"
if [ ! -f "$CKPT/chat.done" ]; then
  # A constant rate after the warm-up, and a short linear decay on a copy for export; the
  # un-decayed checkpoint (with its optimizer) is what the next run resumes.
  nice -n 19 $PY "$M/train.py" --phase chat --minutes "$CHAT_MIN" --procs "$PROCS" \
    --threads "$THREADS" --seq "$CHAT_SEQ" --micro "$CHAT_MICRO" $TRAIN_FLAGS \
    --text-share "$TEXT_SHARE" --lr "$CHAT_LR" --warmup "$CHAT_WARMUP" --schedule constant \
    --decay-steps "$DECAY_STEPS" --optim "$OPTIM" $INIT --data "$DATA" --ckpt-dir "$CKPT"
  touch "$CKPT/chat.done"
fi
if [ ! -f "$ROOT/assets/weights.bin" ] || [ "$CKPT/chat_decayed.pt" -nt "$ROOT/assets/weights.bin" ]; then
  $PY "$M/export_weights.py" --ckpt "$CKPT/chat_decayed.pt" --out "$ROOT/assets"
  cp "$CKPT/position.json" "$M/train_position.json"
fi
$PY "$M/check_model.py" --data "$DATA" --only heldout replies
