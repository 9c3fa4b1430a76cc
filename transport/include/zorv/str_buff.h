#ifndef ZORV_STR_BUFF_H
#define ZORV_STR_BUFF_H

/*
 * StrBuff: a growable NUL-terminated string. buffer[length] is always 0.
 * Numbers are formatted the same whatever the process's locale.
 */

#include <stdint.h>

#include <zorv/zorv_export.h>
#include <zorv/zorv_log.h> /* ZORV_PRINTF_FORMAT */

ZORV_BEGIN_DECLS

typedef struct StrBuff {
    char *buffer;     /* owned */
    int32_t capacity; /* usable bytes */
    int32_t length;   /* characters in use, without the terminator */
} StrBuff;

/* capacity = max(strlen(initial) + 1, 256); NULL when memory can't be had. */
ZORV_API ZORV_NODISCARD StrBuff *strBuffNew(const char *initial);
ZORV_API void strBuffFree(StrBuff *sb);
/* Frees the record and returns the text, which the caller now owns and frees. */
ZORV_API ZORV_NODISCARD char *strBuffFlush(StrBuff *sb);
ZORV_API int32_t strBuffSize(const StrBuff *sb);
/* Grows when capacity <= need. Returns the buffer, or NULL (content untouched)
 * when it can't grow. */
ZORV_API ZORV_NODISCARD char *strBuffAlloc(StrBuff *sb, int need);
/* Appends; return the buffer, or NULL (content untouched) when memory can't be had. */
ZORV_API ZORV_NODISCARD char *strBuffAppend(StrBuff *sb, const char *text);
ZORV_API ZORV_NODISCARD char *strBuffAppendLength(StrBuff *sb, const char *text, uint32_t n);
/* Replaces the content with the formatted text; NULL (content empty) on failure. */
ZORV_API ZORV_NODISCARD char *strBuffFormat(StrBuff *sb, const char *format, ...) ZORV_PRINTF_FORMAT(2, 3);
/* Appends the formatted text; NULL (content untouched) on failure. */
ZORV_API ZORV_NODISCARD char *strBuffFormatAppend(StrBuff *sb, const char *format, ...) ZORV_PRINTF_FORMAT(2, 3);

ZORV_END_DECLS

#endif
