"""Opening a memory from its last flush instead of replaying every `wal` row.

Whatever a file has been through (reopenings, a second writer, rows that
failed, rows written by hand, edited index rows, writers killed part way),
a memory opened on it answers exactly as one that replays every row: both
are opened on copies of one file, the second with the flushed index's
`meta` row deleted, and they must agree on every counter, drawer, bucket
and query, on every row their flushes write, and on the ids they hand out
afterwards.
"""
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import zlib

import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

import _quarnel as q
from memory_db import DRAWERS, WORD_KEY, Db, seq_bytes, words_bytes

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"

FLUSHED = "flushed_index"
SIDE_TABLES = ["index_words", "index_bitmaps", "index_state"]
INDEX_TABLES = DRAWERS + SIDE_TABLES

# A small vocabulary, so that words repeat across documents and queries hit.
VOCABULARY = ("北京 上海 天气 今天 明天 我们 他们 学习 工作 公园 很好 下雨 大学 经济 "
              "发展 很快 寒冷 读书 朋友 城市 去 在 的 冬天").split()
QUERIES = ["北京天气", "我们去公园", "经济发展很快", "今天", "大学读书的朋友", "上海的冬天寒冷",
           "完全无关", ""]
EVERYTHING = 10**6  # a top_k past any memory built here

ENCODER = q.Encoder()


def text(rnd):
    return "".join(rnd.choice(VOCABULARY) for _ in range(rnd.randint(1, 6)))


def texts(rnd, n):
    return [text(rnd) for _ in range(n)]


def codes_of(t):
    return [(c.feat, c.sim, c.abs) for c in ENCODER.encode(t)]


def word_keys_of(t):
    return [c.raw & WORD_KEY for c in ENCODER.encode_hsh32(t)]


def unsigned(doc_id):
    return doc_id % 2**64


def signed(doc_id):
    return doc_id - 2**64 if doc_id >= 2**63 else doc_id


# ---- looking at a memory and at its file ----------------------------------


def hit_fields(m, hit):
    return (hit.doc_id, hit.score, hit.hsh, hit.position, hit.match_level, hit.words_found,
            hit.text, m.decode(hit))


def stats_fields(m):
    s = m.get_stats()
    return (s.doc_count, s.next_doc_id, s.token_store_buffer_size, s.working_memory_used,
            s.working_memory_capacity, s.precision)


def view(m):
    """Everything a caller can ask a memory without changing its file."""
    out = {"stats": stats_fields(m)}
    drawers = [m.get_drawer_stats(f) for f in range(16)]
    out["drawers"] = [(d.feat, d.key_count, d.total_doc_refs, d.keys) for d in drawers]
    buckets = sorted({(f, key >> 8) for f, d in enumerate(drawers) for key, _, _ in d.keys})
    out["buckets"] = {(f, sim): m.scan_bucket(f, sim) for f, sim in buckets + [(0, 0), (15, 255)]}
    for query in QUERIES:
        for top_k in (5, EVERYTHING):
            out[f"query {query!r} top {top_k}"] = [hit_fields(m, h) for h in m.query(query, top_k)]
    out["stats after the queries"] = stats_fields(m)
    return out


