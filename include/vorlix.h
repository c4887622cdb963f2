/*
 * vorlix - resize image files on disk.
 *
 * Every resizing call reads one image file, resamples it at 8 bits per
 * channel with the channel count the decoder reports (1 grey, 2 grey+alpha,
 * 3 RGB, 4 RGBA) and writes the result in the format named by the output
 * path's extension:
 *
 *   ".png" (or no "." at all)  PNG        ".bmp"  BMP
 *   ".jpg", ".jpeg"            JPEG       ".tga"  TGA
 *   anything else              PNG (with its own failure message)
 *
 * The extension is the text from the last "." anywhere in the path, compared
 * case-insensitively. Inputs may be JPEG, PNG, BMP, PSD, TGA, GIF (first
 * frame), Radiance HDR, Softimage PIC or PNM.
 *
 * Error protocol
 *   Resizing calls return 1 on success and 0 on failure; vorlix_batch()
 *   returns a count or -1; vorlix_info() returns an empty text on failure.
 *   The reason of the last failure is read with vorlix_last_error().
 *   Every operation that can fail (exact, fit, percent, thumbnail, batch,
 *   info) empties the last error before it looks at its arguments, and so
 *   do vorlix_init() and vorlix_cleanup(); the setters leave it alone.
 *
 * errno beside the message
 *   When an operation returns with a message in vorlix_last_error() (every
 *   failure, and a batch whose last entry failed), errno holds the system's
 *   error number of the system call that made it fail: ENOENT, ENOTDIR,
 *   EACCES, EPERM, EISDIR (a directory given as input or as output),
 *   ENAMETOOLONG, EMFILE, ENFILE, ENOSPC (no space or no inode), EDQUOT,
 *   EFBIG (a file-size limit), EROFS, EIO, ENOMEM (out of memory anywhere,
 *   the decoder's, resampler's and encoders' own allocations included)...
 *   It is 0 when the failure is not the system's: the file's content (a
 *   decoding failure such as "unknown image type" or "file is truncated"),
 *   a size limit, an invalid argument, a skipped batch entry, a stream
 *   beyond its bound. The number is taken at the failure itself and errno
 *   is set as the call returns, so the clean-up after a failure (closing,
 *   removing a temporary file) never changes it. Together: the message says
 *   what failed and on which path, in words that do not change;
 *   strerror(errno) says why, when the system said. After a successful call
 *   errno is unspecified (the library's own system calls may have set it):
 *   read it only after a failure, on the calling thread, before anything
 *   else can change it. vorlix_init(), vorlix_cleanup(), the setters and
 *   vorlix_last_error() leave errno alone.
 *
 * Writing
 *   Nothing is written until the encoder's first bytes arrive. An output
 *   that replaces an existing regular file, and a new one, is written into
 *   an unnamed file (O_TMPFILE) in the target's directory, which is linked
 *   under a hidden name ".NAME.xxxxxx.tmp" (NAME cut so that the name fits
 *   the directory's name limit) only once every byte is written, and then
 *   renamed over the target: a failed write (full disk, size limit, out of
 *   memory) leaves the existing file as it was, and a killed process leaves
 *   nothing behind. Where the file system has no O_TMPFILE, the temporary
 *   file of that name is created at the first bytes and removed on failure;
 *   a process killed while writing it can leave it behind. A temporary file
 *   of another process is never removed. The replacement gets the old
 *   file's owner, group (in a setgid directory too), permission bits, POSIX
 *   ACL and other extended attributes (security labels excepted), checked on
 *   the new file. Every write (retried after EINTR and short counts), the
 *   close, the link and the rename are checked.
 *   Written in place instead (the same file keeps the new bytes): symbolic
 *   links (written through), devices and FIFOs, files with more than one
 *   hard link, files whose owner, group, bits, ACL or attributes the new
 *   file cannot take, and targets in a directory that refuses a new entry
 *   (EACCES, EPERM). The whole encoded image is then held in memory before
 *   the target is opened; a regular file is first given room for all of it
 *   (fallocate, or where the file system lacks it, the new image's bytes
 *   beyond the old end), so that a full disk, a quota or a file-size limit
 *   fails the call with the old bytes and length intact; only then is it
 *   overwritten and cut to the new length. A failure after that point is a
 *   write error of the storage itself (EIO, say), and may leave the file
 *   partly rewritten; so may a process killed during the overwrite. Any
 *   other failure to make the temporary file (ENOSPC, EDQUOT, EROFS...)
 *   fails the call with the format's write message and leaves the target
 *   untouched.
 *   Every descriptor the library opens is close-on-exec. Under a file-size
 *   limit (RLIMIT_FSIZE) the kernel sends SIGXFSZ, which ends the process
 *   unless it is ignored: hosts should call signal(SIGXFSZ, SIG_IGN), after
 *   which such a write fails with its message and leaves no temporary file.
 *   The data is not synced to disk.
 *
 * Size limits
 *   A target is refused before the input is decoded when a side exceeds
 *   VORLIX_MAX_SIDE pixels, width x height exceeds VORLIX_MAX_PIXELS, or,
 *   for a PNG output, VORLIX_MAX_PNG_PIXELS, with the message "Target
 *   dimensions too large: WxH (limit 65535 per side, 500000000 pixels in
 *   all, 350000000 for PNG)". JPEG and TGA store each side in 16 bits, and
 *   the PNG encoder sizes its buffers in int; larger targets would produce
 *   corrupt files or crash inside the encoder or resampler.
 *   An input whose header claims more than VORLIX_MAX_SOURCE_PIXELS pixels
 *   (16384 x 16384; a 200-megapixel camera photo is 16320 x 12240) is
 *   refused before it is decoded, with the decoder-failure message of the
 *   call ("Failed to load image '%s': image claims WxH pixels, more than the
 *   268435456 this library decodes"). That bounds what a file of a few
 *   bytes can make the decoder allocate: about 1 GiB for the largest
 *   accepted RGBA image, and up to about 2.5 GiB for a GIF, whose decoder
 *   keeps three frame-sized buffers.
 *   The compressed data a file may hold is bounded by the picture its
 *   header describes, and what is beyond the bound is refused before it is
 *   read or allocated: a PNG's IDAT chunks beyond four times the filtered
 *   rows of its size and bit depth, plus 1 MiB ("PNG compressed data larger
 *   than a WxH image can need (corrupt?)"); a JPEG's bytes between its
 *   markers beyond 8 per pixel and component of its frame, plus 1 MiB
 *   ("JPEG scan data larger than a WxH image can need (corrupt?)"), or
 *   beyond 1 MiB before its frame header ("JPEG holds more than a megabyte
 *   before its frame header (corrupt?)"); a JPEG of more than 100 scans; a
 *   GIF whose first frame's codes would cost far more work than its pixels.
 *   So a file of a few kilobytes on disk and any apparent size (a sparse
 *   file) costs no more time or memory than the picture it claims. No real
 *   file comes near these bounds (scripts/data-bound-sweep.py).
 *
 * Streams, special files and truncated files
 *   Every call opens its input once: vorlix_fit(), vorlix_percent(),
 *   vorlix_thumbnail() and each file of vorlix_batch() take the size and
 *   the pixels from the same open file, so a file renamed over the input
 *   during the call gives the old or the new picture, whole and in its own
 *   shape; vorlix_info() reports one file's size, format and length.
 *   An input that is not a regular file (a pipe, a FIFO, a device) is opened
 *   without waiting for a writer (a FIFO nobody writes to reads as empty),
 *   read to its end into memory once per call, at most
 *   VORLIX_MAX_STREAM_BYTES (256 MiB) inclusive ("input stream larger than
 *   268435456 bytes" beyond), and every operation, vorlix_info() included,
 *   takes all it needs from that one read. Reads interrupted by a signal
 *   are retried and short reads continued; a failed read fails the call
 *   with its reason.
 *   A file that ends before its pixel data fails with the call's load
 *   message and the reason "file is truncated"; so does a JPEG without its
 *   end-of-image marker, and a TGA file shorter than its header says its
 *   pixels must take is refused so before it is decoded. Bytes after the
 *   end of an image are ignored.
 *
 * Threads
 *   The settings, the last-error text and the information report are
 *   process-wide and unlocked. A host that calls vorlix from several threads
 *   must serialise every call (one mutex around each call, and around the
 *   reading of a returned text) or the calls overwrite one another's state.
 *
 * Texts returned by the library belong to the library: never free them.
 */
