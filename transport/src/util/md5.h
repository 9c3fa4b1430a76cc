#ifndef ZORV_UTIL_MD5_H
#define ZORV_UTIL_MD5_H

/* MD5 (RFC 1321), used for the login response. Internal: not exported from the
 * shared library. */

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

typedef struct md5_state_s {
    uint32_t count[2]; /* message length in bits, low word first */
    uint32_t abcd[4];  /* chaining words */
    uint8_t buf[64];   /* pending partial block */
} md5_state_t;

void md5_init(md5_state_t *state);
/* Feeds nbytes bytes; nbytes <= 0 does nothing. */
void md5_append(md5_state_t *state, const uint8_t *data, int nbytes);
void md5_finish(md5_state_t *state, uint8_t digest[16]);

ZORV_END_DECLS

#endif
