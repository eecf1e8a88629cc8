"""Global document ids of a sharded memory.

Shard s (0-based) of N holds global ids s + 1, s + 1 + N, s + 1 + 2N, ...:
its local id l (consecutive from 1 in its own memory) is global id
(l - 1) * N + s + 1.  Round-robin routing therefore gives the global ids in
the order the texts were inserted, and a global id names its shard and local
id without any table.

Each shard's next local id says which global id it would give next; the
next text goes to the shard whose next global id is the smallest.  Without
failures those are N consecutive numbers and the routing is plain
round-robin.  A failure that uses up a local id without storing it leaves a
gap: that global id is never given, and every id stays unique.
"""
import heapq


def to_global(shard: int, local: int, shards: int) -> int:
    return (local - 1) * shards + shard + 1


def to_local(global_id: int, shards: int) -> tuple[int, int]:
    """(shard, local id) of `global_id`."""
    if global_id < 1:
        raise ValueError(f"no document has global id {global_id}")
    return (global_id - 1) % shards, (global_id - 1) // shards + 1


def next_shard(next_locals: list[int]) -> int:
    """The shard the next text goes to: the one whose next global id is the
    smallest."""
    shards = len(next_locals)
    return min(range(shards), key=lambda s: to_global(s, next_locals[s], shards))


def route(next_locals: list[int], count: int) -> list[list[int]]:
    """Which of `count` texts each shard takes, in text order: a list per
    shard of indexes into the texts.  `next_locals[s]` is shard s's next
    local id; the texts take the smallest next global ids in turn."""
    shards = len(next_locals)
    starts = sorted((to_global(s, n, shards), s) for s, n in enumerate(next_locals))
    out: list[list[int]] = [[] for _ in range(shards)]
    if starts[-1][0] - starts[0][0] == shards - 1:
        # N consecutive ids: every N-th text from the k-th goes to the shard
        # whose next id is the k-th smallest.
        for k, (_g, s) in enumerate(starts):
            out[s] = list(range(k, count, shards))
        return out
    # After a gap the shards that are behind take texts until they catch up.
    heapq.heapify(starts)
    for i in range(count):
        g, s = starts[0]
        out[s].append(i)
        heapq.heapreplace(starts, (g + shards, s))
    return out