#ifndef VORLIX_H
#define VORLIX_H

/* The library's version; the build, the command and the Python package read
 * it from here. The SONAME follows the major number. */
#define VORLIX_VERSION_MAJOR 0
#define VORLIX_VERSION_MINOR 1
#define VORLIX_VERSION_PATCH 0
#define VORLIX_VERSION_STRING "0.1.0"

#if defined(__GNUC__)
#define VORLIX_API __attribute__((visibility("default")))
#else
#define VORLIX_API
#endif

/* Nothing leaves the library as an exception; C++ hosts may rely on it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORLIX_NOEXCEPT noexcept
#else
#define VORLIX_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Resampling filter codes for vorlix_set_filter(). The values are fixed. */
#define VORLIX_FILTER_POINT 0      /* nearest source pixel */
#define VORLIX_FILTER_TRIANGLE 1   /* bilinear */
#define VORLIX_FILTER_CATMULLROM 2 /* Catmull-Rom cubic; the default */
#define VORLIX_FILTER_LANCZOS3 3   /* Lanczos, three lobes */

/* Largest target accepted by the resizing calls (see "Size limits"). */
#define VORLIX_MAX_SIDE 65535
#define VORLIX_MAX_PIXELS 500000000LL
#define VORLIX_MAX_PNG_PIXELS 350000000LL
/* Largest input decoded, by the pixel count its header claims. */
#define VORLIX_MAX_SOURCE_PIXELS 268435456LL
/* Largest stream (pipe, FIFO, device) read into memory, inclusive. */
#define VORLIX_MAX_STREAM_BYTES 268435456LL

