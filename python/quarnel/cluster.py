"""A memory split into shards on a Ray cluster, answering as one memory.

    import ray
    from quarnel.cluster import ShardedMemory

    ray.init()                                   # or ray.init(address="auto")
    with ShardedMemory(["/data/a.db", "/data/b.db"]) as memory:
        ids = memory.insert_batch(texts)
        hits = memory.query("黄河", top_k=5)

Each shard is a Ray actor that owns one `_quarnel.Memory` on its path (a
path on the node the actor runs on).  Document ids are global: consecutive
from 1 across the shards in the order of insertion (shard_ids.py).  A query
goes to every shard at once; each returns its own best `top_k` with the keys
a memory orders equal scores by (tie_keys.py), and the merge gives exactly
the hits one memory holding every document would give.
"""
from __future__ import annotations

import contextlib
import dataclasses
import operator
import os
import threading
import time
import uuid
from typing import Any, Iterator, Sequence

import ray
import ray.exceptions

from quarnel import shard_ids
from quarnel.shard import Shard

U64_MAX = 2**64 - 1
# How long a shard whose actor Ray is restarting is waited for.
RESTART_WAIT = 120.0


class ShardError(RuntimeError):
    """A shard failed or died during a call.

    `shard` is its place (0-based), `path` its file, `stored_ids` the global
    ids of the documents the call stored on every shard (sorted; empty for a
    call that stores nothing).  The shard's own error is the `__cause__`."""

    def __init__(self, message: str, shard: int, path: str, stored_ids: Sequence[int] = ()) -> None:
        super().__init__(message)
        self.shard = shard
        self.path = path
        self.stored_ids = list(stored_ids)


@dataclasses.dataclass(frozen=True, slots=True)
class ShardedHit:
    """A hit of a sharded memory: `QueryResult`'s attributes, `doc_id` global."""

    hsh: int
    doc_id: int
    position: int
    match_level: int
    score: float
    text: str | None
    words_found: int
    document: str | None = dataclasses.field(default=None, repr=False, compare=False)

    def __repr__(self) -> str:
        return (f"ShardedHit(hsh={self.hsh:#x}, doc_id={self.doc_id}, "
                f"match_level={self.match_level}, score={self.score:.3f})")


@dataclasses.dataclass(frozen=True)
class ClusterStats:
    doc_count: int  # documents inserted since the shards opened, all shards
    next_doc_id: int  # the global id the next text gets
    shards: tuple[dict[str, Any], ...]  # each shard's MemoryStats, as a dict


def _describe_ids(ids: Sequence[int]) -> str:
    if not ids:
        return "none"
    shown = ", ".join(map(str, ids[:10]))
    return f"{len(ids)} ({shown}{', ...' if len(ids) > 10 else ''})"


