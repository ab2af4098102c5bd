"""The phone simulator's folder tree for the bench: one large file, many
small ones, and folders of listing sizes."""
import os

LIST_SIZES = (1000, 20000, 100000)
SMALL_FILES = 1000


def make_data(root, mib):
    for sub in ("big", "small", "up", "dirs"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    # 16 MiB of random bytes repeated, each copy with its own first 8 bytes,
    # so a misplaced chunk shows in a comparison.
    block = bytearray(os.urandom(16 << 20))
    with open(os.path.join(root, "big", "data.bin"), "wb", buffering=0) as f:
        for i in range(mib // 16):
            block[0:8] = i.to_bytes(8, "big")
            f.write(block)
        rest = (mib % 16) << 20
        if rest:
            f.write(block[:rest])
    small = os.urandom(4096)
    for i in range(SMALL_FILES):
        with open(os.path.join(root, "small", "f%04d.bin" % i), "wb") as f:
            f.write(small)
    for n in LIST_SIZES:
        folder = os.path.join(root, "list%d" % n)
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            fd = os.open(os.path.join(folder, "IMG_20240101_%06d.jpg" % i), os.O_CREAT | os.O_WRONLY, 0o644)
            os.close(fd)
