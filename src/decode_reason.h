/* What stb.c adds to stb_image for the decoder door (decode.cpp). */
#ifndef VORLIX_DECODE_REASON_H
#define VORLIX_DECODE_REASON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Empties stb_image's failure reason on this thread, so that the reason
 * read after a decode is that decode's own (or none). */
void vorlix_forget_decode_reason(void);

#ifdef __cplusplus
}
#endif

#endif