def tables_of(db):
    return {r[0] for r in db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")}


def stored(path, timeless=False):
    """The rows of the file.  `timeless` leaves out what the clock writes
    (for files that had documents inserted at different moments)."""
    with Db(path) as db:
        tables = tables_of(db)
        # the side tables may be missing where nothing was ever provable
        out = {t: db.rows(f"SELECT * FROM {t} ORDER BY 1") if t in tables else []
               for t in INDEX_TABLES}
        out["wal"] = db.rows("SELECT seq, record_type, doc_id, hsh_seq_bytes, checksum"
                             + ("" if timeless else ", timestamp_ms") + " FROM wal ORDER BY seq")
        out["docs"] = db.rows("SELECT id, hsh_seq_bytes" + ("" if timeless else ", created_at")
                              + " FROM docs ORDER BY id")
        out["words"] = db.rows("SELECT * FROM words ORDER BY doc_id")
        meta = db.rows("SELECT key, value FROM meta ORDER BY key")
        # the flushed index's value checks the last wal row, whose time differs
        out["meta"] = [(k, "(present)" if timeless and k == FLUSHED else v) for k, v in meta]
    return out


def agree(fast, full, what):
    assert fast.keys() == full.keys()
    for key in fast:
        assert fast[key] == full[key], f"{what}: {key} differs (fast open left, full replay right)"


def flushed(path):
    with Db(path) as db:
        rows = db.rows("SELECT value FROM meta WHERE key = ?", (FLUSHED,))
    return rows[0][0] if rows else None


def ids_ascend(path):
    """Whether the ids of the rows a replay files rise strictly, in seq order."""
    with Db(path) as db:
        rows = db.rows("SELECT record_type, doc_id FROM wal ORDER BY seq")
    filed = [unsigned(d) for t, d in rows if t not in (2, 3)]
    return all(a < b for a, b in zip(filed, filed[1:]))


def provable(m, path):
    """Whether memory `m`, having replayed every row of `path` (or written
    them itself) and nothing else, must write the flushed index when it
    flushes: when the ids it filed rise and its index holds something."""
    return ids_ascend(path) and any(m.get_drawer_stats(f).key_count for f in range(16))


def copy_db(src, dst):
    """A copy of a database no connection holds, with SQLite's companions."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{dst}{suffix}"):
            os.remove(f"{dst}{suffix}")
        if os.path.exists(f"{src}{suffix}"):
            shutil.copyfile(f"{src}{suffix}", f"{dst}{suffix}")
    return dst


def flush_rows(path):
    """The rows a flush writes: index tables and the flushed index's meta row."""
    with Db(path) as db:
        tables = tables_of(db)
        saved = {t: db.rows(f"SELECT * FROM {t}") for t in INDEX_TABLES if t in tables}
        saved["meta"] = db.rows("SELECT key, value FROM meta WHERE key = ?", (FLUSHED,))
    return saved


def restore_flush(path, saved):
    with Db(path) as db:
        tables = tables_of(db)
        db.exec("BEGIN")
        db.exec("DELETE FROM meta WHERE key = ?", (FLUSHED,))
        db.con.executemany("INSERT INTO meta (key, value) VALUES (?, ?)", saved["meta"])
        for table in INDEX_TABLES:
            if table in tables:
                db.exec(f"DELETE FROM {table}")
                db.con.executemany(f"INSERT INTO {table} VALUES (?, ?)", saved.get(table, []))
        db.exec("COMMIT")


# ---- the comparison --------------------------------------------------------


def fast_and_full(path, work, name):
    """Copies of `path` at work/name-fast.db and work/name-full.db, the
    second without the flushed index, so that opening it replays every row."""
    fast = copy_db(path, work / f"{name}-fast.db")
    full = copy_db(path, work / f"{name}-full.db")
    with Db(full) as db:
        db.exec("DELETE FROM meta WHERE key = ?", (FLUSHED,))
    return fast, full


def forget_claims(*paths):
    """Deletes the flushed index's meta row: the next flush then saves the
    word lists and bitmaps whole, as one that replayed everything does, so
    that the rows of two files compare.  (A memory opened from a flush adds
    only what they gained, in rows of their own.)"""
    for path in paths:
        with Db(path) as db:
            db.exec("DELETE FROM meta WHERE key = ?", (FLUSHED,))


def open_both(path, work, name):
    """Opens copies of `path` from the flush and by a full replay, compares
    them, flushes both and compares the rows; returns both memories."""
    fast, full = fast_and_full(path, work, name)
    fm, rm = q.Memory(str(fast)), q.Memory(str(full))
    agree(view(fm), view(rm), f"{name}: after opening")
    forget_claims(fast, full)
    fm.close()
    rm.close()
    agree(stored(fast), stored(full), f"{name}: the rows flushed after opening")
    # A memory that replayed every row and wrote nothing since can prove
    # its index, unless the ids it replayed do not rise (or it holds none).
    assert (flushed(full) is not None) == provable(rm, full), f"{name}: flushed index after a replay"
    return fast, full, fm, rm


def assert_open_agrees(path, work, expect_flushed=False, seed=0):
    """The comparison: opened from its flush and by a full replay, `path`
    gives the same memory; both then insert a few documents and must agree
    again; and the file the first leaves is compared the same way."""
    if expect_flushed:
        assert flushed(path) is not None, "the flush of a clean session wrote no flushed index"
    fast, full, fm, rm = open_both(path, work, "first")
    extra = texts(random.Random(seed), 4)
    assert fm.insert(extra[0]) == rm.insert(extra[0])
    assert fm.insert_batch(extra[1:]) == rm.insert_batch(extra[1:])
    agree(view(fm), view(rm), "first: after inserting more")
    forget_claims(fast, full)
    fm.close()
    rm.close()
    agree(stored(fast, timeless=True), stored(full, timeless=True), "first: the rows flushed after inserting")
    assert (flushed(fast) is not None) == provable(fm, fast), "flushed index after inserting"
    del fm, rm
    open_both(fast, work, "second")


# ---- random histories -------------------------------------------------------

# A writer in another process, killed part way: it inserts the batches (a
# text alone is a single insert) of the file named by argv[2], printing the
# count inserted after each.
CHILD = textwrap.dedent(
    """
    import json, sys
    import _quarnel as q
    m = q.Memory(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        batches = json.load(f)
    done = 0
    for batch in batches:
        if isinstance(batch, str):
            m.insert(batch)
            done += 1
        else:
            m.insert_batch(batch)
            done += len(batch)
        print(done, flush=True)
    print("done", flush=True)
    sys.stdin.read()
    """
)


def mutate(rnd, blob):
    """Some other bytes than `blob`."""
    blob = bytes(blob) if isinstance(blob, (bytes, bytearray, memoryview)) else str(blob).encode()
    kind = rnd.choice(["flip", "flip", "cut", "grow", "empty", "noise"])
    if kind == "flip" and blob:
        i = rnd.randrange(len(blob))
        return blob[:i] + bytes([blob[i] ^ (1 << rnd.randrange(8))]) + blob[i + 1:]
    if kind == "cut" and blob:
        return blob[:rnd.randrange(len(blob))]
    if kind == "empty" and blob:
        return b""
    if kind == "noise" and blob:
        return bytes(rnd.randrange(256) for _ in blob)
    return blob + bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 3)))


