/*
 * A resize request of the vorlix hosts, as the photo intake's C interface
 * (tools/intake/intake.h) and the hosts' request rules (rules.h) take it:
 * an operation, its two numbers and or-ed flags. The numbers are named
 * width_or_percent and height in the C interface: exact and fit take the
 * target's or the box's width and height, thumbnail the square's side and
 * percent the percent in width_or_percent (height unused).
 */
#ifndef VORLIX_REQUEST_H
#define VORLIX_REQUEST_H

/* Operations: the library call of the same name. */
#define VORLIX_INTAKE_EXACT 0     /* width x height */
#define VORLIX_INTAKE_FIT 1       /* inside width x height */
#define VORLIX_INTAKE_PERCENT 2   /* width_or_percent percent */
#define VORLIX_INTAKE_THUMBNAIL 3 /* inside a square of width_or_percent */

/* Flags, or-ed. */
#define VORLIX_INTAKE_KEEP_ORIENTATION 1 /* ignore the EXIF orientation */
#define VORLIX_INTAKE_LIBRARY_DECODE 2   /* the library decodes the original file */
#define VORLIX_INTAKE_SHRINK_ONLY 4      /* fit, thumbnail, percent: never enlarge */
/* exact and thumbnail: scale to cover width x height (the square) and cut to exactly that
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
/* Colours as stored: no ICC profile or CICP code points are applied, and a
 * CMYK JPEG is the library's to decode (see tools/intake/colour.h). With
 * KEEP_ORIENTATION and LIBRARY_DECODE every output is the library's own. */
#define VORLIX_INTAKE_NO_COLOUR 128

#endif /* VORLIX_REQUEST_H */
