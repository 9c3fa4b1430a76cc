/*
 * Wall-clock time in milliseconds, and replacement of a heap string held in a caller's pointer
 * slot.
 */
#include <zorv/system_utils.h>

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

int64_t systemUtilsCurrentTimeMillis(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    /* For example, 2 s and 345678 µs give 2345 ms. */
    return (int64_t)now.tv_sec * 1000 + (int64_t)now.tv_usec / 1000;
}

void systemUtilsCopyString(char **slot, const char *source)
{
    if (slot == NULL) {
        return;
    }
    char *copy = NULL;
    if (source != NULL) {
        size_t length = strlen(source);
        /* If this allocation fails, the old string is still freed and the slot ends NULL. */
        copy = calloc(length + 1, 1);
        if (copy != NULL) {
            memcpy(copy, source, length);
        }
    }
    /* Copy first: source may be the string in the slot. */
    free(*slot);
    *slot = copy;
}