class ShardedMemory:
    """One shard per path, in order; the same paths in the same order reopen
    it, and any other order or count is refused.

    `actor_options` (a dict, or a list of one per shard) go to Ray's
    `.options()` for each shard's actor: resources, a node to run on.
    `memory_options` go to each shard's `_quarnel.Memory`.  Calls on one
    ShardedMemory run one after another."""

    def __init__(self, paths: Sequence[str | os.PathLike[str]], *,
                 actor_options: dict[str, Any] | Sequence[dict[str, Any]] | None = None,
                 **memory_options: Any) -> None:
        given = [os.fspath(p) for p in paths]
        if not given:
            raise ValueError("a sharded memory needs at least one path")
        if any(not isinstance(p, str) for p in given):
            raise TypeError("shard paths must be str or os.PathLike giving str")
        # A relative path is the program's, not the actor's working directory.
        self.paths = [os.path.abspath(p) for p in given]
        if len(set(self.paths)) != len(self.paths):
            raise ValueError("a path is given twice")
        n = len(self.paths)
        if actor_options is None or isinstance(actor_options, dict):
            per_shard = [dict(actor_options or {}) for _ in range(n)]
        else:
            per_shard = [dict(o) for o in actor_options]
            if len(per_shard) != n:
                raise ValueError(f"actor_options has {len(per_shard)} entries for {n} shards")
        if not ray.is_initialized():
            ray.init()
        self._lock = threading.Lock()
        self._actor_class = ray.remote(Shard)
        self._actors: list[Any] = []
        for i, path in enumerate(self.paths):
            options = {"max_restarts": 3, **per_shard[i]}
            self._actors.append(self._actor_class.options(**options).remote(path, i, n, memory_options))
        try:
            self.cluster = self._agree_on_cluster()
            opened = self._all("open", [(self.cluster,)] * n)
        except BaseException:
            self._kill()
            raise
        self._next_local = [o[0] for o in opened]
        self._last_seq = [o[1] for o in opened]
        self._stale = False  # a changing call ended early: ask the shards where they are

    # ---- the shards ---------------------------------------------------------

    @property
    def shards(self) -> int:
        return len(self.paths)

    def _agree_on_cluster(self) -> str:
        found = self._all("identity", [()] * self.shards)
        known = [(i, ident) for i, (ident, _holds) in enumerate(found) if ident is not None]
        if not known:
            for i, (_ident, holds) in enumerate(found):
                if holds:
                    raise ValueError(f"{self.paths[i]} holds documents of a memory that is not a shard")
            return uuid.uuid4().hex
        cluster = str(known[0][1][0])
        for i, (ident, _holds) in enumerate(found):
            if ident is None:
                raise ValueError(f"{self.paths[i]} is not a shard of cluster {cluster}, which"
                                 f" {self.paths[known[0][0]]} belongs to")
            c, place, count = ident
            if c != cluster:
                raise ValueError(f"{self.paths[i]} belongs to cluster {c}, {self.paths[known[0][0]]}"
                                 f" to cluster {cluster}")
            if count != self.shards or place != i:
                raise ValueError(f"{self.paths[i]} is shard {place + 1} of {count}, given as shard"
                                 f" {i + 1} of {self.shards}: give the paths in their first order")
        return cluster

    def _shard_error(self, i: int, e: BaseException, stored: Sequence[int] = ()) -> ShardError:
        cause = e.cause if isinstance(e, ray.exceptions.RayTaskError) and e.cause is not None else e
        if isinstance(e, ray.exceptions.RayActorError):
            what = f"died ({type(e).__name__})"
        else:
            what = f"failed: {cause}"
        message = f"shard {i + 1} of {self.shards} ({self.paths[i]}) {what}"
        if stored or isinstance(e, ray.exceptions.RayActorError):
            message += f"; global ids stored by this call: {_describe_ids(stored)}"
        err = ShardError(message, i, self.paths[i], stored)
        err.__cause__ = cause
        err.__suppress_context__ = True
        return err

    def _refresh(self, i: int) -> bool:
        """Asks shard i for its next local id and last wal row; after its
        actor died, once Ray has started it again and it has opened its
        memory again.  Ray refuses calls at once while the actor is being
        restarted: they are asked again for up to RESTART_WAIT seconds.
        False when it does not answer."""
        deadline = time.monotonic() + RESTART_WAIT
        while True:
            try:
                self._next_local[i], self._last_seq[i] = ray.get(self._actors[i].open.remote(self.cluster))
                return True
            except ray.exceptions.ActorUnavailableError:
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.05)
            except Exception:
                return False

    @contextlib.contextmanager
    def _in_use(self, changing: bool = False) -> Iterator[None]:
        """Holds the memory for one call.  A changing call that ends by an
        exception (Ctrl-C among them: the shards go on with their parts)
        leaves the next one to ask every shard for its next id first."""
        with self._lock:
            if not self._actors:
                raise RuntimeError("the sharded memory is shut down")
            if not changing:
                yield
                return
            if self._stale:
                for i in range(self.shards):
                    self._refresh(i)
            self._stale = True
            yield
            self._stale = False

    def _all(self, method: str, args: Sequence[tuple[Any, ...]]) -> list[Any]:
        """Calls `method` on every shard at once; raises the first shard's
        failure as a ShardError once every call has ended."""
        refs = [getattr(a, method).remote(*args[i]) for i, a in enumerate(self._actors)]
        results: list[Any] = []
        failure: ShardError | None = None
        for i, ref in enumerate(refs):
            try:
                results.append(ray.get(ref))
            except (ray.exceptions.RayTaskError, ray.exceptions.RayActorError) as e:
                results.append(None)
                if isinstance(e, ray.exceptions.RayActorError):
                    self._refresh(i)
                if failure is None:
                    failure = self._shard_error(i, e)
        if failure is not None:
            if isinstance(failure.__cause__, (ValueError, TypeError)) and method in ("identity", "open"):
                raise failure.__cause__
            raise failure
        return results

    # ---- Memory's methods ---------------------------------------------------

    def insert(self, text: str) -> int:
        _check_text(text, "text")
        with self._in_use(changing=True):
            i = shard_ids.next_shard(self._next_local)
            try:
                local, self._last_seq[i] = ray.get(self._actors[i].insert.remote(text))
            except ray.exceptions.RayTaskError as e:
                self._refresh(i)  # a failed insert may still use its id
                raise self._shard_error(i, e)
            except ray.exceptions.RayActorError as e:
                stored = [shard_ids.to_global(i, local, self.shards) for local in self._stored_since(i)]
                raise self._shard_error(i, e, stored)
            self._next_local[i] = local + 1
            return shard_ids.to_global(i, local, self.shards)

    def insert_batch(self, texts: list[str], show_progress: bool = False) -> list[int]:
        if not isinstance(texts, list):
            raise TypeError(f"argument 'texts': expected list, got {type(texts).__name__}")
        for k, t in enumerate(texts):
            _check_text(t, f"texts: item {k}")
        if type(show_progress) is not bool:
            raise TypeError(f"argument 'show_progress': expected bool, got {type(show_progress).__name__}")
        n = self.shards
        with self._in_use(changing=True):
            parts = shard_ids.route(self._next_local, len(texts))
            refs = {i: a.insert_batch.remote([texts[k] for k in part], show_progress)
                    for i, (a, part) in enumerate(zip(self._actors, parts)) if part}
            out = [0] * len(texts)
            stored: list[int] = []
            failure: tuple[int, BaseException] | None = None
            for i, ref in refs.items():
                error: BaseException | None
                try:
                    locals_, error, self._last_seq[i] = ray.get(ref)
                except ray.exceptions.RayActorError as e:
                    locals_, error = self._stored_since(i), e
                except ray.exceptions.RayTaskError as e:
                    locals_, error = [], e
                stored.extend(shard_ids.to_global(i, local, n) for local in locals_)
                if error is None:
                    for k, local in zip(parts[i], locals_):
                        out[k] = shard_ids.to_global(i, local, n)
                    self._next_local[i] = locals_[-1] + 1
                else:
                    self._refresh(i)
                    if failure is None:
                        failure = (i, error)
            if failure is not None:
                raise self._shard_error(failure[0], failure[1], sorted(stored))
            return out

    def query(self, query: str, top_k: int = 5) -> list[ShardedHit]:
        _check_text(query, "query")
        top_k = _check_u64(top_k, "top_k")
        with self._in_use():
            answers = self._all("query", [(query, top_k)] * self.shards)
        n = self.shards
        merged = []
        for i, hits in enumerate(answers):
            for h in hits:
                score, found, run, exact, length, local = h[:6]
                merged.append(((-score, -found, -run, -exact, length, shard_ids.to_global(i, local, n)), h))
        merged.sort(key=lambda kh: kh[0])
        return [ShardedHit(hsh=h[6], doc_id=key[5], position=h[7], match_level=h[8], score=h[0],
                           text=h[9], words_found=h[1], document=h[10])
                for key, h in merged[: min(top_k, len(merged))]]

    def decode(self, hit: ShardedHit) -> str | None:
        """The text of the hit's document, as its shard held it when it
        answered the query; None when it did not hold it."""
        if not isinstance(hit, ShardedHit):
            raise TypeError(f"argument 'hit': expected ShardedHit, got {type(hit).__name__}")
        return hit.document

    def get_stats(self) -> ClusterStats:
        with self._in_use():
            stats = self._all("stats", [()] * self.shards)
            next_global = min(shard_ids.to_global(i, s["next_doc_id"], self.shards)
                              for i, s in enumerate(stats))
        return ClusterStats(sum(s["doc_count"] for s in stats), next_global, tuple(stats))

    def snapshot(self, directory: str | os.PathLike[str]) -> list[str]:
        """Every shard snapshots its memory to `directory` (on its node) as
        shard-<i>-of-<n>.db; the paths, in shard order, open as a sharded
        memory again."""
        directory = os.fspath(directory)
        dsts = [os.path.join(directory, f"shard-{i + 1}-of-{self.shards}.db") for i in range(self.shards)]
        with self._in_use():
            self._all("snapshot", [(d,) for d in dsts])
        return dsts

    def close(self) -> None:
        """Flushes every shard (as Memory.close does); the shards stay open."""
        with self._in_use():
            self._all("close", [()] * self.shards)

    def shutdown(self) -> None:
        """Flushes every shard and ends its actor; the memory cannot be used
        after it.  Once shut down, does nothing."""
        if not self._actors:
            return
        try:
            self.close()
        finally:
            self._kill()

    def __enter__(self) -> ShardedMemory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.shutdown()

    # ---- bookkeeping --------------------------------------------------------

    def _kill(self) -> None:
        for a in self._actors:
            ray.kill(a, no_restart=True)
        self._actors = []

    def _stored_since(self, i: int) -> list[int]:
        """After shard i's actor died during a call: the local ids its file
        stored in that call, once Ray has restarted the actor."""
        seq = self._last_seq[i]
        if not self._refresh(i):
            return []
        try:
            stored: list[int] = ray.get(self._actors[i].stored_after.remote(seq))
            return stored
        except Exception:
            return []

def _check_text(text: object, name: str) -> None:
    if not isinstance(text, str):
        raise TypeError(f"argument '{name}': expected str, got {type(text).__name__}")
    text.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError here, before any shard


def _check_u64(value: object, name: str) -> int:
    try:
        v = operator.index(value)  # type: ignore[arg-type]
    except TypeError as e:
        raise TypeError(f"argument '{name}': {e}") from e
    if v < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if v > U64_MAX:
        raise OverflowError("int too big to convert")
    return v
