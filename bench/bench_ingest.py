"""Ingest benchmark: the insert path beside cutting the same texts.

    python3 bench/bench_ingest.py [--docs N] [--runs R] [--dir DIR]

Documents are two consecutive non-empty corpus lines joined (100,000 by
default, the corpora repeated as needed), read from ../shared/corpus/.
Each row takes every document once, one Python call each unless the row
says otherwise; the rows run in turn, R rounds (default 3), and the median
of each row's rounds is printed in MB/s of UTF-8 text, with its ratio to
rjieba.cut.

  rjieba.cut         cutting only, a list of Python strs out
  encode_detail      Encoder().encode_detail: (word, tag, code) triples
  encode             Encoder().encode: codes, a new encoder each round
  segmenter alone    the C++ segmenter on one thread, no Python: the
                     segment_bench tool of a build with tests (found beside
                     the module, or under QUARNEL_BUILD_DIR), over a file of
                     the same documents
  insert_batch       one insert_batch of every document into a new memory
                     file in DIR (default: a new directory under /dev/shm),
                     then close(); durable, as every commit is
  the rows alone     the rows insert_batch writes for the same documents,
                     encoded beforehand, written by SQLite with nothing
                     else done: the rows_bench tool of a build with tests,
                     found as segment_bench is.  No insert on one
                     connection can be faster than its rows.

Targets: insert_batch at least 3x rjieba.cut; encode at least encode_detail.
The module is imported from QUARNEL_MODULE_DIR, else build/dev/python, else
the installed one.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import time

from common import paired_lines, scratch_dir, use_built_module

MODULE_DIR = use_built_module()
import _quarnel as q  # noqa: E402


def build_tool(*where):
    """A tool of the build the module came from, at `where` under it, or None."""
    dirs = []
    if os.environ.get("QUARNEL_BUILD_DIR"):
        dirs.append(pathlib.Path(os.environ["QUARNEL_BUILD_DIR"]))
    dirs.append(pathlib.Path(MODULE_DIR).parent)
    for d in dirs:
        tool = d.joinpath(*where)
        if tool.is_file() and os.access(tool, os.X_OK):
            return tool
    return None


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", help="where the memory files go (kept)")
    args = ap.parse_args()

    import rjieba

    texts = paired_lines(args.docs)
    size_mb = sum(len(t.encode()) for t in texts) / 1e6
    tool = build_tool("src", "segment", "segment_bench")
    rows_tool = build_tool("bench", "rows_bench")

    with scratch_dir(args.dir, "quarnel-ingest-") as where:
        text_file = where / "documents.txt"
        # One document a line: the documents hold no line end of their own.
        text_file.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
        text_mb = text_file.stat().st_size / 1e6

        def cut():
            c = rjieba.cut
            for t in texts:
                c(t)

        def encode_detail():
            e = q.Encoder().encode_detail
            for t in texts:
                e(t)

        def encode():
            e = q.Encoder().encode
            for t in texts:
                e(t)

        def insert_batch(run=[0]):
            run[0] += 1
            path = where / f"memory-{run[0]}.db"
            m = q.Memory(str(path))
            t = time.perf_counter()
            m.insert_batch(texts)
            m.close()
            took = time.perf_counter() - t
            del m
            for p in where.glob(f"memory-{run[0]}.db*"):
                p.unlink()
            return took

        def segmenter_alone():
            out = subprocess.run([str(tool), "--repeat", "1", str(text_file)], check=True,
                                 stdout=subprocess.PIPE).stdout
            return json.loads(out)["files"][0]["seconds"][0]

        def rows_alone():
            out = subprocess.run([str(rows_tool), "--repeat", "1", str(text_file), str(where)],
                                 check=True, stdout=subprocess.PIPE).stdout
            return json.loads(out)["with_words"][0]

        rows = {"rjieba.cut": [], "encode_detail": [], "encode": [], "segmenter alone": [],
                "insert_batch": [], "the rows alone": []}
        cut()  # brings rjieba's dictionary in
        for _ in range(args.runs):
            rows["rjieba.cut"].append(size_mb / timed(cut))
            rows["encode_detail"].append(size_mb / timed(encode_detail))
            rows["encode"].append(size_mb / timed(encode))
            if tool is not None:
                rows["segmenter alone"].append(text_mb / segmenter_alone())
            rows["insert_batch"].append(size_mb / insert_batch())
            if rows_tool is not None:
                rows["the rows alone"].append(text_mb / rows_alone())

    anchor = statistics.median(rows["rjieba.cut"])
    print(f"{args.docs:,} documents, {size_mb:.1f} MB; MB/s, median of {args.runs}")
    print(f"{'':18s}{'MB/s':>9s}{'/ rjieba.cut':>14s}")
    for name, values in rows.items():
        if not values:
            what = "rows_bench" if name == "the rows alone" else "segment_bench"
            print(f"{name:18s}{'-':>9s}   ({what} not built: configure with -DQUARNEL_TESTS=ON)")
            continue
        m = statistics.median(values)
        print(f"{name:18s}{m:9.1f}{m / anchor:13.2f}x")
    ib, enc, det = (statistics.median(rows[k]) for k in ("insert_batch", "encode", "encode_detail"))
    print()
    print(f"insert_batch / rjieba.cut  {ib / anchor:.2f}x  (target 3x: {'met' if ib >= 3 * anchor else 'not met'})")
    print(f"encode / encode_detail     {enc / det:.2f}x  (target 1x: {'met' if enc >= det else 'not met'})")
    if rows["the rows alone"]:
        alone = statistics.median(rows["the rows alone"])
        print(f"the rows alone / rjieba.cut  {alone / anchor:.2f}x  (insert_batch reaches {ib / alone:.2f}x of them)")


if __name__ == "__main__":
    main()
