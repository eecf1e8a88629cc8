"""Writers killed at random moments never lose a returned document and
never repeat an id, also when two of them share the file."""
import os
import pathlib
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import _quarnel as q

WRITER = textwrap.dedent(
    """
    import random, sys
    import _quarnel as q
    m = q.Memory(sys.argv[1])
    rnd = random.Random(int(sys.argv[2]))
    out = sys.stdout
    while True:
        if rnd.random() < 0.5:
            ids = [m.insert("今天天气很好，我们去公园%d" % rnd.randrange(10**6))]
        else:
            # now and then a batch large enough to be encoded on a second
            # thread and to span flush points
            n = rnd.randrange(4096, 9000) if rnd.random() < 0.1 else rnd.randrange(1, 60)
            ids = m.insert_batch(["他在北京大学读书%d" % rnd.randrange(10**6) for _ in range(n)])
        out.write(" ".join(map(str, ids)) + "\\n")
        out.flush()
    """
)

KILLS = 30


@pytest.mark.parametrize("writers", [1, 2])
def test_killed_writers_keep_every_returned_document(tmp_path, writers):
    path = str(tmp_path / "crash.db")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(q.__file__).parent))
    rnd = random.Random(20240611 + writers)
    returned = []
    for run in range(KILLS // writers):
        children = [
            subprocess.Popen(
                [sys.executable, "-c", WRITER, path, str(run * 2 + w)],
                stdout=subprocess.PIPE,
                env=env,
            )
            for w in range(writers)
        ]
        for child in children:
            time.sleep(rnd.uniform(0.15, 0.6) / writers)
            child.send_signal(signal.SIGKILL)
        for child in children:
            out, _ = child.communicate()
            assert child.returncode == -signal.SIGKILL
            lines = out.decode().split("\n")[:-1]  # a cut last line is dropped
            returned += [int(x) for line in lines for x in line.split()]

        con = sqlite3.connect(path)
        try:
            assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master")}
            if "wal" not in tables:
                # Killed before the first writer had made its tables (a slow
                # start under the sanitizers): nothing can have been returned.
                assert not returned
                continue
            wal = [r[0] for r in con.execute("SELECT doc_id FROM wal")]
            docs = [r[0] for r in con.execute("SELECT id FROM docs")]
        finally:
            con.close()
        assert len(wal) == len(set(wal)), f"an id repeats after kill {run}"
        # a document's two rows are committed together
        assert sorted(wal) == sorted(docs)
        assert set(returned) <= set(wal), f"a returned id is lost after kill {run}"

        m = q.Memory(path)
        assert m.get_stats().next_doc_id == max(wal, default=0) + 1
        del m

    assert len(returned) == len(set(returned))
    assert len(returned) > KILLS  # the writers got going
