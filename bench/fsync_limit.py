"""The peer of the ingest and capture benchmarks: the bare write + fsync + rename loop on the same disk."""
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
