"""Python binding of libvorlix: resize image files on disk.

    import vorlix
    vorlix.fit("photo.jpg", "small.png", 800, 600)       # returns (800, 533)
    vorlix.fit("photo.jpg", "small.jpg", 800, 600, quality=70, filter="lanczos3")
    print(vorlix.info("small.png"))   # {'width': 800, 'height': 533, ...}

    outcomes = vorlix.fit_all(vorlix.batch_pairs("photos", "web"), 1024, 1024)
    for outcome in vorlix.fit_iter(pairs, 1024, 1024):   # each as soon as it is done
        ...

Every function raises VorlixError when the operation fails: an OSError
whose str() is the library's own message followed by the system's reason,
raised as the matching subclass too (FileNotFoundError, PermissionError,
IsADirectoryError...), as open() would raise. Paths may be str, bytes or os.PathLike; str paths are
encoded with the file system encoding, as the os module does, and messages
are decoded the same way, so a path they name can be passed back as it is.

The shared library is looked for, in this order: the path given to load(),
the VORLIX_LIBRARY environment variable, the libvorlix.so.0 bundled next to
this package (an installed wheel has one), and the system's loader
(ldconfig, LD_LIBRARY_PATH).

The photo intake (libvorlix_intake.so.0, bundled in the wheel beside the
library; features() tells whether it was found) handles JPEG sources: their
EXIF orientation is applied, so that every size is the upright picture's
(auto_orient=False keeps the stored orientation), and libjpeg-turbo decodes
them at the smallest scale that keeps each side at least 5/2 times the
target's, before the library resamples and encodes as always
(library_decode=True leaves the decoding to the library). A JPEG's or PNG's
colour profile (Display P3, Adobe RGB, CMYK) is converted to sRGB with
Little CMS, and a PNG's eXIf orientation applied (colour_convert=False keeps
the numbers as stored). With auto_orient=False, library_decode=True and
colour_convert=False every output is the library's own, byte for byte. Other
formats are always the library's own calls. Every operation, fit_all(),
fit_iter(), batch() and settings() take the three switches.

The library keeps its settings, its last error and its info report in
process-wide buffers, and has no way to read its settings back. So every
setting goes through this module, which records it, and one re-entrant lock
covers each call together with the settings it is made with and the reading
of its message or report. Threads may share the module; they only wait for
each other, so use fit_all() with processes for speed.
"""

from __future__ import annotations

import importlib
import os

from ._batch import batch, batch_pairs
from ._errors import VorlixError, _error  # _error: what a pickled VorlixError names
from ._fit_all import fit_all, fit_iter
from ._info import info
from ._loader import features, load
from ._operations import exact, fit, percent, thumbnail
from ._settings import reset, set_filter, set_quality, settings
from ._types import Filter, Info, Outcome
from ._types import FilterArg as FilterArg, PathArg as PathArg, Size as Size  # the argument types' names
from ._walk import RefusedBytesPath, RefusedPath

__all__ = [
    "Filter", "Info", "Outcome", "VorlixError", "load", "exact", "fit", "percent", "thumbnail",
    "batch", "batch_pairs", "fit_all", "fit_iter", "info", "set_quality", "set_filter", "settings", "reset",
    "features", "RefusedPath", "RefusedBytesPath",
]


def _read_version() -> str:
    # A build writes _version.py from the public header, the one place the
    # version is kept; a source checkout reads the header itself.
    try:
        return str(getattr(importlib.import_module("._version", __name__), "version"))
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    header = os.path.join(here, os.pardir, os.pardir, os.pardir, "include", "vorlix.h")
    try:
        with open(header, encoding="ascii") as f:
            for line in f:
                if line.startswith("#define VORLIX_VERSION_STRING "):
                    return line.split('"')[1]
    except (OSError, IndexError, UnicodeDecodeError):
        pass
    return "unknown"


__version__ = _read_version()
