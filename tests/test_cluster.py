"""A sharded memory on a local Ray cluster answers as one memory holding
every document, keeps what each shard stored when a shard fails or dies,
and refuses its files in another order."""
import os
import pathlib
import signal
import sqlite3
import threading
import time

import pytest

if os.environ.get("QUARNEL_SANITIZED"):
    # The preloaded sanitizer runtime would be inherited by Ray's own
    # processes; the cluster adds no native code to what the plain run tests.
    pytest.skip("Ray's processes do not run under the sanitizers", allow_module_level=True)
ray = pytest.importorskip("ray")

import _quarnel as q  # noqa: E402
from conftest import CORPUS_DIR, ROOT  # noqa: E402
from quarnel import shard_ids  # noqa: E402
from quarnel.cluster import ShardedMemory, ShardError  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    # The shards' worker processes import the same module and package as
    # the tests.
    path = [str(pathlib.Path(q.__file__).resolve().parent), str(ROOT / "python")]
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(path)}})
    yield
    ray.shutdown()


def lines():
    """Corpus lines when the corpus lies beside the project, else the sample."""
    files = [CORPUS_DIR / "msr_test.utf8", CORPUS_DIR / "pku_test.utf8"]
    if not all(f.is_file() for f in files):
        files = [ROOT / "examples" / "sample.txt"] * 40
    out = []
    for f in files:
        out.extend(line.strip() for line in f.read_text(encoding="utf-8").splitlines() if line.strip())
    return out


def shard_paths(tmp_path, n, name="s"):
    return [str(tmp_path / f"{name}{i}.db") for i in range(n)]


def hit_rows(hits, decode):
    return [(h.doc_id, h.score, h.match_level, h.hsh, h.position, h.text, h.words_found, decode(h))
            for h in hits]


def stored_globals(paths):
    """The global ids whose wal rows the shard files hold."""
    out = []
    for i, p in enumerate(paths):
        with sqlite3.connect(p) as db:
            out += [shard_ids.to_global(i, r[0], len(paths)) for r in db.execute("SELECT doc_id FROM wal")]
    return sorted(out)


@pytest.mark.parametrize("shards", [1, 2, 3])
def test_answers_equal_one_memory_holding_every_document(tmp_path, shards):
    texts = lines()[:1400]
    queries = [t[:n] for n, t in zip([2, 3, 4, 6, 9] * 9, texts[::31])] + ["黄河", "经济 发展", "的", "。"]
    one_path, paths = str(tmp_path / "one.db"), shard_paths(tmp_path, shards)
    one, cluster = q.Memory(one_path), ShardedMemory(paths)

    def same_answers():
        for query in queries:
            for top_k in (0, 1, 5, len(texts) + 1):
                assert hit_rows(cluster.query(query, top_k), cluster.decode) == hit_rows(
                    one.query(query, top_k), one.decode), (query, top_k)

    def feed(a, b, singles):
        assert cluster.insert_batch(texts[a:b]) == one.insert_batch(texts[a:b])
        for t in texts[b : b + singles]:
            assert cluster.insert(t) == one.insert(t)

    try:
        feed(0, 500, 20)
        feed(520, 900, 0)
        same_answers()
        # Reopened: the index comes from the files, the texts are gone.
        cluster.shutdown()
        one.close()
        del one
        one, cluster = q.Memory(one_path), ShardedMemory(paths)
        feed(900, 1380, 20)
        same_answers()
        stats = cluster.get_stats()
        assert (stats.doc_count, stats.next_doc_id) == (500, len(texts) + 1)
        assert sum(s["doc_count"] for s in stats.shards) == 500
    finally:
        cluster.shutdown()


def test_paths_in_another_order_or_count_are_refused(tmp_path):
    paths = shard_paths(tmp_path, 3)
    with ShardedMemory(paths) as cluster:
        cluster.insert_batch(lines()[:30])
    for other in (paths[::-1], [paths[1], paths[0], paths[2]], paths[:2], paths + [str(tmp_path / "x.db")]):
        with pytest.raises(ValueError, match="shard|cluster"):
            ShardedMemory(other)
    # A memory's own file is not a shard.
    plain = str(tmp_path / "plain.db")
    q.Memory(plain).insert("我们在北京看升旗")
    with pytest.raises(ValueError, match="not a shard"):
        ShardedMemory([plain, str(tmp_path / "new.db")])
    # The first order still opens, with every document.
    with ShardedMemory(paths) as cluster:
        assert cluster.get_stats().next_doc_id == 31


