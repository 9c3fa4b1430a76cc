#ifndef ZORV_SYSTEM_UTILS_H
#define ZORV_SYSTEM_UTILS_H

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* Wall-clock milliseconds since 1970. */
ZORV_API int64_t systemUtilsCurrentTimeMillis(void);

/* Replaces the string in *slot by a copy of source (NULL source: *slot = NULL).
 * The old string is freed after the copy is made, so source may be *slot itself.
 * *slot is NULL when the copy can't be allocated. */
ZORV_API void systemUtilsCopyString(char **slot, const char *source);

ZORV_END_DECLS

#endif
