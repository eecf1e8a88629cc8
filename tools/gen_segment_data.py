#!/usr/bin/env python3
"""Compiles the segmenter's data into the binary blob embedded in the module.

Reads, from the installed `jieba` package (0.42.1), its standard dictionary
(dict.txt) and the start, transition and emission tables of its four-state
hidden Markov model (finalseg), checks that the dictionary is the expected one,
and writes one little-endian blob that the C++ segmenter uses in place
(src/segment/dict_data.h describes the layout; the two must agree).

Every double in the blob is computed here, by Python, with the same operations
as the reference package, so that the C++ sums reproduce its numerics bit for
bit: a word's score is math.log(freq) - math.log(total).

The blob, all sections 8-aligned (tables 64-aligned), after the header
(HEADER_FORMAT):
  tags        8 bytes per tag: length, then the ASCII name, zero-padded
  root        u64 per symbol: the entry of the root's child for it, 0 if none
  tables      u64 entries: the child tables of all other nodes, one after another
  scores      f64 per distinct word score, ascending
  start       4 f64, states B M E S
  trans       16 f64, [from][to]
  row_of      u16 per CJK character: its emission row, 0 for none
  rows        4 f64 per row (B M E S); row 0 is all MIN_FLOAT

Every trie node but the root is one entry, in its parent's child table (the
root's children: in the root table, by symbol):

  1 << 63 | offset << 42 | size << 37 | symbol << 22 | tag << 14 | score

tag is the tag id of the word that ends at the node (0xFF when none does),
score the index of its score.  offset and size give the node's own child
table: size 0 when it has no children, else the table holds 2**(size - 1)
entries from index offset of the tables section.  A child table is open
addressing, probed linearly (wrapping inside the table) from
slot_hash(symbol) & (entries - 1); an empty entry is 0.  So a step down the
trie reads one entry of the parent's table, a table that the parent's
other children share, and a node without children needs no read at all.
Tables are laid out breadth first: those of shallow nodes, which most
look-ups reach, lie together.

Usage: gen_segment_data.py --out PATH
       gen_segment_data.py --print-inputs
"""

import argparse
import math
import os
import struct
import sys

EXPECTED_VERSION = "0.42.1"
EXPECTED_ENTRY_LINES = 349_046   # non-empty lines of dict.txt
EXPECTED_DISTINCT_WORDS = 349_045
EXPECTED_TAGS = 55

MAGIC = b"QSEGDAT5"
FORMAT_VERSION = 5
# Must match BlobHeader in src/segment/dict_data.cc.
HEADER_FORMAT = "<8sIIIIIIIIIIIIdddQQQQQQQQ"

# The alphabet of the word graph: the characters of the reference package's
# default block pattern [\u4E00-\u9FD5a-zA-Z0-9+#&\._%\-].  Only runs of these
# characters are ever looked up in the dictionary, so symbols are numbered
# arithmetically: CJK first, then the ASCII members in this order.
HAN_FIRST = 0x4E00
HAN_LAST = 0x9FD5
HAN_COUNT = HAN_LAST - HAN_FIRST + 1
ASCII_MEMBERS = ("0123456789"
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                 "abcdefghijklmnopqrstuvwxyz"
                 "+#&._%-")
SYMBOL_COUNT = HAN_COUNT + len(ASCII_MEMBERS)
NO_TAG = 0xFF
SCORE_BITS = 14
OFFSET_BITS = 21
MAX_TABLE_BITS = 16   # slot_hash gives 16 bits
STATES = "BMES"


def fail(message):
    sys.stderr.write("\n*** gen_segment_data.py: " + message + "\n\n")
    sys.exit(1)


def symbol_of(ch):
    cp = ord(ch)
    if HAN_FIRST <= cp <= HAN_LAST:
        return cp - HAN_FIRST
    i = ASCII_MEMBERS.find(ch) if cp < 128 else -1
    return HAN_COUNT + i if i >= 0 else None


def locate_jieba():
    try:
        import jieba  # noqa: F401  (the import itself is the check)
        import jieba.finalseg as finalseg
    except ImportError as e:
        fail("cannot import jieba (%s). The segmenter's data comes from the "
             "jieba package: pip install jieba==%s" % (e, EXPECTED_VERSION))
    version = getattr(jieba, "__version__", "?")
    if version != EXPECTED_VERSION:
        fail("jieba %s is installed but the segmenter must be built from jieba %s "
             "(pip install jieba==%s)" % (version, EXPECTED_VERSION, EXPECTED_VERSION))
    dict_path = os.path.join(os.path.dirname(jieba.__file__), "dict.txt")
    return jieba, finalseg, dict_path