def tamper_rows(db, rnd, table):
    """Edits, deletes, adds, swaps or re-keys rows of an index table."""
    key_col, value_col = [r[1] for r in db.rows(f"PRAGMA table_info({table})")][:2]
    rows = db.rows(f"SELECT {key_col}, {value_col} FROM {table} ORDER BY 1")
    kind = rnd.choice(["edit", "edit", "delete", "add", "swap", "rekey", "clear"])
    if not rows:
        kind = "add"
    pick = rnd.choice(rows) if rows else None
    keys = {k for k, _ in rows}

    def new_key():
        if table == "index_state":
            return rnd.choice(["drawer_10", "junk", "", "words "] + [k + "x" for k in keys])
        limit = 0xFFFF if table.startswith("index_drawer") else WORD_KEY
        return rnd.choice([rnd.randrange(limit + 1), 0, limit, limit + 1, -1])

    if kind == "edit":
        db.exec(f"UPDATE {table} SET {value_col} = ? WHERE {key_col} = ?", (mutate(rnd, pick[1]), pick[0]))
    elif kind == "delete":
        db.exec(f"DELETE FROM {table} WHERE {key_col} = ?", (pick[0],))
    elif kind == "clear":
        db.exec(f"DELETE FROM {table}")
    elif kind == "add":
        value = rnd.choice(rows)[1] if rows and rnd.random() < 0.5 else mutate(rnd, b"\x01\x01\x01\x00")
        db.exec(f"INSERT OR REPLACE INTO {table} VALUES (?, ?)", (new_key(), value))
    elif kind == "swap" and len(rows) > 1:
        (k1, v1), (k2, v2) = rnd.sample(rows, 2)
        db.exec(f"UPDATE {table} SET {value_col} = ? WHERE {key_col} = ?", (v2, k1))
        db.exec(f"UPDATE {table} SET {value_col} = ? WHERE {key_col} = ?", (v1, k2))
    else:
        db.exec(f"UPDATE OR REPLACE {table} SET {key_col} = ? WHERE {key_col} = ?", (new_key(), pick[0]))
    return f"{kind} in {table}" + (f" (key {pick[0]!r})" if pick and kind != "clear" else "")


def tamper_meta(db, rnd, stale):
    value = (db.rows("SELECT value FROM meta WHERE key = ?", (FLUSHED,)) or [[None]])[0][0]
    kinds = ["delete", "garbage", "char", "number", "number", "cut", "grow"] + (["stale"] if stale else [])
    kind = rnd.choice(kinds)
    if kind == "delete":
        db.exec("DELETE FROM meta WHERE key = ?", (FLUSHED,))
        return "meta: flushed index deleted"
    if kind == "stale":
        new = rnd.choice(stale)
    elif kind == "garbage" or not isinstance(value, str) or not value:
        new = rnd.choice(["", "garbage", None, 7, 2.5, b"\x00\x01", "0" * 300, "1 2 3 4"])
    elif kind == "char":
        i = rnd.randrange(len(value))
        c = value[i]
        c = str((int(c) + rnd.randint(1, 9)) % 10) if c.isdigit() else ("x" if c != "x" else "y")
        new = value[:i] + c + value[i + 1:]
    elif kind == "number" and re.search(r"\d+", value):
        # one of the numbers it records, one more or one less
        number = rnd.choice(list(re.finditer(r"\d+", value)))
        changed = max(0, int(number.group()) + rnd.choice([-1, 1]))
        new = value[:number.start()] + str(changed) + value[number.end():]
    elif kind == "cut":
        new = value[:rnd.randrange(len(value))]
    else:
        new = value + rnd.choice([" ", "0", ";", "\n1"])
    db.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (FLUSHED, new))
    return f"meta: flushed index set to {new!r}"


