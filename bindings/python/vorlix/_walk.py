"""The walk of a folder tree for batch_pairs(recursive=True), output name
templates, and the up-to-date test of update=True: the command's rules
(tools/walk.cpp, tools/names.cpp), in Python.

The walk holds one folder's list of file names at a time, and an open
directory stream for each folder between the top and the one being read;
pairs are yielded as each folder is read, so fit_iter() starts on the first
ones while the rest of the tree is still unread."""

import os
import stat
from typing import Callable, Dict, Iterator, List, Optional, Set, Tuple

_WRITABLE = (".png", ".jpg", ".jpeg", ".bmp", ".tga")


class RefusedPath(str):
    """An output that batch_pairs() names but that must not be written:
    `reason` says why (it shares its name with another pair's, or a path
    is longer than the library's batch limit). fit_all() and fit_iter()
    report it as a failure with that reason and write nothing."""
    reason: str

    def __new__(cls, value: str, reason: str) -> "RefusedPath":
        made = super().__new__(cls, value)
        made.reason = reason
        return made


class RefusedBytesPath(bytes):
    """RefusedPath for pairs given as bytes."""
    reason: str

    def __new__(cls, value: bytes, reason: str) -> "RefusedBytesPath":
        made = super().__new__(cls, value)
        made.reason = reason
        return made


def refusal(output: object) -> Optional[str]:
    """The reason an output from batch_pairs() must not be written, or None."""
    if isinstance(output, (RefusedPath, RefusedBytesPath)):
        return output.reason
    return None


def check_template(template: str) -> None:
    """Raises ValueError when `template` is no output name template: %s, %d
    and %% only, no absolute path, no empty, . or .. part, and a literal
    extension that chooses the format at its end."""
    if not isinstance(template, str):
        raise TypeError(f"name must be a str, not {type(template).__name__}")
    if not template:
        raise ValueError("name must not be empty")
    at = 0
    while at < len(template):
        if template[at] == "%":
            directive = template[at + 1:at + 2]
            if directive not in ("s", "d", "%"):
                raise ValueError("name takes %s (the input's name without its extension), %d (its folder) "
                                 f"and %%, not {('%' + directive)!r}")
            at += 1
        at += 1
    if template.startswith("/"):
        raise ValueError("name must be a path inside the output folder, not start with /")
    if any(part in ("", ".", "..") for part in template.split("/")):
        raise ValueError(f"name must not have an empty, . or .. part: {template!r}")
    from . import _loader  # not at the top: the loader is not needed to walk a tree
    from ._limits import _writable_named

    webp = _loader.photo_intake().writes_webp
    writable = _WRITABLE + ((".webp",) if webp else ())
    dot = template.rfind(".")
    if dot < 0 or template.rfind("%") > dot or template[dot:].lower() not in writable:
        raise ValueError(f"name must end in {_writable_named(webp)}, which chooses the format: {template!r}")


def spans_folders(template: str) -> bool:
    """Whether the template can send the outputs of two folders to one place:
    it has a "/" or a %d (it then names a path under the output folder;
    without either it names a file in the input folder's copy)."""
    return "/" in template or "%d" in template.replace("%%", "")


def expand(template: bytes, name: bytes, rel: bytes) -> bytes:
    """The output path under the output folder for file `name` of folder
    `rel` ("" at the top, where a "%d/" is dropped whole)."""
    dot = name.rfind(b".")
    stem = name if dot < 0 else name[:dot]
    out = bytearray()
    at = 0
    while at < len(template):
        char = template[at:at + 1]
        if char != b"%" or at + 1 >= len(template):
            out += char
            at += 1
            continue
        directive = template[at + 1:at + 2]
        at += 2
        if directive == b"s":
            out += stem
        elif directive == b"d":
            out += rel
            if not rel and template[at:at + 1] == b"/":
                at += 1
        else:
            out += directive
    if not spans_folders(os.fsdecode(template)) and rel:
        return rel + b"/" + bytes(out)
    return bytes(out)


def up_to_date(source: bytes, destination: bytes) -> bool:
    """Whether `destination` is a regular file modified after `source`, by
    their times alone; equal times are not after (a file system that keeps
    whole or even seconds cannot tell an edit made in the same second)."""
    try:
        out = os.stat(destination)
        if not stat.S_ISREG(out.st_mode):
            return False
        return out.st_mtime_ns > os.stat(source).st_mtime_ns
    except OSError:
        return False


# The folder's path, its place under the root, its file names, and the
# system's reason when it could not be read ("" when it was).
Folder = Tuple[bytes, bytes, List[bytes], str]


