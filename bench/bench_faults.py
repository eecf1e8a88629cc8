"""What a memory does when the world fails it, measured.

Prints a table:
  - a batch on a full disk (a small tmpfs, mounted when run as root): texts
    the memory holds after the error, texts stored in the file, and the
    texts lost between the two;
  - Ctrl-C: seconds from SIGINT to the KeyboardInterrupt during a batch of
    two million short texts, opening (the replay), the flush, a snapshot and
    a query of a long text;
  - the peak resident memory of encoding a 200 MB text, as a multiple of its
    UTF-8 size, above the process with the text built.

Each figure comes from its own child process.  The module is the one in
QUARNEL_MODULE_DIR, else build/dev/python, else the installed one.

    python3 bench/bench_faults.py [--text-mb 200]
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap

from common import use_built_module

MODULE_DIR = use_built_module()

CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import _quarnel
    args = json.loads(sys.argv[2])

    def short_texts(n):
        return ["第%d条消息：今天北京的天气很好。" % i for i in range(n)]

    def after_sigint(call, delay):
        # SIGINT from another process after `delay` seconds; the seconds from
        # the signal to the exception, or None when the call ended first.
        # The killer reports when it sent the signal (the monotonic clock is
        # the same in both processes).
        killer = __import__("subprocess").Popen(
            [sys.executable, "-c", "import os, sys, time; time.sleep(%r); t = time.monotonic(); "
             "os.kill(%d, 2); print(t)" % (delay, os.getpid())],
            stdout=__import__("subprocess").PIPE, text=True)
        try:
            call()
            caught = None
        except KeyboardInterrupt:
            caught = time.monotonic()
        # A call that ended first still gets the signal, maybe while this
        # waits for the killer's report: it is let pass.
        while True:
            try:
                sent = float(killer.communicate()[0])
                break
            except KeyboardInterrupt:
                pass
        return None if caught is None else caught - sent
""")


def child(body, **args):
    done = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(body), MODULE_DIR,
                           json.dumps(args)], capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else done.returncode}
    return json.loads(done.stdout.strip().splitlines()[-1])


def full_disk(tmp):
    disk = os.path.join(tmp, "disk")
    os.mkdir(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1500k", "tmpfs", disk],
                      capture_output=True).returncode != 0:
        return None
    try:
        got = child("""
            m = _quarnel.Memory(args["path"])
            try:
                m.insert_batch(short_texts(30000))
                error = None
            except RuntimeError as e:
                error = str(e)
            s = m.get_stats()
            print(json.dumps({"error": error, "held": s.doc_count, "next": s.next_doc_id}))
        """, path=os.path.join(disk, "m.db"))
        copy = os.path.join(tmp, "copy")
        shutil.copytree(disk, copy)
        with sqlite3.connect(os.path.join(copy, "m.db")) as c:
            got["stored"] = c.execute("SELECT count(*) FROM wal").fetchone()[0]
        return got
    finally:
        subprocess.run(["umount", "-l", disk], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--text-mb", type=int, default=200, help="size of the huge text")
    opts = parser.parse_args()
    tmp = tempfile.mkdtemp()
    rows = []

    disk = full_disk(tmp)
    if disk is None:
        rows.append(("full disk, batch of 30,000", "skipped: cannot mount a tmpfs here"))
    else:
        # The failing text is held in memory only, as a failed single insert is.
        lost = disk["held"] - 1 - disk["stored"]
        rows.append(("full disk, batch of 30,000",
                     "%s; held %d, stored %d, texts lost %d"
                     % (disk["error"], disk["held"], disk["stored"], lost)))

    big = os.path.join(tmp, "big.db")
    sig = child("""
        out = {}
        m = _quarnel.Memory(args["path"])
        out["insert_batch of 2,000,000"] = after_sigint(
            lambda: m.insert_batch(short_texts(2_000_000)), 1.0)
        kept = m.get_stats().next_doc_id - 1
        m.insert_batch(short_texts(600_000 - kept))
        out["close (the flush)"] = after_sigint(m.close, 0.005)
        out["snapshot"] = after_sigint(lambda: m.snapshot(args["path"] + ".copy"), 0.02)
        long_text = "今天北京的天气很好，我们一起去公园散步。" * 1_000_000
        out["query of a 60 MB text"] = after_sigint(lambda: m.query(long_text), 0.3)
        del m
        out["open (the replay) of 600,000"] = after_sigint(lambda: _quarnel.Memory(args["path"]), 0.01)
        print(json.dumps(out))
    """, path=big)
    for what, late in sig.items():
        if what == "error":
            rows.append(("SIGINT", "failed: %s" % late))
        else:
            rows.append(("SIGINT during " + what,
                         "ended first" if late is None else "%.3f s to KeyboardInterrupt" % late))

    for call in ("encode", "encode_detail", "insert"):
        got = child("""
            big = "今天北京的天气很好，我们一起去公园散步。" * (args["mb"] * 1_000_000 // 60)
            size = len(big.encode())
            m = _quarnel.Memory(args["path"])
            e = _quarnel.Encoder()
            e.encode_word_hsh32(big, "n")  # the text's own UTF-8 form
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            t = time.monotonic()
            {"encode": e.encode, "encode_detail": e.encode_detail, "insert": m.insert}[args["call"]](big)
            took = time.monotonic() - t
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print(json.dumps({"ratio": peak * 1024 / size, "mb": size / 1e6, "s": took}))
        """, path=os.path.join(tmp, call + ".db"), mb=opts.text_mb, call=call)
        if "error" in got:
            rows.append(("peak of %s" % call, "failed: %s" % got["error"]))
        else:
            rows.append(("peak of %s of a %.0f MB text" % (call, got["mb"]),
                         "%.2fx its UTF-8 size above the text (%.1f s)" % (got["ratio"], got["s"])))

    width = max(len(r[0]) for r in rows)
    for what, figure in rows:
        print("%-*s  %s" % (width, what, figure))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
