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
# /tmp/quelmar-train), PRETRAIN_MIN and CHAT_MIN (wall-clock minutes of the two phases),
# THREADS (default 1: with other jobs on the cores one thread wastes far less time at barriers).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PY=/usr/bin/python3
DATA=${DATA:-/tmp/quelmar-data}
CKPT=${CKPT:-/tmp/quelmar-train}
CORPUS=${CORPUS:-$ROOT/../shared/data/corpus-ru}
PRETRAIN_MIN=${PRETRAIN_MIN:-55}
CHAT_MIN=${CHAT_MIN:-40}
THREADS=${THREADS:-1}
M=$ROOT/tools/model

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
$PY "$M/encode.py" --data "$DATA"
nice -n 19 $PY "$M/train.py" --phase pretrain --minutes "$PRETRAIN_MIN" --threads "$THREADS" \
  --data "$DATA" --ckpt-dir "$CKPT"
nice -n 19 $PY "$M/train.py" --phase chat --minutes "$CHAT_MIN" --threads "$THREADS" \
  --init "$CKPT/pretrain_final.pt" --lr 6e-4 --warmup 5 --data "$DATA" --ckpt-dir "$CKPT"
if [ ! -f "$ROOT/assets/weights.bin" ] || [ "$CKPT/chat_final.pt" -nt "$ROOT/assets/weights.bin" ]; then
  $PY "$M/export_weights.py" --ckpt "$CKPT/chat_final.pt" --out "$ROOT/assets"
fi
$PY "$M/check_model.py" --data "$DATA" --only heldout replies
