/* Text helpers of the AMF0 values: locale-independent numbers, the text builder
 * behind every toString, and the print operations. */
#include <locale.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/zorv_log.h>

#include "amf/amf_internal.h"

/* One "C" locale for the process, made on first use and kept. */
static _Atomic(locale_t) gCLocale = (locale_t)0;

/* Makes the shared locale once. A result of (locale_t)0 means newlocale failed, and callers then
   fall back to the current locale. A failed compare-exchange leaves the first thread's locale in
   expected, and the losing thread returns that after freeing its own. */
static locale_t cLocale(void)
{
    locale_t current = atomic_load_explicit(&gCLocale, memory_order_acquire);
    if (current != (locale_t)0)
        return current;
    locale_t fresh = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (fresh == (locale_t)0)
        return (locale_t)0;
    locale_t expected = (locale_t)0;
    if (atomic_compare_exchange_strong_explicit(&gCLocale, &expected, fresh, memory_order_acq_rel,
                                                memory_order_acquire)) {
        return fresh;
    }
    freelocale(fresh); /* another thread was first */
    return expected;
}

double zorvAmfParseNumber(const char *text)
{
    if (text == NULL)
        return 0;
    locale_t c = cLocale();
    /* Parsing in the "C" locale reads "1.5" as 1.5 even when the process locale uses a decimal
       comma. */
    if (c != (locale_t)0)
        return strtod_l(text, NULL, c);
    return strtod(text, NULL);
}

void zorvAmfFormatNumber(char *out, size_t size, double value)
{
    if (out == NULL || size == 0)
        return;
    locale_t c = cLocale();
    locale_t previous = (locale_t)0;
    /* uselocale changes only this thread's locale, and the previous one is put back right after
       snprintf. */
    if (c != (locale_t)0)
        previous = uselocale(c);
    /* %lg keeps six significant digits, so 1234567.0 comes out as "1.23457e+06"; a buffer that is
       too short truncates the text. */
    int n = snprintf(out, size, "%lg", value);
    if (c != (locale_t)0)
        uselocale(previous);
    if (n < 0) {
        out[0] = '\0';
        return;
    }
    if (c == (locale_t)0) {
        /* No locale object to be had: mend a decimal comma in place. */
        for (char *p = out; *p != '\0'; ++p) {
            if (*p == ',')
                *p = '.';
        }
    }
}

void zorvAmfTextBegin(ZorvAmfText *text)
{
    /* A failed allocation marks the text failed, so every later append does nothing and
       zorvAmfTextEnd returns NULL. */
    text->sb = strBuffNew(NULL);
    text->failed = text->sb == NULL;
}

void zorvAmfTextAppend(ZorvAmfText *text, const char *s)
{
    if (text->failed)
        return;
    if (strBuffAppend(text->sb, s) == NULL)
        text->failed = 1;
}

void zorvAmfTextAppendIndex(ZorvAmfText *text, uint32_t index)
{
    char tag[24];
    /* Index 3 gives "[03]: " and index 123 gives "[123]: ". */
    snprintf(tag, sizeof tag, "[%02d]: ", (int)index);
    zorvAmfTextAppend(text, tag);
}

void zorvAmfTextAppendChild(ZorvAmfText *text, AMFData *child)
{
    if (child == NULL) {
        zorvAmfTextAppend(text, "(NULLCHILD)");
        return;
    }
    if (child->toString == NULL) {
        zorvAmfTextAppend(text, "(NULLCHILD-TOSTRING)");
        return;
    }
    char *childText = child->toString(child);
    if (childText == NULL) {
        /* A child whose text cannot be made fails the whole text; a child string that was made is
           freed once appended. */
        text->failed = 1;
        return;
    }
    zorvAmfTextAppend(text, childText);
    free(childText);
}

char *zorvAmfTextEnd(ZorvAmfText *text)
{
    if (text->sb == NULL)
        return NULL;
    /* The flushed string goes to the caller, or is freed when an append failed; sb is cleared so a
       second call returns NULL. */
    char *result = strBuffFlush(text->sb);
    text->sb = NULL;
    if (text->failed) {
        free(result);
        return NULL;
    }
    return result;
}

/* Takes ownership of text: it is freed after printing. */
void zorvAmfPrintText(char *text)
{
    if (text == NULL) {
        zorvPrintf("NULL\n");
        return;
    }
    zorvPrintf("%s\n", text);
    free(text);
}
