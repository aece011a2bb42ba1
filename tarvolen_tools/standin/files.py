"""How the stand-in host writes its files (the record, the graph lists, the mail, the
chart): whole or not at all. Each goes to a temporary file beside its place, then into
place in one step; a write that fails (a full disk) leaves no part of a file behind."""

import os
import tempfile
from pathlib import Path


def write_whole(path: Path, data: bytes) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