class History:
    """A history of one file, drawn step by step, with what is needed to
    know whether its last flush must have written the flushed index: a
    close by a memory that has been the file's only writer since it was
    opened and had no failure."""

    SLOTS = ("a", "b")
    STEPS = (["insert"] * 3 + ["batch"] * 3 + ["large batch", "reopen", "rewind", "kill",
             "failed flush"] + ["close"] * 3 + ["drop"] * 2 + ["failed row"] * 2
             + ["hand rows"] * 2 + ["tamper"] * 2)

    def __init__(self, work, data):
        self.work, self.data = work, data
        self.path = work / "m.db"
        self.memories = {s: None for s in self.SLOTS}
        self.clean = {s: False for s in self.SLOTS}
        # A memory that saw one of its rows fail may hold what no row says
        # (the words of a document whose words row failed, say): its flushes
        # claim nothing for the rest of its life.
        self.failed_write = {s: False for s in self.SLOTS}
        self.last_close = None  # the slot whose close was the last write
        self.flushes = []  # flush rows saved after closes, for rewinding
        self.log = []
        q.Memory(str(self.path))  # the tables, for the steps writing rows by hand

    def say(self, line):
        self.log.append(line)
        note(line)

    # -- the writers

    def memory(self, slot):
        if self.memories[slot] is None:
            self.memories[slot] = q.Memory(str(self.path))
            self.clean[slot] = True
            self.failed_write[slot] = False
            self.say(f"{slot} = Memory(path)")
        return self.memories[slot]

    def drop(self, slot):
        if self.memories[slot] is not None:
            self.memories[slot] = None
            self.say(f"del {slot}")

    def drop_all(self):
        for slot in self.SLOTS:
            self.drop(slot)

    def written(self, by=None):
        """Someone other than `by` wrote to the file."""
        for slot in self.SLOTS:
            if slot != by:
                self.clean[slot] = False
        self.last_close = None

    # -- the steps

    def step(self):
        kind = self.data.draw(st.sampled_from(self.STEPS), label="step")
        rnd = random.Random(self.data.draw(st.integers(0, 2**16), label="seed"))
        slot = "a" if rnd.random() < 0.7 else "b"
        getattr(self, "step_" + kind.replace(" ", "_"))(rnd, slot)

    def step_insert(self, rnd, slot):
        t = text(rnd)
        got = self.memory(slot).insert(t)
        self.say(f"{slot}.insert({t!r}) -> {got}")
        self.written(slot)

    def step_batch(self, rnd, slot, size=None):
        batch = texts(rnd, size or rnd.randint(1, 40))
        got = self.memory(slot).insert_batch(batch)
        self.say(f"{slot}.insert_batch({batch if len(batch) < 10 else f'{len(batch)} texts'}) "
                 f"-> {got if len(got) < 10 else f'{got[0]}..{got[-1]}'}")
        self.written(slot)

    def step_large_batch(self, rnd, slot):
        # past a flush point of the insert schedule
        self.step_batch(rnd, slot, rnd.randint(900, 1300))

    def step_close(self, rnd, slot):
        self.memory(slot).close()
        self.say(f"{slot}.close()")
        self.written(slot)
        self.last_close = slot
        self.last_close_provable = not self.failed_write[slot] and provable(self.memory(slot), self.path)
        self.flushes = (self.flushes + [flush_rows(self.path)])[-3:]

    def step_drop(self, rnd, slot):
        self.drop(slot)

    def step_reopen(self, rnd, slot):
        self.drop(slot)
        self.memory(slot)

    def step_failed_row(self, rnd, slot):
        """One of the document's rows fails (a trigger on the count of rows
        the table holds picks the document), in a single insert or a batch."""
        m = self.memory(slot)
        table = rnd.choice(["wal", "wal", "docs", "words"])
        mode = rnd.choice(["ABORT", "ROLLBACK"])
        single = rnd.random() < 0.3
        k = 0 if single else rnd.randrange(8)
        batch = texts(rnd, k + 1 + rnd.randrange(5))
        with Db(self.path) as db:
            db.fail_on(table, f"(SELECT count(*) FROM {table}) >= {db.count(table) + k}", mode)
        try:
            with pytest.raises(RuntimeError):
                if single:
                    m.insert(batch[0])
                else:
                    m.insert_batch(batch)
        finally:
            with Db(self.path) as db:
                db.drop_trigger(table)
        self.failed_write[slot] = True
        self.say(f"{slot}: the {table} row of text {k} fails ({mode}) in "
                 f"{'insert' if single else 'insert_batch'}({batch})")
        self.written()

    def step_failed_flush(self, rnd, slot):
        """A close fails writing one of the tables a flush writes."""
        m = self.memory(slot)
        with Db(self.path) as db:
            tables = tables_of(db)
        drawers = [DRAWERS[f] for f in range(16) if m.get_drawer_stats(f).key_count]
        table = rnd.choice(drawers + ["meta"] + [t for t in SIDE_TABLES if t in tables])
        mode = rnd.choice(["ABORT", "ROLLBACK"])
        with Db(self.path) as db:
            for op in ("INSERT", "UPDATE", "DELETE"):
                db.exec(f"CREATE TRIGGER flush_fails_{op} BEFORE {op} ON {table} "
                        f"BEGIN SELECT RAISE({mode}, 'boom'); END")
        try:
            m.close()
            outcome = "did not fail"
        except RuntimeError:
            outcome = "failed"
        finally:
            with Db(self.path) as db:
                for op in ("INSERT", "UPDATE", "DELETE"):
                    db.exec(f"DROP TRIGGER flush_fails_{op}")
        self.say(f"{slot}.close() while writing {table} fails ({mode}): {outcome}")
        self.written()

    def step_hand_rows(self, rnd, slot):
        """wal rows written by hand: every record type, ids that continue,
        skip ahead, repeat or go back, code bytes well formed or not, with a
        `words` row or without."""
        lines = []
        with Db(self.path) as db:
            for _ in range(rnd.randint(1, 3)):
                ids = [unsigned(r[0]) for r in db.rows("SELECT doc_id FROM wal")]
                top = max(ids, default=0)
                record_type = rnd.choice([1, 1, 1, 0, 9, 255, 2, 3])
                how = rnd.choice(["next", "next", "gap", "repeat", "lower", "huge"])
                if how == "gap":
                    doc_id = top + rnd.randint(2, 1000)
                elif how == "repeat" and ids:
                    doc_id = rnd.choice(ids)
                elif how == "lower" and top > 0:
                    doc_id = rnd.randrange(top)
                elif how == "huge":
                    doc_id = max(top + 1, rnd.choice([2**62, 2**64 - 2**40]) + rnd.randrange(100))
                else:
                    how, doc_id = "next", top + 1
                t = text(rnd)
                codes = codes_of(t)
                blob = seq_bytes(*codes)
                form = rnd.choice(["good", "good", "good", "empty", "short", "cut", "extra",
                                   "count too large", "high feature"])
                blob = {"good": blob, "empty": seq_bytes(), "short": b"\x00\x00\x00",
                        "cut": blob[:-1], "extra": blob + b"\x01\x02",
                        "count too large": b"\xff\xff\xff\xff" + blob[4:],
                        "high feature": seq_bytes(*[(f | 0x10, s, a) for f, s, a in codes])}[form]
                checksum = zlib.crc32(blob) if rnd.random() < 0.5 else 0
                db.exec("INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
                        "VALUES (?, 0, ?, ?, ?)", (record_type, signed(doc_id), blob, checksum))
                line = f"wal row by hand: type {record_type}, id {doc_id} ({how}), {form} codes of {t!r}"
                if how in ("next", "gap", "huge") and rnd.random() < 0.5:
                    keys = word_keys_of(t)
                    words = rnd.choice([words_bytes(keys), words_bytes(keys[:-1]), b"\x02junk"])
                    db.exec("INSERT OR IGNORE INTO words (doc_id, word_codes) VALUES (?, ?)",
                            (signed(doc_id), words))
                    line += f", words row {words.hex()}"
                lines.append(line)
        for line in lines:
            self.say(line)
        self.written()

    def step_tamper(self, rnd, slot):
        with Db(self.path) as db:
            tables = tables_of(db)
            filled = [t for t in INDEX_TABLES if t in tables and db.count(t)]
            target = rnd.choice(filled + ["meta"] * 2 + ([rnd.choice(filled)] if filled else []))
            stale = [s["meta"][0][1] for s in self.flushes if s["meta"]]
            if target == "meta":
                line = tamper_meta(db, rnd, stale)
            else:
                line = tamper_rows(db, rnd, target)
        self.say("by hand: " + line)
        self.written()

    def step_rewind(self, rnd, slot):
        """The rows of an earlier flush put back, meta row included: a
        flushed index that is still right, with more wal rows after it."""
        if not self.flushes:
            return
        which = rnd.randrange(len(self.flushes))
        restore_flush(self.path, self.flushes[which])
        self.say(f"by hand: the rows of flush {which - len(self.flushes)} put back")
        self.written()

    def step_kill(self, rnd, slot):
        """A writer in another process, killed after a random count of
        inserted texts, part way through a later batch."""
        batches = []
        for _ in range(rnd.randint(3, 25)):
            r = rnd.random()
            if r < 0.15:
                batches.append(text(rnd))
            elif r < 0.22:
                batches.append(texts(rnd, rnd.randint(4096, 4600)))  # encoded on a second thread
            else:
                batches.append(texts(rnd, rnd.randint(1, 300)))
        total = sum(1 if isinstance(b, str) else len(b) for b in batches)
        target = rnd.randrange(total + 1)
        plan = self.work / "batches.json"
        plan.write_text(json.dumps(batches, ensure_ascii=False), encoding="utf-8")
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(q.__file__).parent))
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(self.path), str(plan)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, text=True)
        reached = "nothing"
        while True:
            line = child.stdout.readline().strip()
            if not line or line == "done" or int(line) >= target:
                reached = line or "end of output"
                break
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate()
        assert child.returncode == -signal.SIGKILL, err
        self.say(f"a child inserting {total} texts in {len(batches)} batches killed after "
                 f"{reached} (aimed at {target})")
        self.written()

    def clean_session(self):
        self.drop_all()
        rnd = random.Random(len(self.log))
        self.step_batch(rnd, "a")
        self.step_insert(rnd, "a")
        self.step_close(rnd, "a")

    def must_be_flushed(self):
        slot = self.last_close
        return slot is not None and self.clean[slot] and self.last_close_provable


