"""A folder's batch: batch_pairs(), the pairs the library's batch would
take, and batch(), which writes them one after the other."""

from __future__ import annotations

import os
import stat
from typing import Iterator, List, Literal, Optional, SupportsIndex, Tuple, Union, overload

from . import _loader, _walk
from ._arguments import _int, _path
from ._errors import VorlixError, _error
from ._limits import _INTAKE_READABLE, _INTAKE_WRITABLE, _OUTPUT_FORMATS, _PATH_BUFFER, _WRITABLE
from ._operations import _resize_locked
from ._settings import _using
from ._types import FilterArg, PathArg


def batch(source_dir: PathArg, destination_dir: PathArg, max_width: SupportsIndex, max_height: SupportsIndex, *,
          quality: Optional[SupportsIndex] = None, filter: Optional[FilterArg] = None,
          auto_orient: Optional[bool] = None, library_decode: Optional[bool] = None,
          colour_convert: Optional[bool] = None) -> int:
    """Fits every .png, .jpg, .jpeg, .bmp and .tga file of source_dir (not
    its subfolders), and each the photo intake decodes (batch_pairs()), into the box, writing same-named files into
    destination_dir (made, one level, where it is missing). Returns how
    many files were written; raises VorlixError only when the batch cannot
    start, with the library's batch's message. The files are batch_pairs()'s,
    one after the other, each written as fit() writes it: a JPEG upright
    by its EXIF orientation, through the photo intake; an output that
    exists and is neither a regular file nor a folder (a FIFO, a device)
    is skipped, as the library's batch skips it.
    fit_all(batch_pairs(...)) does the same on every core and tells which
    files failed and why. `quality` and `filter` are exact()'s, and
    `auto_orient`, `library_decode` and `colour_convert` fit()'s, for every
    file of the batch."""
    source, target = _path(source_dir, "source_dir"), _path(destination_dir, "destination_dir")
    width, height = _int(max_width, "max_width"), _int(max_height, "max_height")
    # The library's checks, in its order: names, bounds, the output folder
    # made before the input folder is listed.
    if not source:
        raise VorlixError("Input directory is NULL or empty")
    if not target:
        raise VorlixError("Output directory is NULL or empty")
    if width <= 0 or height <= 0:
        raise VorlixError(f"Invalid batch bounds: {width}x{height} (must be > 0)")
    with _using(quality, filter, auto_orient, library_decode, colour_convert) as lib:
        try:
            os.mkdir(target, 0o755)
        except OSError:
            pass  # there already, or not to be made: each file's write says so
        written = 0
        writable = _WRITABLE + (_INTAKE_WRITABLE if _loader.photo_intake().writes_webp else ())
        for src, dst in batch_pairs(source, target):
            try:
                if _is_stream(dst) or not _qualifies(os.path.basename(dst), writable):
                    continue  # a HEIC's name, kept, names no format the package writes
                _resize_locked(lib, "vorlix_fit", src, dst, [width, height], False)
                written += 1
            except VorlixError:
                pass  # one file's failure is that file's alone
    return written


def _is_stream(path: bytes) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def _inputs() -> Tuple[bytes, ...]:
    """The extensions a batch takes: the library's five, and those the photo
    intake decodes (.webp with libwebp; .heic, .heif, .avif with libheif)."""
    found = _loader.photo_intake()
    return (_WRITABLE + (_INTAKE_WRITABLE if found.writes_webp else ())
            + (_INTAKE_READABLE if found.reads_heif else ()))


def _qualifies(name: bytes, inputs: Tuple[bytes, ...] = _WRITABLE) -> bool:
    # The library compares byte by byte, folding case; none of these
    # extensions has a letter that folds differently in any locale.
    dot = name.rfind(b".")
    return not name.startswith(b".") and dot >= 0 and name[dot:].lower() in inputs


def _fits_buffer(directory: bytes, name: bytes) -> bool:
    return len(directory) + 1 + len(name) < _PATH_BUFFER


