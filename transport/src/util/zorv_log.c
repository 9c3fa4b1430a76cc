/*
 * Routes formatted log text to one process-wide print hook, with a level threshold deciding which
 * messages reach it. Text is formatted through the "C"-locale vsnprintf wrapper, first into a
 * 512-byte stack buffer and, only when it is longer, into a heap buffer of the exact size. With no
 * hook set, every call formats nothing and returns 0.
 */
#include <zorv/zorv_log.h>

#include <stdatomic.h>
#include <stdlib.h>

#include "util/zorv_locale.h"

static _Atomic(ZORVPrintHook) g_printHook;
/* Levels run from 1 to 5. A message at or above this threshold passes, so with the starting value
   4 a level-3 message is dropped. */
static atomic_int g_logLevel = 4;

void zorvSetPrintHook(ZORVPrintHook hook)
{
    atomic_store_explicit(&g_printHook, hook, memory_order_release);
}

int zorvVPrintf(const char *format, va_list args)
{
    ZORVPrintHook hook = atomic_load_explicit(&g_printHook, memory_order_acquire);
    if (hook == NULL) {
        return 0;
    }
    if (format == NULL) {
        return -1;
    }
    char small[512];
    va_list measure;
    va_copy(measure, args);
    int count = zorvVsnprintfC(small, sizeof small, format, measure);
    va_end(measure);
    if (count < 0) {
        return -1;
    }
    if ((size_t)count < sizeof small) {
        hook(small);
        return count;
    }
    char *large = malloc((size_t)count + 1);
    if (large == NULL) {
        /* Better a cut line than none. */
        hook(small);
        return count;
    }
    /* The first pass used up its own copy of args, so the longer text needs a fresh copy. For
       example, a 600-character line gets a 601-byte buffer. */
    va_list again;
    va_copy(again, args);
    int second = zorvVsnprintfC(large, (size_t)count + 1, format, again);
    va_end(again);
    if (second >= 0) {
        hook(large);
    }
    free(large);
    return second;
}

int zorvPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = zorvVPrintf(format, args);
    va_end(args);
    return count;
}

void ZORVSetLogLevel(int level)
{
    if (level >= 1 && level <= 5) {
        atomic_store_explicit(&g_logLevel, level, memory_order_relaxed);
    }
}

int ZORVGetLogLevel(void)
{
    return atomic_load_explicit(&g_logLevel, memory_order_relaxed);
}

void ZORVLogMessage(int level, const char *format, ...)
{
    if (level < 1 || level > 5 || level < ZORVGetLogLevel()) {
        return;
    }
    va_list args;
    va_start(args, format);
    zorvVPrintf(format, args);
    va_end(args);
}
