#include "util/zorv_locale.h"

#include <locale.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>

/* One "C" locale object for the process, made on first use. Two threads racing
 * here may both make one; the loser frees its own. */
static _Atomic(uintptr_t) g_cLocale;

static locale_t zorvCLocale(void)
{
    uintptr_t current = atomic_load_explicit(&g_cLocale, memory_order_acquire);
    if (current != 0) {
        return (locale_t)current;
    }
    locale_t made = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (made == (locale_t)0) {
        return (locale_t)0;
    }
    uintptr_t expected = 0;
    if (!atomic_compare_exchange_strong_explicit(&g_cLocale, &expected, (uintptr_t)made, memory_order_acq_rel,
                                                 memory_order_acquire)) {
        freelocale(made);
        return (locale_t)expected;
    }
    return made;
}

int zorvVsnprintfC(char *out, size_t size, const char *format, va_list args)
{
    locale_t c = zorvCLocale();
    locale_t previous = (locale_t)0;
    if (c != (locale_t)0) {
        previous = uselocale(c);
    }
    int count = vsnprintf(out, size, format, args);
    if (previous != (locale_t)0) {
        uselocale(previous);
    }
    return count;
}
