"""Looking at and tampering with a memory's database file from outside."""
import sqlite3

DRAWERS = [f"index_drawer_{n:02X}" for n in range(16)]


def seq_bytes(*codes):
    """The stored form of a code sequence given as (feat, sim, abs) triples."""
    out = len(codes).to_bytes(4, "big")
    for feat, sim, abs_ in codes:
        out += bytes([feat, sim, abs_])
    return out


WORD_KEY = 0x0FFFFFFF  # a word code without its feature


def words_bytes(codes):
    """The stored form of a document's words (the `words` table's
    word_codes): the format byte 01, then each code's word key as seven
    hexadecimal digits, back to back, a zero digit ending an odd count, and
    one zero byte when the length would be a multiple of four."""
    digits = "".join(f"{c & WORD_KEY:07x}" for c in codes)
    out = b"\x01" + bytes.fromhex(digits + "0" * (len(digits) % 2))
    return out + b"\x00" if len(out) % 4 == 0 else out


def first_form_words_bytes(codes):
    """The form written before: four big-endian bytes per word code."""
    return b"".join(c.to_bytes(4, "big") for c in codes)


def word_keys(blob):
    """The word keys of a stored value, or None when it holds no known words."""
    if not isinstance(blob, bytes):
        return None
    if len(blob) % 4 == 0:
        return [int.from_bytes(blob[i:i + 4], "big") & WORD_KEY for i in range(0, len(blob), 4)]
    count = 2 * (len(blob) - 1) // 7
    digits = blob[1:].hex()[:7 * count]
    keys = [int(digits[i:i + 7], 16) for i in range(0, len(digits), 7)]
    return keys if words_bytes(keys) == blob else None


class Db:
    """A plain sqlite3 connection in autocommit mode on the memory's file."""

    def __init__(self, path):
        self.con = sqlite3.connect(str(path), isolation_level=None, timeout=10)

    def close(self):
        self.con.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def exec(self, sql, args=()):
        self.con.execute(sql, args)

    def rows(self, sql, args=()):
        return self.con.execute(sql, args).fetchall()

    def count(self, table):
        return self.rows(f"SELECT count(*) FROM {table}")[0][0]

    def wal_ids(self):
        return [r[0] for r in self.rows("SELECT doc_id FROM wal ORDER BY seq")]

    def doc_ids(self):
        return [r[0] for r in self.rows("SELECT id FROM docs ORDER BY id")]

    def drawer_rows(self, n):
        return self.rows(f"SELECT sim_abs, postings_bytes FROM {DRAWERS[n]} ORDER BY sim_abs")

    def add_wal(self, record_type, doc_id, blob, timestamp=0):
        self.exec(
            "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
            "VALUES (?, ?, ?, ?, 0)",
            (record_type, timestamp, doc_id, blob),
        )

    def fail_on(self, table, when, mode, message="boom"):
        """A trigger failing every insert into `table` whose row satisfies
        `when` (an SQL condition on NEW), with RAISE(mode, message)."""
        self.exec(
            f"CREATE TRIGGER fail_{table} BEFORE INSERT ON {table} WHEN {when} "
            f"BEGIN SELECT RAISE({mode}, '{message}'); END"
        )

    def drop_trigger(self, table):
        self.exec(f"DROP TRIGGER IF EXISTS fail_{table}")


def drawer_snapshot(memory):
    """Every drawer's keys as get_drawer_stats reports them."""
    return [memory.get_drawer_stats(f).keys for f in range(16)]