@settings(max_examples=25 if not SANITIZED else 6, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_histories_open_as_a_full_replay_would(tmp_path, data):
    work = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    try:
        history = History(work, data)
        for _ in range(data.draw(st.integers(1, 12), label="steps")):
            history.step()
        if data.draw(st.booleans(), label="a clean session last"):
            history.clean_session()
        history.drop_all()
        assert_open_agrees(history.path, work, expect_flushed=history.must_be_flushed(),
                           seed=len(history.log))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- hand-picked files ------------------------------------------------------


@pytest.fixture
def work(tmp_path):
    return tmp_path


def session(path, rnd, batch=0, singles=0):
    """Opens the file, inserts, closes (flushing) and drops the memory."""
    m = q.Memory(str(path))
    ids = m.insert_batch(texts(rnd, batch)) if batch else []
    ids += [m.insert(text(rnd)) for _ in range(singles)]
    m.close()
    del m
    return ids


def two_sessions(path, seed=7):
    """Fifty documents and a close, then ten more and a close; returns the
    flush rows of the first session."""
    rnd = random.Random(seed)
    assert session(path, rnd, batch=45, singles=5) == list(range(1, 51))
    first = flush_rows(path)
    assert session(path, rnd, batch=4, singles=6) == list(range(51, 61))
    assert flushed(path) is not None, "the flush of a clean session wrote no flushed index"
    return first


def test_a_second_session_is_opened_from_its_flush(work):
    path = work / "m.db"
    two_sessions(path)
    assert_open_agrees(path, work, expect_flushed=True)


def test_a_large_memory_flushed_by_its_inserts(work):
    # the flushes of the insert schedule, the last one before the last insert
    path = work / "m.db"
    m = q.Memory(str(path))
    m.insert_batch(texts(random.Random(3), 2500))
    del m
    assert_open_agrees(path, work)
    path2 = work / "n.db"
    m = q.Memory(str(path2))
    m.insert_batch(texts(random.Random(4), 2000))  # ends on a flush point
    del m
    assert_open_agrees(path2, work, expect_flushed=True)


def test_an_earlier_flush_put_back_is_opened_and_the_rows_after_it_replayed(work):
    path = work / "m.db"
    first = two_sessions(path)
    assert first["meta"], "the flush of a clean session wrote no flushed index"
    restore_flush(path, first)
    assert_open_agrees(path, work, expect_flushed=True)


def test_the_meta_row_of_an_earlier_flush_beside_the_later_rows(work):
    path = work / "m.db"
    first = two_sessions(path)
    assert first["meta"], "the flush of a clean session wrote no flushed index"
    with Db(path) as db:
        db.exec("UPDATE meta SET value = ? WHERE key = ?", (first["meta"][0][1], FLUSHED))
    assert_open_agrees(path, work)


def test_the_later_meta_row_beside_the_rows_of_an_earlier_flush(work):
    path = work / "m.db"
    first = two_sessions(path)
    later = flushed(path)
    restore_flush(path, first)
    with Db(path) as db:
        db.exec("UPDATE meta SET value = ? WHERE key = ?", (later, FLUSHED))
    assert_open_agrees(path, work)


def biggest(db, tables):
    return max(tables, key=lambda t: (db.count(t), t))


def edit_value(table, how):
    """Changes the value of the first row of `table` (of the largest drawer
    for "drawer")."""
    def tamper(db):
        name = biggest(db, DRAWERS) if table == "drawer" else table
        key_col, value_col = [r[1] for r in db.rows(f"PRAGMA table_info({name})")][:2]
        rows = db.rows(f"SELECT {key_col}, {value_col} FROM {name} ORDER BY 1")
        assert rows, f"{name} is empty"
        key, value = rows[0] if how != "last row" else rows[-1]
        value = bytes(value)
        new = {"last byte": lambda v: v[:-1] + bytes([v[-1] ^ 1]),
               "first byte": lambda v: bytes([v[0] ^ 1]) + v[1:],
               "last row": lambda v: v[:-1] + bytes([v[-1] ^ 1]),
               "cut short": lambda v: v[:-1],
               "grown": lambda v: v + b"\x00",
               "empty": lambda v: b"",
               "text": lambda v: v.hex()}[how](value)
        db.exec(f"UPDATE {name} SET {value_col} = ? WHERE {key_col} = ?", (new, key))
    return tamper


def delete_rows(table, all_rows=False):
    def tamper(db):
        name = biggest(db, DRAWERS) if table == "drawer" else table
        key_col = db.rows(f"PRAGMA table_info({name})")[0][1]
        if all_rows:
            db.exec(f"DELETE FROM {name}")
        else:
            db.exec(f"DELETE FROM {name} WHERE {key_col} = (SELECT min({key_col}) FROM {name})")
    return tamper


def add_row(table):
    def tamper(db):
        name = biggest(db, DRAWERS) if table == "drawer" else table
        key_col, value_col = [r[1] for r in db.rows(f"PRAGMA table_info({name})")][:2]
        key, value = db.rows(f"SELECT {key_col}, {value_col} FROM {name} ORDER BY 1")[0]
        new_key = key + "x" if isinstance(key, str) else key ^ 0x8000
        db.exec(f"INSERT INTO {name} VALUES (?, ?)", (new_key, value))
    return tamper


def swap_rows(table):
    def tamper(db):
        name = biggest(db, DRAWERS) if table == "drawer" else table
        key_col, value_col = [r[1] for r in db.rows(f"PRAGMA table_info({name})")][:2]
        rows = db.rows(f"SELECT {key_col}, {value_col} FROM {name} ORDER BY 1")
        assert len(rows) > 1, f"{name} has fewer than two rows"
        (k1, v1), (k2, v2) = rows[0], rows[1]
        db.exec(f"UPDATE {name} SET {value_col} = ? WHERE {key_col} = ?", (v2, k1))
        db.exec(f"UPDATE {name} SET {value_col} = ? WHERE {key_col} = ?", (v1, k2))
    return tamper


def move_drawer_row(db):
    """A row of the largest drawer moved, key and bytes, to another drawer."""
    name = biggest(db, DRAWERS)
    other = DRAWERS[(DRAWERS.index(name) + 1) % 16]
    key, value = db.rows(f"SELECT sim_abs, postings_bytes FROM {name} ORDER BY 1")[0]
    db.exec(f"DELETE FROM {name} WHERE sim_abs = ?", (key,))
    db.exec(f"INSERT OR REPLACE INTO {other} VALUES (?, ?)", (key, value))


def set_meta(value):
    def tamper(db):
        db.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (FLUSHED, value))
    return tamper