def read_dictionary(dict_path):
    """Returns ({word: (freq, tag)}, total, entry_lines) as the reference reads it."""
    with open(dict_path, "rb") as f:
        raw = f.read()
    words = {}
    total = 0
    entry_lines = 0
    for lineno, line in enumerate(raw.split(b"\n"), 1):
        line = line.strip()
        if not line:
            continue
        entry_lines += 1
        parts = line.decode("utf-8").split(" ")
        if len(parts) != 3:
            fail("%s line %d: expected 'word freq tag', got %r" % (dict_path, lineno, line))
        word, freq, tag = parts[0], int(parts[1]), parts[2]
        words[word] = (freq, tag)   # a later line wins, as in the reference
        total += freq               # every line counts, duplicates included
    return words, total, entry_lines


def verify_dictionary(dict_path, words, entry_lines):
    tags = {t for _, t in words.values()}
    problems = []
    if entry_lines != EXPECTED_ENTRY_LINES:
        problems.append("%d entry lines (expected %d)" % (entry_lines, EXPECTED_ENTRY_LINES))
    if len(words) != EXPECTED_DISTINCT_WORDS:
        problems.append("%d distinct words (expected %d)" % (len(words), EXPECTED_DISTINCT_WORDS))
    if len(tags) != EXPECTED_TAGS:
        problems.append("%d tags (expected %d)" % (len(tags), EXPECTED_TAGS))
    if problems:
        fail("%s is not jieba %s's standard dictionary: %s. Codes and stored "
             "databases are only comparable between builds that cut alike, so "
             "the build stops here." % (dict_path, EXPECTED_VERSION, "; ".join(problems)))
    for word, (freq, tag) in words.items():
        if freq <= 0:
            fail("dictionary word %r has frequency %d; the segmenter assumes all are positive"
                 % (word, freq))
        if not (1 <= len(tag) <= 7 and tag.isascii()):
            fail("dictionary tag %r does not fit the tag table" % tag)
        # Words outside the block alphabet never reach the word graph; the
        # segmenter tags single such characters "x" without a look-up, which
        # is only right while none of them is a dictionary word.
        if len(word) == 1 and symbol_of(word) is None:
            fail("single-character word %r outside the block alphabet" % word)
    return sorted(tags)


def slot_hash(symbol):
    """Where a child's probe starts, before masking (DictData::slot_hash)."""
    return ((symbol * 0x9E3779B1) & 0xFFFFFFFF) >> 16


def build_trie(words, tag_ids, logtotal):
    """The dictionary's trie over symbols, as entries in child tables (see the
    module docstring).  Returns (root_table, entries, scores, node_count,
    words)."""
    keys = []
    for word, (freq, tag) in words.items():
        syms = [symbol_of(c) for c in word]
        if any(s is None for s in syms):
            continue    # never looked up (see verify_dictionary)
        keys.append((syms, math.log(freq) - logtotal, tag_ids[tag]))

    children = [{}]
    nodes = [[None, NO_TAG]]   # score, tag
    for syms, score, tag in keys:
        n = 0
        for s in syms:
            nxt = children[n].get(s)
            if nxt is None:
                nxt = len(nodes)
                children[n][s] = nxt
                children.append({})
                nodes.append([None, NO_TAG])
            n = nxt
        nodes[n] = [score, tag]

    scores = sorted({score for score, _ in nodes if score is not None})
    if len(scores) > 1 << SCORE_BITS:
        fail("too many distinct word scores")
    score_index = {v: i for i, v in enumerate(scores)}

    # Child tables, breadth first: (offset, size field) of each node.
    table = [(0, 0)] * len(nodes)
    total = 0
    order = [0]
    for n in order:
        kids = children[n]
        order.extend(sorted(kids.values()))
        if n == 0 or not kids:
            continue
        bits = 0 if len(kids) == 1 else max(1, math.ceil(len(kids) * 1.5) - 1).bit_length()
        if bits > MAX_TABLE_BITS:
            fail("a node has too many children for its table")
        table[n] = (total, bits + 1)
        total += 1 << bits
    if total > 1 << OFFSET_BITS:
        fail("child tables too large for %d-bit offsets" % OFFSET_BITS)

    def entry(n, s):
        score, tag = nodes[n]
        offset, size = table[n]
        return (1 << 63 | offset << 42 | size << 37 | s << 22 | tag << 14 |
                (score_index[score] if score is not None else 0))

    root_table = [0] * SYMBOL_COUNT
    entries = [0] * total
    for n in order:
        for s, child in children[n].items():
            if n == 0:
                root_table[s] = entry(child, s)
                continue
            offset, size = table[n]
            mask = (1 << (size - 1)) - 1
            i = slot_hash(s) & mask
            while entries[offset + i]:
                i = (i + 1) & mask
            entries[offset + i] = entry(child, s)
    return root_table, entries, scores, len(nodes), len(keys)


