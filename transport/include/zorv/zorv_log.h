#ifndef ZORV_LOG_H
#define ZORV_LOG_H

/*
 * The wire library's prints and its leveled logger.
 *
 * The library never writes to stdout itself: every print is formatted into a
 * string and handed to the print hook, which the SDK's logger installs. With no
 * hook set (the default) nothing is printed.
 *
 * ZORVLogMessage prints when 1 <= level <= 5 and level >= the transport log level
 * (initially 4). Levels in use: 1 one trace line per message, 2 session flow,
 * 4 input dropped or unknown, 5 failures that end an operation.
 */

#include <stdarg.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

#if defined(__GNUC__) || defined(__clang__)
#define ZORV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZORV_PRINTF_FORMAT(fmt, args)
#endif

/* Receives the formatted text of one print, without prefix. */
typedef void (*ZORVPrintHook)(const char *text);

/* Installs the hook (NULL: print nothing). Safe to call from any thread. */
ZORV_API void zorvSetPrintHook(ZORVPrintHook hook);

/* The library's printf: formats and hands the text to the hook when one is set.
 * Returns the length of the formatted text, 0 when no hook is set (nothing is
 * formatted then), or -1 when the text could not be formatted. */
ZORV_API int zorvPrintf(const char *format, ...) ZORV_PRINTF_FORMAT(1, 2);
ZORV_API int zorvVPrintf(const char *format, va_list args) ZORV_PRINTF_FORMAT(1, 0);

/* The transport's log levels, lowest first. */
enum {
    ZORV_LOG_TRACE = 1,   /* one line per message */
    ZORV_LOG_FLOW = 2,    /* session flow */
    ZORV_LOG_INFO = 3,    /* not used by the library; kept so that levels stay 1 to 5 */
    ZORV_LOG_WARNING = 4, /* input dropped or unknown */
    ZORV_LOG_ERROR = 5    /* failures that end an operation */
};

/* Sets the transport log level when level is 1 to 5; other values are ignored. */
ZORV_API void ZORVSetLogLevel(int level);
ZORV_API int ZORVGetLogLevel(void);
/* Prints the formatted message when 1 <= level <= 5 and level >= the log level. */
ZORV_API void ZORVLogMessage(int level, const char *format, ...) ZORV_PRINTF_FORMAT(2, 3);

ZORV_END_DECLS

#endif