def change_meta(change):
    def tamper(db):
        value = db.rows("SELECT value FROM meta WHERE key = ?", (FLUSHED,))[0][0]
        db.exec("UPDATE meta SET value = ? WHERE key = ?", (change(value), FLUSHED))
    return tamper


TAMPERS = {
    **{f"{table} row: {how}": edit_value(table, how)
       for table in ("drawer", "index_words")
       for how in ("last byte", "first byte", "last row", "cut short", "grown", "empty", "text")},
    **{f"{table} row deleted": delete_rows(table) for table in ("drawer", "index_words")},
    **{f"{table} emptied": delete_rows(table, True)
       for table in ("drawer", "index_words", "index_state")},
    **{f"{table} row added": add_row(table) for table in ("drawer", "index_words", "index_state")},
    **{f"{table}: two rows swapped": swap_rows(table)
       for table in ("drawer", "index_words", "index_state")},
    "drawer row moved to another drawer": move_drawer_row,
    "meta deleted": lambda db: db.exec("DELETE FROM meta WHERE key = ?", (FLUSHED,)),
    **{f"meta {v!r}": set_meta(v) for v in ["", "garbage", None, 7, 2.5, b"\x00\x01", "0" * 4000]},
    "meta as a blob": change_meta(lambda v: v.encode()),
    "meta with a space after": change_meta(lambda v: v + " "),
    "meta with a space before": change_meta(lambda v: " " + v),
    "meta without its last character": change_meta(lambda v: v[:-1]),
    "meta upper case": change_meta(lambda v: v.upper()),
    "meta twice": change_meta(lambda v: v + v),
}


