"""Out of memory: under a capped address space every call that cannot get
its memory raises MemoryError, leaves the memory and its file as any failed
call does, and the process goes on; and encoding a huge text needs a small
multiple of the text's size."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import _quarnel

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the sanitizers reserve more address space than a cap leaves")

MODULE_DIR = os.path.dirname(_quarnel.__file__)

# Run in a child process: the cap is for the whole process.  `cap()` limits
# the address space to what is mapped now plus `room` bytes; `lift()` lifts it.
PRELUDE = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, sys.argv[1])
    import _quarnel
    path = sys.argv[2]
    HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

    def mapped():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def cap(room):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + room, HARD))

    def lift():
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))

    def outcome(call):
        try:
            call()
            return "ok"
        except MemoryError:
            return "MemoryError"
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
""")


def run_child(body, path):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), MODULE_DIR,
                           str(path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def wal_ids(path):
    with sqlite3.connect(path) as c:
        return [r[0] for r in c.execute("SELECT doc_id FROM wal ORDER BY seq")]


def test_every_call_raises_memory_error_and_the_process_goes_on(tmp_path):
    path = tmp_path / "m.db"
    got = run_child("""
        big = "今天北京的天气很好，我们一起去公园散步。" * 1_200_000   # 72 MB of UTF-8
        encoder = _quarnel.Encoder()
        memory = _quarnel.Memory(path)
        first = memory.insert("第一条")
        encoder.encode_word_hsh32(big, "n")  # its UTF-8 form is made before the cap
        calls = {
            "Encoder.encode": lambda: encoder.encode(big),
            "Encoder.encode_detail": lambda: encoder.encode_detail(big),
            "Encoder.encode_hsh32": lambda: encoder.encode_hsh32(big),
            "Memory.encode_detail": lambda: memory.encode_detail(big),
            "Memory.insert": lambda: memory.insert(big),
            "Memory.query": lambda: memory.query(big),
            "Memory.insert_batch": lambda: memory.insert_batch([big]),
        }
        cap(48 << 20)
        out = {name: outcome(call) for name, call in calls.items()}
        # Usable afterwards, still under the cap.
        out["after"] = [memory.insert("第二条"), len(memory.query("北京")) >= 0,
                        memory.get_stats().doc_count]
        out["first"] = first
        lift()
        print(json.dumps(out))
    """, path)
    after, first = got.pop("after"), got.pop("first")
    assert got == {name: "MemoryError" for name in got}
    # The texts that failed to encode used no id and left no row.
    assert after == [first + 1, True, 2]
    assert wal_ids(str(path)) == [first, first + 1]


def test_a_batch_encoded_on_the_second_thread_stops_where_memory_ran_out(tmp_path):
    path = tmp_path / "m.db"
    got = run_child("""
        texts = [("第%d篇：" % i) + "今天北京的天气很好，我们一起去公园散步。" * 1000
                 for i in range(6000)]                       # 360 MB of UTF-8
        memory = _quarnel.Memory(path)
        memory.encode_detail("".join(texts[:1]))
        for t in texts:
            _quarnel.Encoder.encode_word_hsh32(_quarnel.Encoder(), t, "n")
        cap(256 << 20)
        result = outcome(lambda: memory.insert_batch(texts))
        stats = memory.get_stats()
        more = outcome(lambda: memory.insert("又一条"))
        lift()
        print(json.dumps([result, stats.next_doc_id, stats.doc_count, more]))
    """, path)
    result, next_id, doc_count, more = got
    assert result == "MemoryError"
    used = next_id - 1
    assert 0 < used < 6000
    assert doc_count == used
    assert more == "ok"
    # Every text before the one that ran out is stored.  That one keeps its
    # id and stays filed; its write-ahead row stands when memory ran out at
    # its later rows, not when it ran out at that row (which of the two
    # depends on where the encoding threads' memory ends).  The insert
    # after it takes the next id.
    assert wal_ids(str(path)) in (list(range(1, used + 2)), list(range(1, used)) + [used + 1])


@pytest.mark.parametrize("replay", [False, True], ids=["saved index", "full replay"])
def test_reopening_a_large_file_without_the_memory_for_it(tmp_path, replay):
    path = tmp_path / "m.db"
    memory = _quarnel.Memory(str(path))
    memory.insert_batch(["第%d条消息：今天北京的天气很好，我们一起去公园散步。" % i
                         for i in range(300_000)])
    del memory
    if replay:
        # Every row is read and filed again, the words rows on several threads.
        with sqlite3.connect(path) as c:
            c.execute("DELETE FROM meta WHERE key = 'flushed_index'")
    # Caps that leave memory run out at different points of the open.
    got = run_child("""
        out = []
        for room in (16, 64, 128, 256):
            cap(room << 20)
            out.append(outcome(lambda: _quarnel.Memory(path)))
            lift()
        memory = _quarnel.Memory(path)
        print(json.dumps([out, memory.get_stats().next_doc_id, len(memory.query("第7条消息"))]))
    """, path)
    outcomes, next_id, hits = got
    assert outcomes[0] == "MemoryError"
    assert set(outcomes) <= {"MemoryError", "ok"}, outcomes
    assert (next_id, hits) == (300_001, 5)


@pytest.mark.parametrize("call", ["encode", "encode_detail"])
def test_encoding_a_huge_text_needs_a_small_multiple_of_it(tmp_path, call):
    ratio = run_child("""
        big = "今天北京的天气很好，我们一起去公园散步。" * 2_000_000  # 120 MB of UTF-8
        size = len(big.encode())
        encoder = _quarnel.Encoder()
        encoder.encode_word_hsh32(big, "n")  # the text's own UTF-8 form
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        words = len(getattr(encoder, "%s")(big))
        print(json.dumps((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / size))
    """ % call, tmp_path / "unused.db")
    # The peak above what the text already takes, as a multiple of its size:
    # the result list alone is some 1.5 times a Chinese text.
    assert ratio < 3.0
