#!/usr/bin/env python3
"""Segmenter benchmark: tagging throughput and construction time.

    python3 bench/bench_segment.py [--repeat N] [--skip-jieba]

Tags every line of the two shared corpora (../shared/corpus, bytes as they
are) with our segmenter, with rjieba.tag, and with jieba.lcut(HMM=True) plus a
dictionary tag look-up (the reference), and prints the median MB/s of N passes
and each one's construction time.  Targets: ours >= 1.5x rjieba and >= 30x
jieba in throughput.

Ours is _quarnel.Encoder().encode_detail over each line, called from Python
like the others; the module is taken from QUARNEL_MODULE_DIR, else
build/dev/python, else the installed one.
"""

import argparse
import statistics
import subprocess
import sys
import time

import common
from common import CORPORA, CORPUS_DIR, ROOT, read_lines

sys.path.insert(0, str(ROOT / "tools"))
from jieba_reference import reference_tagger  # noqa: E402


def time_passes(fn, lines, repeat):
    for line in lines:      # one untimed pass to warm up
        fn(line)
    secs = []
    for _ in range(repeat):
        t = time.perf_counter()
        for line in lines:
            fn(line)
        secs.append(time.perf_counter() - t)
    return secs


def fresh_process_seconds(code):
    """Seconds that `code` takes in a new interpreter (it prints them)."""
    out = subprocess.run([sys.executable, "-c", code], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return float(out.decode().strip().splitlines()[-1])


def measure_ours(lines_by_corpus, repeat):
    """-> (construction seconds, {corpus: [seconds per pass]}, note)."""
    probe = (
        "import sys, time, resource\n"
        "sys.path.insert(0, %r)\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize()\n"
        "before = rss(); t = time.perf_counter()\n"
        "import _quarnel; _quarnel.Encoder().encode_detail('北京')\n"
        "elapsed = time.perf_counter() - t; grown = rss() - before\n"
        "print(grown); print(elapsed)\n" % common.use_built_module()
    )
    out = subprocess.run([sys.executable, "-c", probe], check=True,
                         stdout=subprocess.PIPE).stdout.decode().split()
    import _quarnel
    t = []
    for _ in range(100):
        start = time.perf_counter()
        _quarnel.Encoder()
        t.append(time.perf_counter() - start)
    encoder = _quarnel.Encoder()
    secs = {name: time_passes(encoder.encode_detail, lines, repeat)
            for name, lines in lines_by_corpus.items()}
    note = ("Encoder().encode_detail; a new Encoder() median %.4f ms of 100; import plus first "
            "Encoder and one call adds %.1f MB RSS" % (statistics.median(t) * 1e3, int(out[0]) / 2**20))
    return float(out[1]), secs, note


def measure_rjieba(lines_by_corpus, repeat):
    import rjieba
    construct = fresh_process_seconds(
        "import time; t = time.perf_counter(); import rjieba; rjieba.tag('北京'); "
        "print(time.perf_counter() - t)")
    rjieba.tag("预热")
    secs = {name: time_passes(rjieba.tag, lines, repeat) for name, lines in lines_by_corpus.items()}
    return construct, secs


def measure_jieba(lines_by_corpus, repeat):
    import logging
    import jieba
    jieba.setLogLevel(logging.ERROR)
    construct = fresh_process_seconds(
        "import time, logging; t = time.perf_counter(); import jieba; "
        "jieba.setLogLevel(logging.ERROR); jieba.initialize(); "
        "print(time.perf_counter() - t)")
    tag = reference_tagger(jieba)

    jieba.initialize()
    secs = {name: time_passes(tag, lines, repeat) for name, lines in lines_by_corpus.items()}
    return construct, secs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5, help="passes per corpus (median reported)")
    ap.add_argument("--skip-jieba", action="store_true", help="skip the slow reference")
    args = ap.parse_args()

    paths = [CORPUS_DIR / c for c in CORPORA]
    sizes, lines_by_corpus = {}, {}
    for p in paths:
        sizes[p.name], lines_by_corpus[p.name] = read_lines(p)

    results = {}
    results["ours"] = measure_ours(lines_by_corpus, args.repeat)
    results["rjieba"] = measure_rjieba(lines_by_corpus, args.repeat) + ("rjieba.tag",)
    if not args.skip_jieba:
        results["jieba"] = measure_jieba(lines_by_corpus, args.repeat) + (
            "jieba.lcut(HMM=True) + dict.txt tag",)

    def mbps(name, corpus):
        return sizes[corpus] / 1e6 / statistics.median(results[name][1][corpus])

    names = list(results)
    print("Tagging throughput, MB/s (median of %d passes over every line)" % args.repeat)
    header = "%-15s %9s" % ("corpus", "bytes") + "".join("%10s" % n for n in names)
    header += "%14s" % "ours/rjieba" + ("%13s" % "ours/jieba" if "jieba" in results else "")
    print(header)
    print("-" * len(header))
    for corpus in sizes:
        row = "%-15s %9d" % (corpus, sizes[corpus])
        row += "".join("%10.2f" % mbps(n, corpus) for n in names)
        row += "%13.2fx" % (mbps("ours", corpus) / mbps("rjieba", corpus))
        if "jieba" in results:
            row += "%12.1fx" % (mbps("ours", corpus) / mbps("jieba", corpus))
        print(row)
    print()
    print("Construction (first use in a process)")
    for n in names:
        print("  %-8s %10.3f ms   (%s)" % (n, results[n][0] * 1e3, results[n][2]))
    print()
    print("Targets: ours >= 1.5x rjieba and >= 30x jieba in throughput.")


if __name__ == "__main__":
    main()
