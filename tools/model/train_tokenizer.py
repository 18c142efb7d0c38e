#!/usr/bin/python3
"""Train the SentencePiece BPE vocabulary (32000 pieces) on a sample of the training documents.

Id layout this gives: 0 <pad>, 1 <unk>, 2-5 the chat tokens, 6-261 the byte pieces <0x00>..<0xFF>,
262.. the normal pieces. The model is written to --out/tokenizer.model; export_tokenizer.py turns
it into vocab.json.
"""
import argparse
import json
import os
import random
import sys

SEED = 20261217
SPECIALS = ["<|system|>", "<|user|>", "<|assistant|>", "<|endoftext|>"]


def write_sample(docs_path, sample_path, max_bytes):
    """Lines of randomly chosen training documents, up to max_bytes of UTF-8."""
    with open(docs_path, encoding="utf-8") as f:
        docs = [json.loads(line) for line in f]
    random.Random(SEED).shuffle(docs)
    total = 0
    with open(sample_path, "w", encoding="utf-8") as out:
        for d in docs:
            for line in d.split("\n"):
                if not line.strip():
                    continue
                out.write(line + "\n")
                total += len(line.encode("utf-8")) + 1
            if total >= max_bytes:
                break
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="/tmp/quelmar-data")
    ap.add_argument("--sample-mb", type=float, default=20)
    ap.add_argument("--vocab-size", type=int, default=32000)
    ap.add_argument("--force", action="store_true")
    a = ap.parse_args()
    prefix = os.path.join(a.data, "tokenizer")
    if os.path.exists(prefix + ".model") and not a.force:
        print("train_tokenizer: done already", file=sys.stderr)
        return
    import sentencepiece as spm
    sample = os.path.join(a.data, "tokenizer_sample.txt")
    n = write_sample(os.path.join(a.data, "train_docs.jsonl"), sample, int(a.sample_mb * 1e6))
    print(f"tokenizer sample: {n} bytes")
    spm.SentencePieceTrainer.train(
        input=sample, model_prefix=prefix, model_type="bpe", vocab_size=a.vocab_size,
        byte_fallback=True, user_defined_symbols=SPECIALS, pad_id=0, unk_id=1, bos_id=-1,
        eos_id=-1, remove_extra_whitespaces=False, add_dummy_prefix=True,
        character_coverage=0.9995, input_sentence_size=2000000, shuffle_input_sentence=True,
        num_threads=2, max_sentence_length=16384, minloglevel=1)


if __name__ == "__main__":
    main()
