/*
 * The photo intake of the vorlix hosts: one resize call that takes a JPEG's
 * EXIF orientation into account, decodes it with libjpeg-turbo at the
 * smallest scale that still covers the target, resamples it and writes it
 * (a JPEG output with libjpeg-turbo, any other by libvorlix). Built into
 * the `vorlix` command and shipped as libvorlix_intake.so.0 beside
 * libvorlix.so.0 in the Python wheel; it is not part of libvorlix and adds
 * nothing to its exports.
 *
 * For a JPEG (a regular file, or a stream: a pipe, a FIFO, a device, read
 * whole into memory once, at most VORLIX_MAX_STREAM_BYTES, with the
 * library's messages beyond it), holding 1 (grey) or 3 (YCbCr, RGB)
 * components:
 *   - the orientation (1 to 8) IFD0 of its first EXIF segment names, typed
 *     SHORT or LONG, is applied unless VORLIX_INTAKE_KEEP_ORIENTATION is
 *     given (IFD1's, the embedded thumbnail's, is not the picture's), and
 *     every size (fit, percent, thumbnail, shrink-only) is worked out from
 *     the upright picture;
 *   - libjpeg-turbo decodes it as stored at M/8 of its size, M the
 *     smallest that keeps both sides at least twice the target (8 when
 *     that is not smaller), reading a regular file from its descriptor as
 *     far as the decoder needs (bytes after the end marker, a sparse tail
 *     or a phone's video, are never read), into the process's memory;
 *     stb_image_resize2 resamples exactly the part of it the picture covers
 *     (side * M / 8 of libjpeg's rounded-up sides) to the target as stored,
 *     with the filter of vorlix_intake_set_filter(), and that small picture
 *     alone is turned upright;
 *   - a .jpg or .jpeg output is encoded with libjpeg-turbo at the quality
 *     of vorlix_intake_set_quality() (4:2:0 up to 90, none above, as the
 *     library's encoder) and written by the library's writer, with its
 *     messages and errno; a PNG, BMP or TGA output is the library's: the small
 *     picture, a binary PNM in a file without a name (a memory file, else
 *     an unnamed temporary file in TMPDIR) that vorlix_exact() opens
 *     through /proc/self/fd and encodes at that same size; where neither
 *     can be made or named (no /proc, memfd_create refused, RLIMIT_FSIZE
 *     below the picture) the library decodes the original instead, as
 *     below; a cover crop's window is cut from the decode (cut to the
 *     pixels mostly inside the picture, at 5/2 times the cover) and
 *     resampled by the library;
 *   - a file libjpeg-turbo finds truncated or corrupt fails with its reason
 *     and nothing is written: every warning fails but stray bytes between
 *     two markers, which lose nothing; a header claiming more than
 *     VORLIX_MAX_SOURCE_PIXELS, and a file of more than 100 scans, are
 *     refused before any pixel is decoded, in the library's words.
 * Colours (tools/intake/colour.h) are converted to sRGB with Little CMS
 * on the decoded picture, unless VORLIX_INTAKE_NO_COLOUR is given: a JPEG's
 * APP2 ICC profile, relative colorimetric; a four-component (CMYK, YCCK)
 * JPEG is decoded by the intake as CMYK and converted through its profile
 * (or the plain formula without one); an sRGB profile leaves the bytes as
 * they are; a profile that cannot be used keeps the numbers, and
 * vorlix_intake_last_notice() says so.
 * A PNG with an iCCP profile to apply, or an eXIf orientation other than 1
 * (not KEEP_ORIENTATION), is decoded whole by stb_image, the library's own
 * decoder, compiled into the intake: checked against
 * VORLIX_MAX_SOURCE_PIXELS first, a cut file failing as truncated; then,
 * as every picture the intake decodes, resampled by the intake to the
 * target as stored, turned, converted, and encoded by the intake (.jpg
 * without alpha, .webp) or handed to vorlix_exact() at that size as a PNM
 * (with alpha, a TGA). Every other PNG is the library's own call.
 * With VORLIX_INTAKE_LIBRARY_DECODE, and for a four-component (CMYK, YCCK)
 * JPEG with NO_COLOUR, the library decodes the original file (a stream's bytes, handed
 * over as above); an orientation other than 1 is then applied to the
 * library's resized pixels before they are encoded, which come back
 * through a file without a name, or, where none can be named, through a
 * private folder vorlix-intake-* in TMPDIR that lives during the call and
 * that vorlix_intake_remove_scratch() removes from a stop signal's handler.
 * A WebP (libwebp; a scaled decode to the size that keeps both sides at
 * least 5/2 times the target, alpha kept, an animation's first frame), a
 * HEIC or an AVIF (libheif, loaded on first use; the primary image with
 * its irot and imir applied, an EXIF orientation inside ignored, decoded
 * whole), told by its signature, is decoded by the intake upright,
 * resampled by it to the target, converted, and encoded or handed over
 * small as a PNG's is (a cover crop's decode is handed over whole and cut),
 * under the same promises: its size checked on the header, a cut file failing as
 * truncated, nothing written on failure; with LIBRARY_DECODE it is the
 * library's call (which refuses it). Each decoder is there when its
 * library was found at build time (vorlix_intake_version() says).
 * An output path ending in .webp (any case) is encoded by libwebp at the
 * quality of vorlix_intake_set_quality(), alpha kept, and written by the
 * library's writer, with its promises; its failure is "Failed to write
 * WebP output: PATH". Where the intake made the small picture (a JPEG, a
 * PNG it decodes, a WebP, HEIC or AVIF) that picture is encoded; where the
 * library decodes, it resizes into a TGA in the scratch folder first.
 * Everything else (other formats, files the intake cannot open) is the
 * library's own call on the original file (or a stream's bytes), byte for
 * byte; the library's messages name the input as the caller gave it.
 *
 * Like the library, the intake keeps its last error in one process-wide
 * buffer: hosts serialise the calls as they do the library's.
 */
