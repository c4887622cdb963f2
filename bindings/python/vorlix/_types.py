"""The package's public types and the names of its arguments' types.

No postponed annotations here: the hints are objects, so that
typing.get_type_hints() finds them wherever a function of another module
names these types, and Outcome's whatever module it names as its own."""

import enum
import os
from typing import NamedTuple, Optional, SupportsIndex, Tuple, TypedDict, Union

PathArg = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
Size = Tuple[int, int]


class Filter(enum.IntEnum):
    """Resampling filters, with the library's codes."""
    POINT = 0
    TRIANGLE = 1
    CATMULLROM = 2
    LANCZOS3 = 3


FilterArg = Union[Filter, SupportsIndex, str]


class _Report(TypedDict):
    width: int
    height: int
    format: str
    file_size: int


class Info(_Report, total=False):
    """The information report of one image file; "orientation" (1 to 8)
    only for a JPEG whose EXIF data names one, read by the photo intake."""
    orientation: int


class Outcome(NamedTuple):
    """What fit_all() or fit_iter() did with one (input, output) pair: the
    output's size, or the message of the failure with its reason."""
    input: PathArg
    output: PathArg
    size: Optional[Size]
    error: Optional[str]

    @property
    def skipped(self) -> bool:
        """True for a pair that update=True left alone (its output was newer
        than its input): neither written (no size) nor failed (no error)."""
        return self.size is None and self.error is None



# Named as the package's own: pickles and messages say vorlix.Filter, as they
# did while the package was one module.
Filter.__module__ = "vorlix"
Info.__module__ = "vorlix"
Outcome.__module__ = "vorlix"
