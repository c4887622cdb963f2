/*
 * Compiles only while vorlix.h stands alone, needing no earlier include.
 */
#include "vorlix.h"

int vorlix_header_check(void) { return VORLIX_FILTER_LANCZOS3 + (vorlix_last_error() != 0); }
