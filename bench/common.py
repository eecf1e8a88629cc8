"""Shared by the benchmarks: where the module and the corpora are, and the words of a text."""
import contextlib
import os
import pathlib
import re
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS_DIR = ROOT.parent / "shared" / "corpus"
CORPORA = ["pku_test.utf8", "msr_test.utf8"]


def use_built_module():
    """Import _quarnel from QUARNEL_MODULE_DIR, else build/dev/python, else the installed one."""
    module_dir = os.environ.get("QUARNEL_MODULE_DIR")
    candidates = [pathlib.Path(module_dir)] if module_dir else [ROOT / "build" / "dev" / "python"]
    for c in candidates:
        if c.is_dir():
            sys.path.insert(0, str(c.resolve()))
            break
    return sys.path[0]


@contextlib.contextmanager
def scratch_dir(given, prefix):
    """The directory `given`, made if need be and kept; without it a new one
    under /dev/shm when that exists (so that building is not bound by a
    disk's sync), removed afterwards."""
    if given:
        path = pathlib.Path(given)
        path.mkdir(parents=True, exist_ok=True)
        yield path
        return
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def read_lines(path):
    """(byte size, lines as str with their own line ends kept)."""
    data = path.read_bytes()
    pieces = data.split(b"\n")
    lines = [p + b"\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    return len(data), [l.decode("utf-8") for l in lines]


def sentences(corpus_dir=CORPUS_DIR):
    """Every sentence (of more than one character) of both corpora, in order."""
    out = []
    for name in CORPORA:
        with open(pathlib.Path(corpus_dir) / name, encoding="utf-8", newline="") as f:
            for line in f:
                line = line.rstrip("\r\n")
                out += [s for s in re.findall(r"[^。！？]+[。！？]?", line) if len(s.strip()) > 1]
    return out


def documents(pool, n, rng):
    """n documents of one or two sentences of `pool`, drawn with `rng`."""
    return ["".join(rng.sample(pool, rng.randint(1, 2))) for _ in range(n)]


def corpus_lines(corpus_dir=CORPUS_DIR):
    """Every line of both corpora, in order."""
    out = []
    for name in CORPORA:
        out.extend(read_lines(pathlib.Path(corpus_dir) / name)[1])
    return out


def paired_lines(n):
    """n documents, each two consecutive non-empty corpus lines joined (the
    corpora repeated as needed)."""
    lines = [line.rstrip("\r\n") for line in corpus_lines() if line.strip()]
    if not lines:
        sys.exit(f"no corpus lines under {CORPUS_DIR}")
    return [lines[(2 * i) % len(lines)] + lines[(2 * i + 1) % len(lines)] for i in range(n)]


WORD = re.compile(r"\w")


def words(encoder, text):
    """The segmenter's words of `text`, punctuation-only words left out."""
    return [w for w, _tag, _code in encoder.encode_detail(text) if WORD.search(w)]


def make_queries(pool, encoder, n, rng, fewest=2, most=4):
    """n queries of `fewest` to `most` (two to four) consecutive words of sentences of `pool`,
    as word lists."""
    out = []
    while len(out) < n:
        ws = words(encoder, rng.choice(pool))
        k = rng.randint(fewest, most)
        if len(ws) < k:
            continue
        start = rng.randrange(len(ws) - k + 1)
        out.append(ws[start:start + k])
    return out


def fts_match(ws):
    """An FTS5 MATCH expression: the OR of the words, each quoted."""
    return " OR ".join('"' + w.replace('"', '""') + '"' for w in ws)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class TantivyIndex:
    """A tantivy index of documents given as word lists: the words joined by
    spaces under the whitespace tokenizer, so it holds exactly the segmenter's
    words; a query is the OR of one term query per word, ranked by bm25."""

    def __init__(self, directory, doc_words=None):
        """Builds the index of `doc_words` in DIRECTORY/tantivy; without them,
        opens the one an earlier build left there."""
        import tantivy

        self._tantivy = tantivy
        path = pathlib.Path(directory) / "tantivy"
        if doc_words is None:
            self.index = tantivy.Index.open(str(path))
            self.schema = self.index.schema
            self.searcher = self.index.searcher()
            return
        builder = tantivy.SchemaBuilder()
        builder.add_integer_field("id", stored=True, indexed=False)
        builder.add_text_field("body", stored=False, tokenizer_name="whitespace")
        self.schema = builder.build()
        path.mkdir()
        self.index = tantivy.Index(self.schema, path=str(path))
        writer = self.index.writer(num_threads=1)
        for i, ws in enumerate(doc_words):
            writer.add_document(tantivy.Document(id=i, body=" ".join(ws)))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()

    def top(self, ws, top_k):
        """The ids (0-based, in the order given) of the best top_k documents."""
        t = self._tantivy
        query = t.Query.boolean_query(
            [(t.Occur.Should, t.Query.term_query(self.schema, "body", w)) for w in ws])
        found = self.searcher.search(query, top_k).hits
        return [self.searcher.doc(address)["id"][0] for _score, address in found]
