/*
 * A growable text buffer: buffer holds length characters and a NUL in an allocation of capacity +
 * 1 bytes, grown by reserve, which doubles the capacity. Appends copy exact byte counts.
 * Formatting writes through zorvVsnprintfC into a window that doubles until the output fits. The
 * cap on capacity keeps every length within int32, and any failed growth leaves the text as it
 * was.
 */
#include <zorv/str_buff.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "util/zorv_locale.h"

#define STR_BUFF_MIN_CAPACITY 256
#define STR_BUFF_FIRST_WINDOW 100
/* Largest capacity: its allocation (capacity + 1) and every length stay in int32. */
#define STR_BUFF_MAX_CAPACITY (INT32_MAX - 1)

StrBuff *strBuffNew(const char *initial)
{
    size_t length = initial != NULL ? strlen(initial) : 0;
    if (length >= (size_t)STR_BUFF_MAX_CAPACITY) {
        return NULL;
    }
    int32_t capacity = (int32_t)length + 1;
    /* Short texts get 256: "abc" gets capacity 256, while a 300-character text gets 301. */
    if (capacity < STR_BUFF_MIN_CAPACITY) {
        capacity = STR_BUFF_MIN_CAPACITY;
    }
    StrBuff *sb = malloc(sizeof *sb);
    if (sb == NULL) {
        return NULL;
    }
    /* One byte more than the capacity, as after every growth. */
    sb->buffer = calloc((size_t)capacity + 1, 1);
    if (sb->buffer == NULL) {
        free(sb);
        return NULL;
    }
    if (length > 0) {
        memcpy(sb->buffer, initial, length);
    }
    sb->capacity = capacity;
    sb->length = (int32_t)length;
    return sb;
}

void strBuffFree(StrBuff *sb)
{
    if (sb == NULL) {
        return;
    }
    free(sb->buffer);
    free(sb);
}

char *strBuffFlush(StrBuff *sb)
{
    if (sb == NULL) {
        return NULL;
    }
    /* The caller now owns the text and must free it; the StrBuff itself is freed. */
    char *text = sb->buffer;
    free(sb);
    return text;
}

int32_t strBuffSize(const StrBuff *sb)
{
    return sb != NULL ? sb->length : 0;
}

/* Growth for a need given in 64 bits, so that no caller's sum can wrap. */
static char *reserve(StrBuff *sb, int64_t need)
{
    /* The capacity must exceed need strictly; a negative need never grows the buffer. */
    if (sb->capacity > need) {
        return sb->buffer;
    }
    int64_t capacity = 2 * (int64_t)sb->capacity;
    /* When doubling falls short the need is added: capacity 256 with need 600 becomes 512 + 600 =
       1112. */
    if (capacity < need) {
        capacity += need;
    }
    if (capacity > STR_BUFF_MAX_CAPACITY) {
        return NULL;
    }
    char *grown = realloc(sb->buffer, (size_t)capacity + 1);
    if (grown == NULL) {
        return NULL;
    }
    /* Zeroing the new bytes, the extra one included, keeps the text terminated after growth. */
    memset(grown + sb->capacity, 0, (size_t)(capacity + 1 - sb->capacity));
    sb->buffer = grown;
    sb->capacity = (int32_t)capacity;
    return grown;
}

char *strBuffAlloc(StrBuff *sb, int need)
{
    if (sb == NULL) {
        return NULL;
    }
    /* On success at least need + 1 bytes are allocated; length is unchanged. */
    return reserve(sb, need);
}

char *strBuffAppend(StrBuff *sb, const char *text)
{
    if (sb == NULL) {
        return NULL;
    }
    if (text == NULL) {
        /* A NULL text appends nothing. */
        return sb->buffer;
    }
    size_t length = strlen(text);
    if (length > UINT32_MAX) {
        return NULL;
    }
    return strBuffAppendLength(sb, text, (uint32_t)length);
}

char *strBuffAppendLength(StrBuff *sb, const char *text, uint32_t n)
{
    if (sb == NULL) {
        return NULL;
    }
    /* Reserves room for the n characters and the NUL; an n that would pass the cap fails here,
       with the text unchanged. */
    if (reserve(sb, (int64_t)sb->length + n + 1) == NULL) {
        return NULL;
    }
    /* A text that ends before n characters is padded with NULs. */
    size_t copied = text != NULL ? strnlen(text, n) : 0;
    if (copied > 0) {
        memcpy(sb->buffer + sb->length, text, copied);
    }
    memset(sb->buffer + sb->length + copied, 0, n - copied);
    /* length grows by n even when NUL padding was used, so strlen of the result can be less than
       strBuffSize. */
    sb->length += (int32_t)n;
    sb->buffer[sb->length] = '\0';
    return sb->buffer;
}

/* Formats at `start`, in a window that begins at 100 bytes and doubles while the
 * text is cut. A formatter error ends the attempt. Returns the count, or -1. */
__attribute__((format(printf, 3, 0))) static int64_t formatAt(StrBuff *sb, int32_t start, const char *format,
                                                              va_list args)
{
    int64_t window = STR_BUFF_FIRST_WINDOW;
    for (;;) {
        /* For example, a 250-character result is cut in windows of 100 and 200, then fits in 400. */
        if (reserve(sb, (int64_t)start + 1 + window) == NULL) {
            return -1;
        }
        va_list attempt;
        /* Each attempt works on its own copy, since a va_list can't be read again once the
           formatter has used it. */
        va_copy(attempt, args);
        int count = zorvVsnprintfC(sb->buffer + start, (size_t)window, format, attempt);
        va_end(attempt);
        if (count < 0) {
            return -1;
        }
        /* count is the full output length, so a count below window means the text and its NUL fit. */
        if (count < window) {
            return count;
        }
        window *= 2;
    }
}

char *strBuffFormat(StrBuff *sb, const char *format, ...)
{
    if (sb == NULL || format == NULL) {
        return NULL;
    }
    va_list args;
    va_start(args, format);
    int64_t count = formatAt(sb, 0, format, args);
    va_end(args);
    if (count < 0) {
        /* A failed format leaves an empty string rather than partial output. */
        sb->length = 0;
        sb->buffer[0] = '\0';
        return NULL;
    }
    sb->length = (int32_t)count;
    return sb->buffer;
}

char *strBuffFormatAppend(StrBuff *sb, const char *format, ...)
{
    if (sb == NULL || format == NULL) {
        return NULL;
    }
    va_list args;
    va_start(args, format);
    int64_t count = formatAt(sb, sb->length, format, args);
    va_end(args);
    if (count < 0) {
        /* Partial output may sit after the old text; the NUL puts the end back at the old length. */
        sb->buffer[sb->length] = '\0';
        return NULL;
    }
    sb->length += (int32_t)count;
    return sb->buffer;
}
