"""The parts of the sharded memory that need no Ray: global ids and routing,
the stored forms a shard reads back, and the run of query words."""
import pytest

from quarnel import shard_ids
from quarnel.tie_keys import codes_of_sequence, longest_run, word_keys_of_row


def test_global_ids_name_their_shard_and_local_id():
    for shards in (1, 2, 3, 7):
        seen = set()
        for shard in range(shards):
            for local in range(1, 50):
                g = shard_ids.to_global(shard, local, shards)
                assert shard_ids.to_local(g, shards) == (shard, local)
                seen.add(g)
        assert seen == set(range(1, 49 * shards + 1))
    with pytest.raises(ValueError):
        shard_ids.to_local(0, 3)


@pytest.mark.parametrize(
    "next_locals, count, expected",
    [
        # Round-robin from a fresh start and from part way round.
        ([1, 1, 1], 7, [[0, 3, 6], [1, 4], [2, 5]]),
        ([3, 2, 2], 5, [[2], [0, 3], [1, 4]]),
        ([5], 3, [[0, 1, 2]]),
        # Shard 0 used up a local id (a failed row): global 7 is never given,
        # and the others catch up before it takes texts again.
        ([4, 2, 2], 5, [[4], [0, 2], [1, 3]]),
        ([1, 1], 0, [[], []]),
    ],
)
def test_routing_gives_the_smallest_next_global_ids_in_text_order(next_locals, count, expected):
    parts = shard_ids.route(next_locals, count)
    assert parts == expected
    if count:
        assert parts[shard_ids.next_shard(next_locals)][0] == 0
    n = len(next_locals)
    given = {}
    for s, part in enumerate(parts):
        for k, i in enumerate(part):
            given[i] = shard_ids.to_global(s, next_locals[s] + k, n)
    ids = [given[i] for i in range(count)]
    assert ids == sorted(ids) and len(set(ids)) == count


@pytest.mark.parametrize(
    "blob, keys",
    [
        (bytes.fromhex("01 12 34 56 78 9A BC DE 00"), [0x1234567, 0x89ABCDE]),
        (bytes.fromhex("01 12 34 56 70"), [0x1234567]),
        (bytes.fromhex("01"), []),
        (bytes.fromhex("F1234567 00000009"), [0x1234567, 9]),  # the older form, feature dropped
        (b"", []),
        (bytes.fromhex("02 12 34 56 70"), []),  # another format byte
        (bytes.fromhex("01 12 34 56 71"), []),  # a padding bit set
        (bytes.fromhex("01 12 34"), []),  # a length no count of words gives
        ("0112345670", []),  # not a blob
    ],
)
def test_stored_word_keys(blob, keys):
    assert word_keys_of_row(blob) == keys


def test_stored_codes():
    assert codes_of_sequence(bytes.fromhex("00000002 031205 1FFFFF")) == [0x31205, 0xFFFFF]
    assert codes_of_sequence(bytes.fromhex("00000001 031205 EE")) == [0x31205]  # bytes after ignored
    assert codes_of_sequence(bytes.fromhex("00000002 031205")) == []  # too short
    assert codes_of_sequence(None) == []


@pytest.mark.parametrize(
    "query, document, run",
    [
        ([1, 2, 3], [9, 1, 2, 3, 9], 3),
        ([1, 2, 3], [3, 2, 1], 1),
        ([1, 2, 3], [1, 2, 9, 2, 3], 2),
        ([1, 1, 2], [1, 1, 1, 2], 3),  # repeated query words count in order
        ([1, 2], [], 0),
        ([], [1, 2], 0),
        ([5, 6, 5, 6, 7], [6, 5, 6, 7, 5], 4),
    ],
)
def test_longest_run(query, document, run):
    assert longest_run(query, document) == run