/*
 * Resets the settings to their defaults (JPEG quality 85, Catmull-Rom) and
 * empties the last error. Optional: the values at load are the same.
 * Allocates nothing; may be called any number of times. Returns 1.
 */
VORLIX_API int vorlix_init(void) VORLIX_NOEXCEPT;

/* The same resets as vorlix_init(); there is nothing to release. */
VORLIX_API void vorlix_cleanup(void) VORLIX_NOEXCEPT;

/*
 * Sets the JPEG quality used for ".jpg" and ".jpeg" outputs. Values above
 * 100 become 100, values of 0 or less become 1. Never fails; leaves the
 * last error untouched. Read when a JPEG is encoded, not earlier.
 */
VORLIX_API void vorlix_set_quality(int quality) VORLIX_NOEXCEPT;

/*
 * Sets the resampling filter to one of the VORLIX_FILTER_ codes; any other
 * value (negative ones included) selects VORLIX_FILTER_CATMULLROM. Never
 * fails; leaves the last error untouched.
 */
VORLIX_API void vorlix_set_filter(int filter) VORLIX_NOEXCEPT;

/*
 * The message of the last failure: never NULL, the same address on every
 * call, empty when nothing has failed since the text was last emptied.
 * Valid until the next call that empties it (any operation, init, cleanup).
 * Messages longer than 1023 bytes are cut.
 */
VORLIX_API const char* vorlix_last_error(void) VORLIX_NOEXCEPT;

/*
 * Resizes input_path to exactly width x height pixels (the aspect ratio is
 * not kept) and writes output_path. The input may be the output: it is
 * decoded completely before anything is written.
 * Returns 1 when the output file was written, 0 on failure (empty path,
 * width or height below 1, a target beyond the size limits, an input the
 * decoder cannot read, out of memory, or a failed write). On failure errno
 * holds the system's reason, or 0 (see "errno beside the message"): for
 * "Failed to load image 'IN': can't fopen" the open's error (ENOENT,
 * EACCES, EMFILE...), for "Failed to write ... OUT" the failed write's,
 * link's, rename's or open's (ENOSPC, EFBIG, EROFS, EISDIR, ENOENT for a
 * missing folder...), ENOMEM for the out-of-memory messages, 0 for the
 * argument and size checks and for a file the decoder refuses.
 */