def build_hmm(finalseg):
    min_float = float(finalseg.MIN_FLOAT)
    start = [float(finalseg.start_P.get(s, min_float)) for s in STATES]
    trans = [float(finalseg.trans_P[a].get(b, min_float)) for a in STATES for b in STATES]
    # Emission rows: row 0 is "not in any table".  Only CJK characters are ever
    # observed by the model (its blocks are runs of U+4E00..U+9FD5).
    chars = sorted({c for s in STATES for c in finalseg.emit_P[s]
                    if HAN_FIRST <= ord(c) <= HAN_LAST})
    rows = [[min_float] * 4]
    row_of = [0] * HAN_COUNT
    for c in chars:
        row_of[ord(c) - HAN_FIRST] = len(rows)
        rows.append([float(finalseg.emit_P[s].get(c, min_float)) for s in STATES])
    if len(rows) > 0xFFFF:
        fail("too many emission rows")
    return min_float, start, trans, row_of, rows


class Blob:
    def __init__(self):
        self.data = bytearray()

    def align(self, n=8):
        while len(self.data) % n:
            self.data.append(0)

    def section(self, fmt, values):
        self.align()
        off = len(self.data)
        self.data += struct.pack("<%d%s" % (len(values), fmt), *values)
        return off


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="blob to write")
    ap.add_argument("--print-inputs", action="store_true",
                    help="print the jieba files the blob is made from, one a line, and exit")
    args = ap.parse_args()

    jieba, finalseg, dict_path = locate_jieba()
    if args.print_inputs:
        fdir = os.path.dirname(finalseg.__file__)
        for p in [dict_path] + [os.path.join(fdir, n) for n in
                                ("prob_start.py", "prob_trans.py", "prob_emit.py")]:
            print(p)
        return
    if not args.out:
        ap.error("--out is required")

    words, total, entry_lines = read_dictionary(dict_path)
    tag_names = verify_dictionary(dict_path, words, entry_lines)
    for extra in ("x", "m", "eng"):
        if extra not in tag_names:
            tag_names.append(extra)
    tag_ids = {t: i for i, t in enumerate(tag_names)}
    logtotal = math.log(total)

    root_table, entries, scores, node_count, nwords = build_trie(words, tag_ids, logtotal)
    min_float, start, trans, row_of, rows = build_hmm(finalseg)

    blob = Blob()
    header_size = struct.calcsize(HEADER_FORMAT)
    blob.data += b"\0" * header_size
    blob.align()
    off_tags = len(blob.data)
    for t in tag_names:
        blob.data += bytes([len(t)]) + t.encode("ascii").ljust(7, b"\0")
    off_root = blob.section("Q", root_table)
    blob.align(64)   # small tables share cache lines as little as they can
    off_tables = blob.section("Q", entries)
    off_scores = blob.section("d", scores)
    off_start = blob.section("d", start)
    off_trans = blob.section("d", trans)
    off_rowof = blob.section("H", row_of)
    off_rows = blob.section("d", [v for r in rows for v in r])
    blob.align(16)

    struct.pack_into(
        HEADER_FORMAT, blob.data, 0, MAGIC, FORMAT_VERSION, len(blob.data),
        len(tag_names), tag_ids["x"], tag_ids["m"], tag_ids["eng"],
        node_count, SYMBOL_COUNT, HAN_COUNT, len(rows), len(entries), len(scores),
        0.0 - logtotal, min_float, float(total),
        off_tags, off_root, off_tables, off_scores,
        off_start, off_trans, off_rowof, off_rows)

    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob.data)
    os.replace(tmp, args.out)
    print("gen_segment_data: %d words (%d in the word graph), %d tags, %d trie nodes in "
          "%d table entries, %d distinct scores, %d emission rows, %d bytes -> %s" % (
              len(words), nwords, len(tag_names), node_count, len(entries), len(scores),
              len(rows), len(blob.data), args.out))


if __name__ == "__main__":
    main()