@overload
def batch_pairs(input_dir: Union[str, "os.PathLike[str]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[False] = False,
                name: Optional[str] = None) -> List[Tuple[str, str]]: ...


@overload
def batch_pairs(input_dir: Union[bytes, "os.PathLike[bytes]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[False] = False,
                name: Optional[str] = None) -> List[Tuple[bytes, bytes]]: ...


@overload
def batch_pairs(input_dir: Union[str, "os.PathLike[str]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[True], name: Optional[str] = None,
                follow_links: bool = False) -> Iterator[Tuple[str, str]]: ...


@overload
def batch_pairs(input_dir: Union[bytes, "os.PathLike[bytes]"], output_dir: PathArg,
                format: Optional[str] = None, *, recursive: Literal[True], name: Optional[str] = None,
                follow_links: bool = False) -> Iterator[Tuple[bytes, bytes]]: ...


def batch_pairs(input_dir: PathArg, output_dir: PathArg,
                format: Optional[str] = None, *, recursive: bool = False, name: Optional[str] = None,
                follow_links: bool = False
                ) -> Union[List[Tuple[str, str]], List[Tuple[bytes, bytes]],
                           Iterator[Tuple[str, str]], Iterator[Tuple[bytes, bytes]]]:
    """The (input, output) pairs that batch(input_dir, output_dir, ...)
    would process, in the order the directory gives them: entries whose name
    does not begin with "." and ends, in any case, in .png, .jpg, .jpeg,
    .bmp or .tga, or one the photo intake decodes (.webp with
    features()["webp"]; .heic, .heif and .avif with features()["heif"]),
    each with the same name in output_dir, leaving out the
    names whose joined path the library would skip as too long.

    With `format` ("png", "jpg", "jpeg", "bmp" or "tga", a leading "." allowed;
    "webp" too where the photo intake writes it, features()["webp"]) each
    output name gets that extension in place of its own. The pairs are
    bytes when input_dir is bytes, else str. Raises VorlixError (the same
    OSError subclass, errno and filename as batch() would), with the
    message batch() would give, for empty names or an input directory that
    cannot be listed; the output directory is neither read nor created.

    `name` is an output name template, the command's --name: %s the input's
    name without its extension, %d its folder relative to input_dir ("" at
    the top, where "%d/" is dropped), %% a "%", ending in the literal
    extension that chooses the format (name="%s_thumb.jpg"). Without "/" or
    %d it names a file in the output folder's copy of the input's folder;
    with either, a path under output_dir. Two pairs given one output are
    both refused: their output is a RefusedPath (RefusedBytesPath), a str
    (bytes) whose `reason` names the other, which fit_all() and fit_iter()
    report as a failure, writing neither.

    With `recursive=True` the pairs of every subfolder follow, each output
    in the same folder under output_dir, as an iterator that reads one
    folder at a time (fit_iter() starts on the first pairs while the rest
    of the tree is unread). Folders whose name begins with "." are left
    out, as are symbolic links to folders unless `follow_links=True`, and
    the output folder when it lies inside the tree; a folder reached twice
    (a loop, a bind mount) is read once. A path over the library's limit,
    or a folder that cannot be read, comes as a refused pair with its
    reason. A template with "/" or %d has the tree read once first, to find
    the outputs two folders share.
    """
    source = _path(input_dir, "input_dir")
    target = _path(output_dir, "output_dir")
    if not source:
        raise VorlixError("Input directory is NULL or empty")
    if not target:
        raise VorlixError("Output directory is NULL or empty")
    extension = None
    if format is not None:
        if not isinstance(format, str):
            raise TypeError(f"format must be a str, not {type(format).__name__}")
        extension = format[1:] if format.startswith(".") else format
        formats = _OUTPUT_FORMATS + (("webp",) if _loader.photo_intake().writes_webp else ())
        if extension.lower() not in formats:
            raise ValueError(f"format must be one of {', '.join(formats)}, not {format!r}")
    if name is not None:
        _walk.check_template(name)
        if extension is not None and os.path.splitext(name)[1].lower().lstrip(".") not in (
                {"jpg", "jpeg"} if extension.lower() in ("jpg", "jpeg") else {extension.lower()}):
            raise ValueError(f"format and name name two formats: {format!r}, {name!r}")
    if recursive:
        try:
            os.scandir(source).close()
        except OSError as e:
            folder = os.fsdecode(source)
            raise _error(f"Failed to open input directory: {folder} ({os.strerror(e.errno) if e.errno else e})",
                         e.errno, folder) from None
        inputs = _inputs()
        tree = _walk.tree_pairs(source, target, extension, name, follow_links,
                                lambda entry: _qualifies(entry, inputs), _PATH_BUFFER)
        if isinstance(os.fspath(input_dir), bytes):
            return tree
        return (_walk.as_text(pair) for pair in tree)
    try:
        names = os.listdir(source)
    except OSError as e:
        folder = os.fsdecode(source)
        raise _error(f"Failed to open input directory: {folder} ({os.strerror(e.errno) if e.errno else e})",
                     e.errno, folder) from None
    pairs = []
    template = None if name is None else os.fsencode(name)
    inputs = _inputs()
    for entry in names:
        if not _qualifies(entry, inputs):
            continue
        if template is not None:
            renamed = _walk.expand(template, entry, b"")
        else:
            renamed = entry if extension is None else entry[:entry.rfind(b".") + 1] + os.fsencode(extension)
        if _fits_buffer(source, entry) and _fits_buffer(target, renamed):
            pairs.append((os.path.join(source, entry), os.path.join(target, renamed)))
    if template is not None:
        pairs = list(_walk.refuse_shared(pairs))
    if isinstance(os.fspath(input_dir), bytes):
        return pairs
    return [_walk.as_text(pair) for pair in pairs]