VORLIX_API int vorlix_exact(const char* input_path, const char* output_path, int width,
                            int height) VORLIX_NOEXCEPT;

/*
 * Resizes input_path to the largest size that fits inside max_width x
 * max_height while keeping its aspect ratio; smaller images are enlarged.
 * Each side is rounded to the nearest pixel (halves away from zero) and is
 * at least 1. Returns 1 on success, 0 on failure (empty path, a bound of 0
 * or less, an unreadable input, or any failure of vorlix_exact()), with
 * errno as vorlix_exact() sets it ("Failed to inspect or load image" is the
 * load message here).
 */
VORLIX_API int vorlix_fit(const char* input_path, const char* output_path, int max_width,
                          int max_height) VORLIX_NOEXCEPT;

/*
 * Scales input_path by percent (100 keeps the size, above 100 enlarges).
 * Each side is w x percent / 100 rounded half away from zero, at least 1.
 * Returns 1 on success, 0 on failure (empty path, percent of 0 or less, an
 * unreadable input, a computed side beyond the int range, or any failure of
 * vorlix_exact()), with errno as vorlix_fit() sets it.
 */
VORLIX_API int vorlix_percent(const char* input_path, const char* output_path,
                              int percent) VORLIX_NOEXCEPT;

/*
 * vorlix_fit() into a size x size square. A size of 0 or less fails before
 * the paths are looked at. Returns 1 on success, 0 on failure, with errno as
 * vorlix_fit() sets it.
 */
VORLIX_API int vorlix_thumbnail(const char* input_path, const char* output_path,
                                int size) VORLIX_NOEXCEPT;

/*
 * Fits every image file of input_dir into max_width x max_height with
 * vorlix_fit() and writes the results under the same names into output_dir,
 * which is created (mode 0755, one level) if missing. Flat: subdirectories
 * are not entered. An entry qualifies when its name does not begin with "."
 * and ends (case-insensitively) in ".png", ".jpg", ".jpeg", ".bmp" or ".tga";
 * each output is encoded in the format its name says. The names are read
 * before the first file is written, so with output_dir equal to input_dir
 * each file is resized exactly once. An entry whose joined input or output
 * path would exceed 1023 bytes is not resized (a cut path would name another
 * file) and not counted; its message is "Skipped 'NAME': the joined input or
 * output path exceeds 1023 bytes". An entry whose output exists and is
 * neither a regular file nor a directory (a FIFO, a device, or a link to
 * one: writing could block forever) is not resized and not counted either;
 * its message is "Skipped 'NAME': the output exists and is not a regular
 * file".
 * Returns the number of files written (0 or more), or -1 when the call
 * cannot start (empty directory name, a bound of 0 or less, an input
 * directory that cannot be opened). Afterwards the last error holds the
 * outcome of the last processed entry only: its message, or empty.
 * errno: after -1, the error of opening the input directory (ENOENT,
 * EACCES, ENOTDIR, EMFILE...) or 0 for the arguments; after a count with a
 * message, that last entry's, as vorlix_fit() sets it (0 for a skipped
 * entry). An output directory that cannot be made shows as each entry's
 * failed write (ENOENT for a missing parent, EACCES...).
 */
VORLIX_API int vorlix_batch(const char* input_dir, const char* output_dir, int max_width,
                            int max_height) VORLIX_NOEXCEPT;

/*
 * Reports an image file as one line of JSON:
 *   {"width":W,"height":H,"format":"NAME","file_size":BYTES}
 * NAME is "png", "jpeg", "bmp", "gif" or "webp" by the file's signature,
 * otherwise "png", "jpeg", "bmp", "tga", "gif" or "webp" by its extension,
 * otherwise "unknown".
 * Returns the report, valid until the next vorlix_info() call; on failure
 * an empty text (never NULL) with the reason in vorlix_last_error() and
 * errno: "Failed to stat file: IN" with stat's error (ENOENT, ENAMETOOLONG,
 * EACCES...), "Failed to open file 'IN': REASON" with the open's (the same
 * as REASON), "Failed to read image info for 'IN': ..." with the read's,
 * EISDIR for a directory, or 0 when the decoder refused the content.
 */
VORLIX_API const char* vorlix_info(const char* input_path) VORLIX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_H */
