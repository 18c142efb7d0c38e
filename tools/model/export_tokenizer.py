#!/usr/bin/python3
"""Write vocab.json from the trained SentencePiece model, each piece with its score and type."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import assets_format  # noqa: E402

# SentencePiece piece types (sentencepiece_model.proto).
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6


def piece_type(sp, i):
    if sp.is_byte(i):
        return BYTE
    if sp.is_unknown(i):
        return UNKNOWN
    if sp.is_control(i):
        return CONTROL
    if sp.is_unused(i):
        return UNUSED
    # user-defined pieces are neither of the above; the proto tells them apart from normal ones.
    return NORMAL


def load_pieces(model_path):
    """(text, score, type) per id, the types read from the model proto."""
    import sentencepiece as spm
    try:
        from sentencepiece import sentencepiece_model_pb2 as pb
        m = pb.ModelProto()
        with open(model_path, "rb") as f:
            m.ParseFromString(f.read())
        return [(p.piece, p.score + 0.0, int(p.type)) for p in m.pieces]
    except ImportError:
        sp = spm.SentencePieceProcessor(model_file=model_path)
        out = []
        for i in range(sp.get_piece_size()):
            t = piece_type(sp, i)
            text = sp.id_to_piece(i)
            if t == NORMAL and text in assets_format.SPECIAL_TEXTS:
                t = USER_DEFINED
            out.append((text, sp.get_score(i) + 0.0, t))
        return out


def check_layout(pieces):
    """The id layout the chat program's configuration assumes."""
    assert pieces[0][:1] == ("<pad>",) and pieces[0][2] == CONTROL, pieces[0]
    assert pieces[1][:1] == ("<unk>",) and pieces[1][2] == UNKNOWN, pieces[1]
    for k, text in enumerate(assets_format.SPECIAL_TEXTS):
        assert pieces[2 + k][0] == text and pieces[2 + k][2] == USER_DEFINED, pieces[2 + k]
    for b in range(256):
        assert pieces[6 + b][0] == "<0x%02X>" % b and pieces[6 + b][2] == BYTE, pieces[6 + b]
    for i in range(262, len(pieces)):
        assert pieces[i][2] == NORMAL and pieces[i][1] == -(i - 262), (i, pieces[i])
    texts = [p[0] for p in pieces]
    assert len(set(texts)) == len(texts), "duplicate piece texts"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default="/tmp/quelmar-data/tokenizer.model")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..", "assets",
                                                   "vocab.json"))
    a = ap.parse_args()
    pieces = load_pieces(a.model)
    check_layout(pieces)
    text = assets_format.vocab_text(pieces, add_dummy_prefix=True, remove_extra_whitespaces=False)
    data = text.encode("utf-8")
    with open(a.out, "wb") as f:
        f.write(data)
    meta = [i for i, p in enumerate(pieces) if p[0] == "\u2581"]
    maxlen = max(len(p[0].encode()) for p in pieces if p[2] in (1, 4, 5))
    print(f"vocab.json: {len(pieces)} pieces, {len(data)} bytes, maxPieceLen {maxlen}, "
          f"lone meta symbol id {meta[0] if meta else None}")


if __name__ == "__main__":
    main()
