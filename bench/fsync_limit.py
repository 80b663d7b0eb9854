"""The peers of the ingest and capture benchmarks: bare write + fsync + rename loops on the same disk.

A fair peer flushes as often per record as the program it is set against:
- `fsync_limit` writes, flushes and renames each file (one flush), optionally flushing the folder
  after each rename (two flushes, as keepcap does: the record, then the spool folder);
- `object_store_limit` lays files out as the archive does (<root>/ab/cd/<name>, written in a
  staging folder, linked into place) and flushes what the store flushes: the file, the final
  folder, and every folder it had to create into its parent.
"""
import hashlib
import os
import time


def fsync_limit(folder, n, data, final_ext, sync_dir=False):
    """Files per second for n files of `data`, each written, flushed and renamed (optionally the folder flushed)."""
    os.makedirs(folder)
    dir_fd = os.open(folder, os.O_RDONLY)
    start = time.monotonic()
    for i in range(n):
        tmp = os.path.join(folder, f"{i}.tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(folder, f"{i}.{final_ext}"))
        if sync_dir:
            os.fsync(dir_fd)
    elapsed = time.monotonic() - start
    os.close(dir_fd)
    return n / elapsed


def _fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def object_store_limit(root, n, data):
    """Files per second for n files in the archive's layout, with the archive's flushes per file."""
    staging = os.path.join(root, ".staging")
    os.makedirs(staging)
    names = [hashlib.sha256(b"%d" % i).hexdigest() for i in range(n)]  # spread as digests are
    start = time.monotonic()
    for name in names:
        top = os.path.join(root, name[:2])
        final_dir = os.path.join(top, name[2:4])
        created = []
        for folder in (top, final_dir):
            if not os.path.isdir(folder):
                os.mkdir(folder, 0o700)
                created.append(folder)
        tmp = os.path.join(staging, name + ".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.link(tmp, os.path.join(final_dir, name + ".m"))
        os.unlink(tmp)
        _fsync_path(final_dir)
        for folder in reversed(created):
            _fsync_path(os.path.dirname(folder))
    return n / (time.monotonic() - start)