@pytest.mark.parametrize("tamper", TAMPERS.values(), ids=TAMPERS.keys())
def test_edited_index_rows(work, tamper):
    path = work / "m.db"
    two_sessions(path)
    with Db(path) as db:
        tamper(db)
    assert_open_agrees(path, work)


SIDE_EDITS = {
    "last byte": lambda v: v[:-1] + bytes([v[-1] ^ 1]) if v else b"\x01",
    "first byte": lambda v: bytes([v[0] ^ 1]) + v[1:] if v else b"\x01",
    "cut short": lambda v: v[:-1],
    "grown": lambda v: v + b"\x00",
    "empty": lambda v: b"",
    "text": lambda v: v.hex(),
    "deleted": None,
}


@pytest.mark.parametrize("how", SIDE_EDITS)
def test_each_part_of_the_side_data_edited(work, how):
    path = work / "m.db"
    two_sessions(path)
    with Db(path) as db:
        parts = dict(db.rows("SELECT part, state FROM index_state"))
    assert {"words", "lengths"} <= parts.keys()
    for part, state in sorted(parts.items()):
        broken = copy_db(path, work / "broken.db")
        with Db(broken) as db:
            if SIDE_EDITS[how] is None:
                db.exec("DELETE FROM index_state WHERE part = ?", (part,))
            else:
                db.exec("UPDATE index_state SET state = ? WHERE part = ?",
                        (SIDE_EDITS[how](bytes(state)), part))
        assert_open_agrees(broken, work)


def test_every_digit_of_the_meta_value_changed(work):
    # whatever the value records (the last row's seq, counts, checksums),
    # a wrong one must not be believed
    path = work / "m.db"
    two_sessions(path)
    value = flushed(path)
    other = {**{str(d): str((d + 1) % 10) for d in range(10)},
             **dict(zip("abcdefABCDEF", "bcdefaBCDEFA"))}
    changed = [value[:i] + other[c] + value[i + 1:] for i, c in enumerate(value) if c in other]
    assert changed
    for new in changed:
        broken = copy_db(path, work / "broken.db")
        with Db(broken) as db:
            db.exec("UPDATE meta SET value = ? WHERE key = ?", (new, FLUSHED))
        try:
            open_both(broken, work, "digit")
        except AssertionError as e:
            raise AssertionError(f"with the meta value {new!r}: {e}") from e


@pytest.mark.parametrize("back", [1, 10, 59])
def test_the_meta_row_naming_an_earlier_row(work, back):
    # The numbers of the value that name the last row (its seq and id, 60
    # both) and the counter after it (61) moved back together to an earlier
    # row, which is there with that id: the saved rows hold more than that.
    path = work / "m.db"
    two_sessions(path)
    value = flushed(path)
    moved = {"60": str(60 - back), "61": str(61 - back)}
    changed = re.sub(r"\d+", lambda n: moved.get(n.group(), n.group()), value)
    assert changed != value
    with Db(path) as db:
        db.exec("UPDATE meta SET value = ? WHERE key = ?", (changed, FLUSHED))
    assert_open_agrees(path, work)


# wal rows appended by hand after the flush: (record type, id, code bytes)
TAILS = [
    (1, "next", "good"), (0, "next", "good"), (9, "gap", "good"), (255, "next", "empty"),
    (2, "next", "good"), (3, "lower", "good"), (2, "repeat", "good"),
    (1, "lower", "good"), (1, "repeat", "good"), (9, "repeat", "empty"), (1, "first", "good"),
    (1, "next", "cut"), (1, "next", "count too large"), (1, "next", "extra"),
    (1, "huge", "good"), (1, "next", "high feature"),
]


@pytest.mark.parametrize("words", [False, True], ids=["no words row", "words row"])
@pytest.mark.parametrize("record_type, which, form", TAILS)
def test_rows_written_by_hand_after_the_flush(work, record_type, which, form, words):
    path = work / "m.db"
    two_sessions(path)
    t = "北京的经济发展很快"
    codes = codes_of(t)
    blob = {"good": seq_bytes(*codes), "empty": seq_bytes(), "cut": seq_bytes(*codes)[:-1],
            "extra": seq_bytes(*codes) + b"\x07", "count too large": b"\xff\xff\xff\xff",
            "high feature": seq_bytes(*[(f | 0x30, s, a) for f, s, a in codes])}[form]
    doc_id = {"next": 61, "gap": 500, "lower": 30, "repeat": 60, "first": 1, "huge": 2**64 - 2**20}[which]
    with Db(path) as db:
        db.add_wal(record_type, signed(doc_id), blob)
        if words:
            # (a document that has words keeps them)
            db.exec("INSERT OR IGNORE INTO words (doc_id, word_codes) VALUES (?, ?)",
                    (signed(doc_id), words_bytes(word_keys_of(t))))
        db.add_wal(1, 62 if which != "huge" else signed(2**64 - 2**20 + 1), seq_bytes(*codes_of("今天天气")))
    assert_open_agrees(path, work)


def test_a_document_written_by_hand_before_the_flush_and_its_words_after(work):
    """The words rows of documents before the flush are taken on trust: one
    added by hand afterwards is read by a full replay only."""
    path = work / "m.db"
    rnd = random.Random(5)
    session(path, rnd, batch=20)
    t = "我们在上海大学读书"
    with Db(path) as db:
        db.add_wal(1, 21, seq_bytes(*codes_of(t)))
    session(path, rnd, batch=5)
    assert flushed(path) is not None, "the flush of a clean session wrote no flushed index"
    before = opened_view(path, work, "before")
    with Db(path) as db:
        db.exec("INSERT INTO words (doc_id, word_codes) VALUES (21, ?)", (words_bytes(word_keys_of(t)),))
    assert_taken_on_trust(path, work, before)