#ifndef VORLIX_INTAKE_H
#define VORLIX_INTAKE_H

#if defined(__GNUC__)
#define VORLIX_INTAKE_API __attribute__((visibility("default")))
#else
#define VORLIX_INTAKE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The operations (VORLIX_INTAKE_EXACT ...) and flags (VORLIX_INTAKE_...),
 * the same for every host: tools/rules/request.h. */
#include "request.h"

/*
 * Resizes input_path into output_path. Returns 1 when the output was
 * written, with its size in size[0] x size[1] (0x0 when neither the intake
 * nor the library's report could tell it), and 0 on failure with the reason
 * in vorlix_intake_last_error(). With both KEEP_ORIENTATION and
 * LIBRARY_DECODE the output is byte for byte the library's own call's.
 * Never throws.
 */
VORLIX_INTAKE_API int vorlix_intake_resize(const char* input_path, const char* output_path, int op,
                                           int width_or_percent, int height, int flags,
                                           int size[2]);

/* The last failure's message; never NULL, empty after a success. */
VORLIX_INTAKE_API const char* vorlix_intake_last_error(void);

/* After a successful vorlix_intake_resize(), what it could not apply and
 * wrote as stored instead (a colour profile it cannot read or that names
 * another colour space than the picture's), for the host to say once as a
 * warning; "" (never NULL) when there was nothing, and after a failure. */
VORLIX_INTAKE_API const char* vorlix_intake_last_notice(void);

/* The EXIF orientation (1 to 8) of a JPEG or a PNG's eXIf chunk, 0 when it has none. A stream is
 * read (and so consumed). */
VORLIX_INTAKE_API int vorlix_intake_orientation(const char* path);

/*
 * The information report of path: the library's vorlix_info() report (its
 * fields, in its order) with ,"orientation":N added before the closing
 * brace when the JPEG (or a PNG's eXIf chunk) names one (1 to 8), then
 * ,"colour":"DESCRIPTION" for a JPEG, PNG, WebP, HEIC or AVIF with a
 * colour profile (its description, JSON-escaped), or "CICP P/T" for a
 * HEIF's nclx code points alone (built without Little CMS, none). Where the library cannot report
 * a JPEG whose header the intake reads (arithmetic coding, say), the
 * intake's own: {"width":W,"height":H,"format":"jpeg","file_size":N}, then
 * the orientation as above; for a WebP, HEIC or AVIF the intake decodes,
 * the same fields with "webp", "heic" or "avif" and the upright size. A
 * stream is read once, whole, and reported from those bytes. On failure
 * "" (never NULL), with the library's message (naming path) in
 * vorlix_intake_last_error() and its errno kept. The text stays valid
 * until the next call of this function.
 */
VORLIX_INTAKE_API const char* vorlix_intake_info(const char* path);

/*
 * The peak memory in bytes, beyond the process's own, of
 * vorlix_intake_resize(path, <any output>, op, width_or_percent, height, flags) on the path
 * the intake will take for that file (its own scaled decode, or the
 * library's decode of the original), worked out from the JPEG's header
 * alone: the decoded picture and its hand-off, libjpeg's whole-image
 * coefficients for progressive and multi-scan files, the library's planes
 * and coefficients for CMYK and for --library-decode, the turned copy, the
 * output (for KEEP_METADATA a JPEG output: the hosts refuse any other);
 * for a WebP, HEIC or AVIF the file read whole, the decoder's
 * buffers (the whole picture for HEVC and AV1) and the hand-off. -1 when
 * it cannot tell: not a JPEG, WebP, HEIC or AVIF regular file (a stream is
 * never opened: that would use it up), an unreadable header, arguments the
 * library refuses. Reads only the headers. Never throws.
 */