def test_a_snapshot_opens_as_the_same_memory(tmp_path):
    paths = shard_paths(tmp_path, 3)
    texts = lines()[:200]
    (tmp_path / "snap").mkdir()
    with ShardedMemory(paths) as cluster:
        cluster.insert_batch(texts)
        copies = cluster.snapshot(tmp_path / "snap")
        assert copies == [str(tmp_path / "snap" / f"shard-{i}-of-3.db") for i in (1, 2, 3)]
        with pytest.raises(ShardError, match="shard 1 of 3"):
            cluster.snapshot(tmp_path / "snap")  # a snapshot never replaces a file
        answers = [[(h.doc_id, h.score, h.match_level) for h in cluster.query(t[:4], 10)] for t in texts[::9]]
    with ShardedMemory(copies) as copy:
        assert copy.get_stats().next_doc_id == len(texts) + 1
        assert [[(h.doc_id, h.score, h.match_level) for h in copy.query(t[:4], 10)] for t in texts[::9]] == answers


def test_a_shard_being_restarted_is_asked_again(monkeypatch):
    # Ray refuses a call at once while it restarts the actor; the sharded
    # memory asks again until the restarted shard answers.
    import quarnel.cluster as cluster_module

    class Remote:
        def remote(self, *args):
            return "opened"

    class Actor:
        open = Remote()

    refusals = []

    def get(ref):
        assert ref == "opened"
        if len(refusals) < 3:
            refusals.append(ref)
            raise ray.exceptions.ActorUnavailableError("The actor is restarting.", None)
        return 7, 41

    monkeypatch.setattr(cluster_module.ray, "get", get)
    memory = object.__new__(ShardedMemory)
    memory._actors, memory.cluster = [Actor()], "c"
    memory._next_local, memory._last_seq = [0], [0]
    assert memory._refresh(0)
    assert len(refusals) == 3
    assert (memory._next_local, memory._last_seq) == ([7], [41])


def test_a_shard_killed_mid_batch(tmp_path):
    paths = shard_paths(tmp_path, 2)
    base = lines()[:400]
    texts = [f"{base[i % len(base)]}{i}" for i in range(60_000)]
    cluster = ShardedMemory(paths)
    try:
        victim = cluster._actors[1]
        pid = ray.get(victim.process_id.remote())
        outcome = {}

        def batch():
            try:
                outcome["ids"] = cluster.insert_batch(texts)
            except ShardError as e:
                outcome["error"] = e

        t = threading.Thread(target=batch)
        t.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # kill once the shard has committed rows
            with sqlite3.connect(paths[1]) as db:
                if db.execute("SELECT count(*) FROM wal").fetchone()[0] > 0:
                    break
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        t.join(120)
        e = outcome["error"]
        assert e.shard == 1 and e.path == paths[1]
        assert f"shard 2 of 2 ({paths[1]}) died" in str(e)
        assert e.stored_ids == stored_globals(paths)
        assert 0 < len([g for g in e.stored_ids if g % 2 == 0]) < len(texts) // 2
        # Ray restarted the shard; the cluster goes on with fresh ids.
        more = cluster.insert_batch(["黄河之水天上来", "我们在北京看升旗"])
        assert not set(more) & set(e.stored_ids)
        assert cluster.query("黄河之水天上来", 1)[0].doc_id == more[0]
    finally:
        cluster.shutdown()
    with ShardedMemory(paths) as cluster:
        assert cluster.get_stats().next_doc_id > max(more)


def test_a_shard_that_died_between_calls_answers_again(tmp_path):
    paths = shard_paths(tmp_path, 2)
    texts = lines()[:100]
    with ShardedMemory(paths) as cluster:
        cluster.insert_batch(texts)
        cluster.close()
        before = [(h.doc_id, h.score, h.match_level) for h in cluster.query(texts[7][:5], 10)]
        shard = cluster._actors[0]

        def kill_and_wait_for_restart():
            # Ray starts the actor again before the cluster asks it anything.
            os.kill(ray.get(shard.process_id.remote()), signal.SIGKILL)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    ray.get(shard.ping.remote())
                    break
                except ray.exceptions.RayActorError:
                    time.sleep(0.05)

        kill_and_wait_for_restart()
        hits = cluster.query(texts[7][:5], 10)
        assert [(h.doc_id, h.score, h.match_level) for h in hits] == before
        # A death the call sees is a ShardError naming the shard, and the
        # next call finds it started again.
        os.kill(ray.get(shard.process_id.remote()), signal.SIGKILL)
        try:
            hits = cluster.query(texts[7][:5], 10)
        except ShardError as e:
            assert e.shard == 0 and "died" in str(e)
            hits = cluster.query(texts[7][:5], 10)
        assert [(h.doc_id, h.score, h.match_level) for h in hits] == before
        assert cluster.insert("黄河之水天上来") == len(texts) + 1
        kill_and_wait_for_restart()  # and a batch is the first call after it
        assert cluster.insert_batch(["我们在北京看升旗", "上海"]) == [len(texts) + 2, len(texts) + 3]


