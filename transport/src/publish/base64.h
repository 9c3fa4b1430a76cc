#ifndef ZORV_PUBLISH_BASE64_H
#define ZORV_PUBLISH_BASE64_H

/* Base64 for the login response. Internal: not exported from the shared library. */

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* Standard Base64 with "=" fill. base64 returns a new NUL-terminated text (length
 * in *outLength when given); unbase64 returns the decoded bytes (with a NUL after
 * them) and their count, or NULL for text that is not Base64. Free with free(). */
char *base64(const void *bytes, uint32_t length, uint32_t *outLength);
uint8_t *unbase64(const char *text, uint32_t length, uint32_t *outLength);

ZORV_END_DECLS

#endif