VORLIX_INTAKE_API long long vorlix_intake_peak_bytes(const char* path, int op, int width_or_percent,
                                                     int height, int flags);

/* Hosts, for vorlix_intake_estimate(): whose process the call runs in. */
#define VORLIX_INTAKE_HOST_COMMAND 0 /* a worker of the vorlix command */
#define VORLIX_INTAKE_HOST_PYTHON 1  /* a pool worker of the Python package */

/*
 * The estimated peak resident memory in bytes of a process of `host`
 * making this call, the process's own start included: for a JPEG, its own
 * start plus vorlix_intake_peak_bytes(); for any other regular file the
 * library reports, its own start plus the hosts' one table (tools/budget.h)
 * applied to the report and the target's size. -1 when it cannot tell (a
 * stream, which is never opened; a file the library cannot report;
 * arguments it refuses): the host then counts a process alone. Never
 * throws.
 */
VORLIX_INTAKE_API long long vorlix_intake_estimate(const char* path, int op, int width_or_percent,
                                                   int height, int flags, int host);

/*
 * The room the hosts' pools share by default: what this process's cgroup
 * and each one above it still allow (the limit less the working set) or
 * the system's MemAvailable, whichever is smaller, less an eighth; -1 when
 * neither can be read. Never throws.
 */
VORLIX_INTAKE_API long long vorlix_intake_room(void);

/*
 * Removes the private folder a call in progress may hold in TMPDIR (where
 * no file without a name can be opened by path, for a cover crop's decode
 * by the library, and for an output whose metadata is kept that the
 * library encodes). Async-signal-safe:
 * for the hosts' handlers of the signals that stop them.
 */
VORLIX_INTAKE_API void vorlix_intake_remove_scratch(void);

/*
 * The size op (with its two numbers and flags: SHRINK_ONLY counts, the others do not)
 * gives a source of source_width x source_height, as the library's own call works it
 * out: 1 with it in size[0] x size[1], 0 (size 0x0) when the library would
 * refuse the arguments or the target before decoding, for output_path's
 * format (a PNG output holds fewer pixels; NULL: the limits of every
 * output). The sides are those given: pass the upright picture's to size
 * a turned one. No file is read and no error is kept. Never throws.
 */
VORLIX_INTAKE_API int vorlix_intake_target_size(const char* output_path, int op,
                                                int width_or_percent, int height, int flags,
                                                long long source_width, long long source_height,
                                                int size[2]);

/*
 * The quality (1 to 100: values above 100 become 100, 0 or less become 1)
 * and the resampling filter (a VORLIX_FILTER_ code; any other value
 * selects VORLIX_FILTER_CATMULLROM) of the pictures the intake resamples
 * and encodes itself (.jpg, .jpeg; .webp, lossy), with the library's
 * defaults (85, Catmull-Rom) until set. The library has no getter for its
 * own: hosts call these wherever they call vorlix_set_quality() and
 * vorlix_set_filter(), with the same values (and the defaults again where
 * they call vorlix_init()). Never fail.
 */
VORLIX_INTAKE_API void vorlix_intake_set_quality(int quality);
VORLIX_INTAKE_API void vorlix_intake_set_filter(int filter);

/* "libjpeg-turbo X.Y.Z, libexif X.Y.Z", then ", Little CMS X.Y" or ", no
 * colour management (built without Little CMS)", then ", libwebp X.Y.Z
 * (WebP in and out)" or ", no libwebp (no WebP)", then ", libheif X.Y.Z
 * (HEIC, AVIF in)" (", libheif not loadable (HEIC, AVIF in)" where it
 * cannot load, ", libheif X.Y.Z (loaded on first HEIF) (HEIC, AVIF in)"
 * until it is first needed) or ", no libheif (no HEIC, AVIF)": what the
 * intake was built with. */
VORLIX_INTAKE_API const char* vorlix_intake_version(void);

/* 1 when HEIC and AVIF are read here: built with libheif, and libheif
 * loads (it is loaded by this call, as by the first HEIF; until then
 * neither it nor its codecs are mapped, and vorlix_intake_version() names
 * it as "libheif X.Y.Z (loaded on first HEIF)", the version built
 * against); else 0. After it the version names libheif as loaded. */
VORLIX_INTAKE_API int vorlix_intake_reads_heif(void);

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_INTAKE_H */