def folders(root: bytes, qualifies: Callable[[bytes], bool], follow_links: bool,
            output: Optional[bytes] = None) -> Iterator[Folder]:
    """The root, then each subfolder depth first, with the sorted names of
    the files `qualifies` admits. Folders whose name begins with "." are
    left out, as are symbolic links to folders unless `follow_links`, and
    the folder `output` (when it is not the root) with all under them,
    however late it is made; a folder
    reached twice (a loop, a bind mount) is read once. A folder that
    cannot be read comes with its reason and no files."""
    seen: Set[Tuple[int, int]] = set()
    skip: List[Tuple[int, int]] = []

    def enter(path: bytes) -> Optional[List[bytes]]:
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return None
        key = (st.st_dev, st.st_ino)
        if output is not None and not skip and path != root:
            try:
                made = os.stat(output)
                skip.append((made.st_dev, made.st_ino))
            except OSError:
                pass
        if key in skip or key in seen:
            return None
        seen.add(key)
        files = []
        with os.scandir(path) as entries:
            for entry in entries:
                if not qualifies(entry.name):
                    continue
                try:
                    if entry.is_dir():  # a folder, or a link to one, with a file's name
                        continue
                except OSError:
                    pass
                files.append(entry.name)
        return sorted(files)

    try:
        files = enter(root)
        if files is None:
            return
        stack = [(os.scandir(root), root, b"")]
    except OSError as e:
        yield root, b"", [], os.strerror(e.errno) if e.errno else str(e)
        return
    yield root, b"", files, ""
    try:
        while stack:
            entries, path, rel = stack[-1]
            entry = next(entries, None)
            if entry is None:
                entries.close()
                stack.pop()
                continue
            if entry.name.startswith(b"."):
                continue
            try:
                if not entry.is_dir(follow_symlinks=follow_links):
                    continue
            except OSError:
                continue
            child = os.path.join(path, entry.name)
            child_rel = entry.name if not rel else rel + b"/" + entry.name
            try:
                found = enter(child)  # None when seen, skipped, or gone since it was listed
                if found is None:
                    continue
                stack.append((os.scandir(child), child, child_rel))
            except OSError as e:
                yield child, child_rel, [], os.strerror(e.errno) if e.errno else str(e)
                continue
            yield child, child_rel, found, ""
    finally:
        for entries, _, _ in stack:
            entries.close()


Pair = Tuple[bytes, bytes]


def tree_pairs(source: bytes, target: bytes, extension: Optional[str], template: Optional[str],
               follow_links: bool, qualifies: Callable[[bytes], bool], limit: int) -> Iterator[Pair]:
    """The pairs of a recursive batch, folder by folder. Outputs shared by
    two inputs are RefusedBytesPath naming the other input, as are those
    whose joined path is `limit` bytes or more; with a template that spans
    folders, the whole tree is read once first (keeping a hash a file) and
    the files that share an output come after the others, once every file
    of each group is known."""
    encoded = None if template is None else os.fsencode(template)

    def output(name: bytes, rel: bytes) -> bytes:
        if encoded is not None:
            return expand(encoded, name, rel)
        renamed = name if extension is None else name[:name.rfind(b".") + 1] + os.fsencode(extension)
        return renamed if not rel else rel + b"/" + renamed

    try:
        st_in, st_out = os.stat(source), os.stat(target)
        same = (st_in.st_dev, st_in.st_ino) == (st_out.st_dev, st_out.st_ino)
    except OSError:
        same = False  # no output folder yet: it is looked for at each folder
    skip = None if same else target
    spans = template is not None and spans_folders(template)
    shared: Set[int] = set()
    if spans:
        counted: Set[int] = set()
        for _, rel, names, _ in folders(source, qualifies, follow_links, skip):
            for name in names:
                key = hash(output(name, rel))
                (shared if key in counted else counted).add(key)
        del counted
    waiting: List[Pair] = []
    for path, rel, names, error in folders(source, qualifies, follow_links, skip):
        if error:
            yield path, RefusedBytesPath(os.path.join(target, rel), f"{os.fsdecode(path)}: cannot read the folder: {error}")
            continue
        pairs = [(os.path.join(path, name), os.path.join(target, output(name, rel))) for name in names]
        refused = [refuse_long(pair, limit) for pair in pairs]
        if spans:
            for pair in refused:
                if not isinstance(pair[1], RefusedBytesPath) and hash(pair[1][len(target) + 1:]) in shared:
                    waiting.append(pair)
                else:
                    yield pair
        else:
            yield from refuse_shared(refused)
    waiting.sort(key=lambda pair: pair[1])
    yield from refuse_shared(waiting)


def refuse_long(pair: Pair, limit: int) -> Pair:
    if len(pair[0]) < limit and len(pair[1]) < limit:
        return pair
    reason = (f"{os.fsdecode(pair[0])}: Skipped: the joined input or output path exceeds {limit - 1} bytes")
    return pair[0], RefusedBytesPath(pair[1], reason)


def refuse_shared(pairs: List[Pair]) -> Iterator[Pair]:
    """The pairs, with the outputs two or more of them share refused, each
    naming another, as the command refuses them."""
    groups: Dict[bytes, List[int]] = {}
    for index, (_, out) in enumerate(pairs):
        if not isinstance(out, RefusedBytesPath):
            groups.setdefault(out, []).append(index)
    result = list(pairs)

    def both(self_in: bytes, other_in: bytes, out: bytes) -> RefusedBytesPath:
        return RefusedBytesPath(out, f"{os.fsdecode(self_in)}: not written: it and {os.fsdecode(other_in)} "
                                     f"would both be written as {os.fsdecode(out)}")

    for out, members in groups.items():
        if len(members) < 2:
            continue
        first = pairs[members[0]][0]
        result[members[0]] = first, both(first, pairs[members[-1]][0], out)
        for index in members[1:]:
            result[index] = pairs[index][0], both(pairs[index][0], first, out)
    yield from result


def as_text(pair: Pair) -> Tuple[str, str]:
    """A pair of bytes as str, keeping a refusal."""
    source, out = os.fsdecode(pair[0]), os.fsdecode(pair[1])
    if isinstance(pair[1], RefusedBytesPath):
        return source, RefusedPath(out, pair[1].reason)
    return source, out