def opened_view(path, work, name):
    """What a memory opened on a copy of `path` answers."""
    copy = work / f"{name}.db"
    copy_db(path, copy)
    m = q.Memory(str(copy))
    try:
        return view(m)
    finally:
        del m


def assert_taken_on_trust(path, work, before):
    """`path`, edited by hand in rows before its flush, opens from the flush
    as it did before the edit; a full replay of the same file reads the edit."""
    agree(opened_view(path, work, "after"), before, "the rows before the flush, edited")
    fast, full = fast_and_full(path, work, "replayed")
    m = q.Memory(str(full))
    replayed = view(m)
    del m
    assert replayed != before, "the edit changed nothing a replay sees; the case tests nothing"


# Rows a flush does not save: the wal and words rows of the documents
# before it.  The cover point's own row is checked; an edit of it replays.
COVER_ROW = {
    "last wal row: other codes": "UPDATE wal SET hsh_seq_bytes = :codes "
                                 "WHERE seq = (SELECT max(seq) FROM wal)",
    "last wal row: another id": "UPDATE wal SET doc_id = 70 WHERE seq = (SELECT max(seq) FROM wal)",
    "last wal row: deleted": "DELETE FROM wal WHERE seq = (SELECT max(seq) FROM wal)",
    "every wal row deleted": "DELETE FROM wal",
}
# The rows before it are taken on trust (the system never changes or
# deletes one): the open answers as before the edit.
EARLIER = {
    "first wal row: other codes": "UPDATE wal SET hsh_seq_bytes = :codes WHERE seq = 1",
    "first wal row: deleted": "DELETE FROM wal WHERE seq = 1",
    "first wal row: record type 2": "UPDATE wal SET record_type = 2 WHERE seq = 1",
    "first wal row: another id": "UPDATE wal SET doc_id = 1000 WHERE seq = 1",
    "wal row in the middle: other codes": "UPDATE wal SET hsh_seq_bytes = :codes WHERE seq = 30",
    "first words row: other words": "UPDATE words SET word_codes = :words WHERE doc_id = 1",
    "first words row: deleted": "DELETE FROM words WHERE doc_id = 1",
    "every words row deleted": "DELETE FROM words",
}


def edit(path, sql):
    other = "明天上海下雨寒冷"
    with Db(path) as db:
        db.con.execute(sql, {"codes": seq_bytes(*codes_of(other)),
                             "words": words_bytes(word_keys_of(other))})


@pytest.mark.parametrize("sql", COVER_ROW.values(), ids=COVER_ROW.keys())
def test_the_row_of_the_cover_point_changed(work, sql):
    path = work / "m.db"
    two_sessions(path)
    edit(path, sql)
    assert_open_agrees(path, work)


@pytest.mark.parametrize("sql", EARLIER.values(), ids=EARLIER.keys())
def test_rows_of_documents_before_the_flush_are_taken_on_trust(work, sql):
    path = work / "m.db"
    two_sessions(path)
    before = opened_view(path, work, "before")
    edit(path, sql)
    assert_taken_on_trust(path, work, before)


@pytest.mark.parametrize("mode", ["ABORT", "ROLLBACK"])
@pytest.mark.parametrize("table", ["wal", "docs", "words"])
@pytest.mark.parametrize("single", [True, False], ids=["insert", "insert_batch"])
def test_a_document_whose_row_failed(work, table, mode, single):
    path = work / "m.db"
    rnd = random.Random(11)
    m = q.Memory(str(path))
    m.insert_batch(texts(rnd, 20))
    m.close()
    with Db(path) as db:
        db.fail_on(table, f"(SELECT count(*) FROM {table}) >= {db.count(table) + (0 if single else 2)}", mode)
    with pytest.raises(RuntimeError):
        if single:
            m.insert("北京大学的朋友")
        else:
            m.insert_batch(["今天下雨", "我们去公园", "北京大学的朋友", "城市发展"])
    with Db(path) as db:
        db.drop_trigger(table)
    m.insert_batch(texts(rnd, 5))
    m.close()
    del m
    assert_open_agrees(path, work)


def test_two_memories_writing_in_turn(work):
    path = work / "m.db"
    rnd = random.Random(13)
    a = q.Memory(str(path))
    a.insert_batch(texts(rnd, 10))
    b = q.Memory(str(path))
    b.insert_batch(texts(rnd, 10))
    a.insert_batch(texts(rnd, 3))
    a.close()
    b.insert(text(rnd))
    b.close()
    a.close()
    del a, b
    assert_open_agrees(path, work)


def test_a_writer_killed_in_a_batch_past_flush_points(work):
    path = work / "m.db"
    rnd = random.Random(17)
    session(path, rnd, batch=30)
    plan = work / "batches.json"
    plan.write_text(json.dumps([texts(rnd, 300) for _ in range(20)], ensure_ascii=False),
                    encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(q.__file__).parent))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(plan)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    while (line := child.stdout.readline().strip()) not in ("", "done") and int(line) < 2100:
        pass
    child.send_signal(signal.SIGKILL)
    child.communicate()
    assert child.returncode == -signal.SIGKILL
    assert_open_agrees(path, work)
