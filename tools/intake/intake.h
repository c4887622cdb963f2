/*
 * The photo intake of the vorlix hosts: one resize call that takes a JPEG's
 * EXIF orientation into account and decodes it with libjpeg-turbo at the
 * smallest scale that still covers the target, then leaves the resample and
 * the encoding to libvorlix. Built into the `vorlix` command and shipped as
 * libvorlix_intake.so.0 beside libvorlix.so.0 in the Python wheel; it is not
 * part of libvorlix and adds nothing to its exports.
 *
 * For a regular file that starts with a JPEG signature, holding 1 (grey) or
 * 3 (YCbCr, RGB) components:
 *   - the orientation its EXIF data names (1 to 8) is applied unless
 *     VORLIX_INTAKE_KEEP_ORIENTATION is given, and every size (fit, percent,
 *     thumbnail, shrink-only) is worked out from the upright picture;
 *   - libjpeg-turbo decodes it at M/8 of its size, M the smallest that keeps
 *     both sides at least 5/2 times the target (8 when that is not smaller),
 *     into a binary PNM in an anonymous memory file, which vorlix_exact()
 *     resizes to the target and encodes as always;
 *   - a file libjpeg-turbo finds truncated or corrupt, warnings included,
 *     fails with its reason and nothing is written; a header claiming more
 *     than VORLIX_MAX_SOURCE_PIXELS is refused before any pixel is decoded.
 * With VORLIX_INTAKE_LIBRARY_DECODE, and for a four-component (CMYK, YCCK)
 * JPEG, the library decodes the original file; an orientation other than 1
 * is then applied to the library's resized pixels before they are encoded.
 * Everything else (other formats, streams, files the intake cannot open) is
 * the library's own call on the original file, byte for byte.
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

/* Operations: the library call of the same name. */
#define VORLIX_INTAKE_EXACT 0     /* a x b */
#define VORLIX_INTAKE_FIT 1       /* inside a x b */
#define VORLIX_INTAKE_PERCENT 2   /* a percent */
#define VORLIX_INTAKE_THUMBNAIL 3 /* inside a x a */

/* Flags, or-ed. */
#define VORLIX_INTAKE_KEEP_ORIENTATION 1 /* ignore the EXIF orientation */
#define VORLIX_INTAKE_LIBRARY_DECODE 2   /* the library decodes the original file */
#define VORLIX_INTAKE_SHRINK_ONLY 4      /* fit, thumbnail, percent: never enlarge */
/* exact and thumbnail: scale to cover a x b (a x a) and cut to exactly that
 * size, keeping the middle or the part attention rates highest (see crop.h);
 * with SHRINK_ONLY a smaller picture keeps its scale and is cut to at most
 * its own sides. Any input the library reads: a JPEG is cut after the
 * scaled decode, anything else after the library's decode at its own size;
 * the window is the upright picture's, cut before the one resample. */
#define VORLIX_INTAKE_CROP_CENTRE 8
#define VORLIX_INTAKE_CROP_ATTENTION 16
/* A JPEG output of a JPEG input keeps the input's EXIF data, its thumbnail
 * (IFD1) dropped, its GPS IFD too unless KEEP_GPS, its orientation 1 when
 * the pixels were turned upright (see metadata.h). Without it, and for
 * other outputs, nothing is kept and every output is as before. */
#define VORLIX_INTAKE_KEEP_METADATA 32
#define VORLIX_INTAKE_KEEP_GPS 64 /* with KEEP_METADATA */

/*
 * Resizes input_path into output_path. Returns 1 when the output was
 * written, with its size in size[0] x size[1] (0x0 when neither the intake
 * nor the library's report could tell it), and 0 on failure with the reason
 * in vorlix_intake_last_error(). With both KEEP_ORIENTATION and
 * LIBRARY_DECODE the output is byte for byte the library's own call's.
 * Never throws.
 */
VORLIX_INTAKE_API int vorlix_intake_resize(const char* input_path, const char* output_path, int op,
                                           int a, int b, int flags, int size[2]);

/* The last failure's message; never NULL, empty after a success. */
VORLIX_INTAKE_API const char* vorlix_intake_last_error(void);

/* The EXIF orientation (1 to 8) of a JPEG regular file, 0 when it has none. */
VORLIX_INTAKE_API int vorlix_intake_orientation(const char* path);

/* "libjpeg-turbo X.Y.Z, libexif": what the intake was built with. */
VORLIX_INTAKE_API const char* vorlix_intake_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_INTAKE_H */
