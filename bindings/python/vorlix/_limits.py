"""The library's bounds and the extensions it writes, as the package checks
them before a call: include/vorlix.h's VORLIX_MAX_STREAM_BYTES, the joined
path buffer of its batch (src/derived.cpp) and its writers (src/output.cpp).
The tests read those files and hold these values to them."""

_STREAM_BOUND = 268435456  # VORLIX_MAX_STREAM_BYTES: what the library reads of a stream
_PATH_BUFFER = 1024  # the library's joined paths, with their NUL
_WRITABLE = (b".png", b".jpg", b".jpeg", b".bmp", b".tga")  # what a batch takes, with the intake's
_OUTPUT_FORMATS = tuple(extension[1:].decode("ascii") for extension in _WRITABLE)
_INTAKE_WRITABLE = (b".webp",)  # written by the photo intake, when it was built with libwebp
_INTAKE_READABLE = (b".heic", b".heif", b".avif")  # read by it (libheif), never written
_WRITABLE_NAMED = ", ".join(e.decode("ascii") for e in _WRITABLE[:-1]) + " or " + _WRITABLE[-1].decode("ascii")


def _writable_named(webp: bool) -> str:
    """The extensions a name may end in, for a message: .webp among them
    where the photo intake writes it."""
    names = [e.decode("ascii") for e in _WRITABLE + (_INTAKE_WRITABLE if webp else ())]
    return ", ".join(names[:-1]) + " or " + names[-1]