def when_every_shard_writes(paths, then):
    """Calls then() on a thread of its own once every shard's file holds a
    committed write-ahead row: each shard has its part of the batch."""
    def watch():
        while True:
            written = 0
            for p in paths:
                db = sqlite3.connect(f"file:{p}?mode=ro", uri=True)
                try:
                    written += db.execute("SELECT EXISTS (SELECT 1 FROM wal)").fetchone()[0]
                except sqlite3.Error:
                    pass
                finally:
                    db.close()
            if written == len(paths):
                then()
                return
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return watcher


def test_ctrl_c_during_a_batch(tmp_path):
    paths = shard_paths(tmp_path, 2)
    base = lines()[:400]
    # Far more than both shards store before the signal, which comes once
    # each has its part (a timer could fire while the parts are still being
    # handed out, on a busy machine).
    texts = [f"{base[i % len(base)]}{i}" for i in range(200_001)]

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    with ShardedMemory(paths) as cluster:
        try:
            main = threading.main_thread().ident
            watcher = when_every_shard_writes(paths, lambda: signal.pthread_kill(main, signal.SIGALRM))
            t0 = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                cluster.insert_batch(texts)
            assert time.monotonic() - t0 < 5
            watcher.join()
        finally:
            signal.signal(signal.SIGALRM, old)
        # The shards went on with their parts; the next call waits for them
        # and gives the ids after theirs, in order.
        assert cluster.insert_batch(["黄河之水天上来", "我们在北京看升旗"]) == [200_002, 200_003]
        assert stored_globals(paths) == list(range(1, 200_004))


def test_a_shard_whose_rows_fail(tmp_path):
    paths = shard_paths(tmp_path, 3)
    texts = lines()[:60]
    with ShardedMemory(paths) as cluster:
        assert cluster.insert_batch(texts[:3]) == [1, 2, 3]
        with sqlite3.connect(paths[1]) as db:
            db.execute("CREATE TRIGGER no_room BEFORE INSERT ON wal WHEN (SELECT count(*) FROM wal) >= 5"
                       " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
        with pytest.raises(ShardError) as caught:
            cluster.insert_batch(texts[3:])
        e = caught.value
        assert e.shard == 1 and str(e).startswith(f"shard 2 of 3 ({paths[1]}) failed: 存储错误:")
        assert isinstance(e.__cause__, RuntimeError)
        assert e.stored_ids == [g for g in stored_globals(paths) if g > 3]
        with sqlite3.connect(paths[1]) as db:
            db.execute("DROP TRIGGER no_room")
        # The shard that stored less catches up first: the next texts take
        # ids no stored document has.
        before = stored_globals(paths)
        ids = cluster.insert_batch(texts[:6]) + [cluster.insert(t) for t in texts[:6]]
        assert ids == sorted(ids) and not set(ids) & set(before)
        assert stored_globals(paths) == sorted(before + ids)


def test_arguments_are_checked_before_any_shard_is_asked(tmp_path, monkeypatch):
    paths = shard_paths(tmp_path, 2)
    with ShardedMemory(paths) as cluster:
        for bad, exc in [(("a", "b"), TypeError), (["a", 3], TypeError), (["a", "\ud800"], UnicodeEncodeError)]:
            with pytest.raises(exc):
                cluster.insert_batch(bad)
        with pytest.raises(TypeError):
            cluster.insert_batch(["a"], show_progress=1)
        for top_k, exc in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)]:
            with pytest.raises(exc):
                cluster.query("北京", top_k)
        assert cluster.get_stats().next_doc_id == 1
        with pytest.raises(TypeError):
            cluster.decode(None)
    cluster.shutdown()  # again: nothing to do
    with pytest.raises(RuntimeError, match="shut down"):
        cluster.query("北京")
    monkeypatch.chdir(tmp_path)  # a path given twice, once relative
    with pytest.raises(ValueError, match="twice"):
        ShardedMemory([paths[0], os.path.basename(paths[0])])
