#ifndef ZORV_UTIL_LOCALE_H
#define ZORV_UTIL_LOCALE_H

/* Locale-independent formatting for the wire library: numbers are always printed
 * as in the "C" locale, whatever the host application set. */

#include <stdarg.h>
#include <stddef.h>

/* vsnprintf in the "C" locale (the calling thread's locale is restored after). */
int zorvVsnprintfC(char *out, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

#endif
