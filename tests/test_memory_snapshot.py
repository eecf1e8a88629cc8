"""Snapshots cut short (killed, stopped with Ctrl-C, or out of disk space)
leave no file at the target, so nobody can restore from half a copy, and a
later snapshot to the same target works."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _quarnel as q
from memory_db import Db

# Enough documents for a snapshot to take a few hundred milliseconds.
LARGE = 600_000

SNAPSHOTTER = textwrap.dedent(
    """
    import sys
    import _quarnel as q
    m = q.Memory(sys.argv[1])
    print("open", flush=True)
    m.snapshot(sys.argv[2])
    print("done", flush=True)
    """
)

# Sends a signal to a process a moment after something appears in a
# directory (the snapshot has begun writing there), and prints when.
SIGNALLER = textwrap.dedent(
    """
    import os, sys, time
    pid, watched, delay, sig = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    print("ready", flush=True)
    deadline = time.monotonic() + 60
    while not os.listdir(watched):
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.001)
    time.sleep(delay)
    sent = time.monotonic()
    os.kill(pid, sig)
    print(sent, flush=True)
    """
)


def child_env():
    return dict(os.environ, PYTHONPATH=str(pathlib.Path(q.__file__).parent))


def wal_rows(path):
    with Db(path) as db:
        return db.count("wal")


class Large:
    """A large memory's file, and how long a whole snapshot of it takes here:
    the signals below are sent early enough to land in the middle."""

    def __init__(self, directory):
        self.path = str(directory / "m.db")
        m = q.Memory(self.path)
        m.insert_batch(["今天天气很好%d" % i for i in range(LARGE)])
        start = time.monotonic()
        m.snapshot(str(directory / "whole.db"))
        self.seconds = time.monotonic() - start
        os.remove(directory / "whole.db")


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    return Large(tmp_path_factory.mktemp("large"))


@pytest.fixture
def target_dir(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    return out


def test_killed_snapshot_leaves_no_file_at_the_target(large, target_dir):
    dst = target_dir / "snap.db"
    child = subprocess.Popen([sys.executable, "-c", SNAPSHOTTER, large.path, str(dst)],
                             stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline() == "open\n"
        deadline = time.monotonic() + 60
        while not os.listdir(target_dir) and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(min(0.02, large.seconds / 4))
    finally:
        child.kill()
    out, _ = child.communicate()
    assert child.returncode == -signal.SIGKILL
    assert "done" not in out, "the snapshot ended before the kill; the test needs a larger memory"

    assert not dst.exists()
    # What the killed snapshot leaves is its temporary file (and SQLite's
    # journal of it), under a name no one restores from.
    assert all(".snapshot-tmp" in name for name in os.listdir(target_dir))
    q.Memory(large.path).snapshot(str(dst))
    assert wal_rows(dst) == wal_rows(large.path)


def test_ctrl_c_stops_a_snapshot_at_once(large, target_dir):
    dst = target_dir / "snap.db"
    m = q.Memory(large.path)
    delay = min(0.1, large.seconds / 3)
    signaller = subprocess.Popen(
        [sys.executable, "-c", SIGNALLER, str(os.getpid()), str(target_dir), str(delay),
         str(int(signal.SIGINT))],
        stdout=subprocess.PIPE, text=True)
    assert signaller.stdout.readline() == "ready\n"
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                m.snapshot(str(dst))
            finally:
                stopped = time.monotonic()
                # A signal sent after the call ended lands in here.
                signaller.wait(timeout=60)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert signaller.returncode == 0
    sent = float(signaller.stdout.read())
    assert stopped - sent < 0.5
    assert os.listdir(target_dir) == []

    rows = wal_rows(large.path)
    m.insert("北京今天下雨")
    m.snapshot(str(dst))
    assert wal_rows(dst) == rows + 1


@pytest.fixture
def small_disk(tmp_path):
    """A file system of its own with 1 MB of space, mounted for the test."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "quarnel-test", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_full_disk_leaves_neither_target_nor_temporary_file(small_disk, tmp_path):
    m = q.Memory(str(tmp_path / "m.db"))
    m.insert_batch(["今天天气很好%d" % i for i in range(30_000)])  # some 3 MB
    with pytest.raises(RuntimeError) as e:
        m.snapshot(str(small_disk / "snap.db"))
    assert str(e.value) == "存储错误: SQLite 错误: database or disk is full"
    assert os.listdir(small_disk) == []

    # The space is free again, and the memory works on.
    assert m.insert("北京今天下雨") == 30_001
    q.Memory(str(tmp_path / "small.db")).snapshot(str(small_disk / "snap.db"))
    assert wal_rows(small_disk / "snap.db") == 0
