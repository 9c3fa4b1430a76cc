#ifndef ZORV_AMF_ALLOC_H
#define ZORV_AMF_ALLOC_H

/* Memory for the AMF0 value records, object entries and lists (see amf_alloc.c).
 * zorvAmfRecordAlloc: a block of at least `size` bytes, 8-byte aligned, or NULL.
 * zorvAmfRecordFree: its release (NULL does nothing). Only blocks from
 * zorvAmfRecordAlloc go to zorvAmfRecordFree. The common case, a block of a
 * pooled size taken from or given to the thread's list, is inline here. */

#include <stddef.h>
#include <stdint.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_AMF_ASAN 1
#endif
#endif
#if !defined(ZORV_AMF_ASAN) && defined(__SANITIZE_ADDRESS__)
#define ZORV_AMF_ASAN 1
#endif

void *zorvAmfRecordAllocSlow(size_t size);
void zorvAmfRecordFreeSlow(void *record);

#define ZORV_AMF_CLASS_COUNT 6
#define ZORV_AMF_CLASS_NONE 0xFFu /* a block from malloc, freed with free */

/* Block sizes, header included. */
static inline uint32_t zorvAmfClassSize(uint32_t sizeClass)
{
    return sizeClass < 3 ? 64u + 32u * sizeClass : sizeClass == 3 ? 192u : sizeClass == 4 ? 256u : 512u;
}

static inline uint32_t zorvAmfClassOf(size_t total)
{
    if (total <= 128)
        return total <= 64 ? 0 : total <= 96 ? 1 : 2;
    if (total <= 256)
        return total <= 192 ? 3 : 4;
    return total <= 512 ? 5 : ZORV_AMF_CLASS_NONE;
}

/* Bytes before each record in its block. */
#ifdef ZORV_AMF_ASAN
#define ZORV_AMF_HEADER_SIZE 16u
#else
#define ZORV_AMF_HEADER_SIZE 8u
#endif
/* The most a record of a block of `sizeClass` holds. */
#define ZORV_AMF_RECORD_ROOM(sizeClass) (zorvAmfClassSize(sizeClass) - ZORV_AMF_HEADER_SIZE)

#ifndef ZORV_AMF_ASAN
/* The header before each record; in a list, the first word of a free block is
 * the link. (The sanitizer build has a larger header, in amf_alloc.c.) */
typedef union ZorvAmfBlockHeader {
    uint32_t sizeClass;
    union ZorvAmfBlockHeader *next;
} ZorvAmfBlockHeader;

typedef struct ZorvAmfThreadCache {
    ZorvAmfBlockHeader *head[ZORV_AMF_CLASS_COUNT];
    uint32_t room[ZORV_AMF_CLASS_COUNT]; /* blocks each list may still take; 0 before the
                                            thread's first free and after it ends */
} ZorvAmfThreadCache;

/* The default TLS model: initial-exec would be one load cheaper, but a shared
 * library using it can fail to load with dlopen (no room in the static TLS block). */
extern _Thread_local ZorvAmfThreadCache zorvAmfThreadCache;

/* The calling thread's lists, for a loop that frees many records
 * (zorvAmfRecordFreeIn): one look-up of the thread's storage for the loop. */
static inline ZorvAmfThreadCache *zorvAmfCache(void)
{
    ZorvAmfThreadCache *cache = &zorvAmfThreadCache;
    /* Kept in a register: the compiler would otherwise work the thread's address
     * out again at every use. */
    __asm__("" : "+r"(cache));
    return cache;
}

static inline void *zorvAmfRecordAlloc(size_t size)
{
    uint32_t sizeClass = size <= 512 - sizeof(ZorvAmfBlockHeader) ? zorvAmfClassOf(size + sizeof(ZorvAmfBlockHeader))
                                                                  : ZORV_AMF_CLASS_NONE;
    if (sizeClass != ZORV_AMF_CLASS_NONE) {
        ZorvAmfThreadCache *cache = zorvAmfCache();
        ZorvAmfBlockHeader *block = cache->head[sizeClass];
        if (block != NULL) {
            cache->head[sizeClass] = block->next;
            cache->room[sizeClass]++;
            block->sizeClass = sizeClass;
            return block + 1;
        }
    }
    return zorvAmfRecordAllocSlow(size);
}

/* A block from the thread's list when it has one, else NULL (without going on to
 * the slow path): for constructors that keep their fast path free of calls. */
static inline void *zorvAmfRecordAllocQuick(size_t size)
{
    uint32_t sizeClass = size <= 512 - sizeof(ZorvAmfBlockHeader) ? zorvAmfClassOf(size + sizeof(ZorvAmfBlockHeader))
                                                                  : ZORV_AMF_CLASS_NONE;
    if (sizeClass == ZORV_AMF_CLASS_NONE)
        return NULL;
    ZorvAmfThreadCache *cache = zorvAmfCache();
    ZorvAmfBlockHeader *block = cache->head[sizeClass];
    if (block == NULL)
        return NULL;
    cache->head[sizeClass] = block->next;
    cache->room[sizeClass]++;
    block->sizeClass = sizeClass;
    return block + 1;
}

/* zorvAmfRecordFree with the calling thread's lists at hand. */
static inline void zorvAmfRecordFreeIn(ZorvAmfThreadCache *cache, void *record)
{
    if (record == NULL)
        return;
    ZorvAmfBlockHeader *block = (ZorvAmfBlockHeader *)record - 1;
    uint32_t sizeClass = block->sizeClass;
    if (sizeClass < ZORV_AMF_CLASS_COUNT && cache->room[sizeClass] > 0) {
        cache->room[sizeClass]--;
        block->next = cache->head[sizeClass];
        cache->head[sizeClass] = block;
        return;
    }
    zorvAmfRecordFreeSlow(record);
}

static inline void zorvAmfRecordFree(void *record)
{
    zorvAmfRecordFreeIn(zorvAmfCache(), record);
}

/* Frees two records (neither NULL) at once: blocks of one size class go onto
 * their list together. */
static inline void zorvAmfRecordFreeTwoIn(ZorvAmfThreadCache *cache, void *first, void *second)
{
    ZorvAmfBlockHeader *a = (ZorvAmfBlockHeader *)first - 1;
    ZorvAmfBlockHeader *b = (ZorvAmfBlockHeader *)second - 1;
    uint32_t sizeClass = a->sizeClass;
    if (sizeClass == b->sizeClass && sizeClass < ZORV_AMF_CLASS_COUNT && cache->room[sizeClass] >= 2) {
        cache->room[sizeClass] -= 2;
        b->next = cache->head[sizeClass];
        a->next = b;
        cache->head[sizeClass] = a;
        return;
    }
    zorvAmfRecordFreeIn(cache, first);
    zorvAmfRecordFreeIn(cache, second);
}
#else
typedef struct ZorvAmfThreadCache ZorvAmfThreadCache;

static inline void *zorvAmfRecordAlloc(size_t size)
{
    return zorvAmfRecordAllocSlow(size);
}

static inline ZorvAmfThreadCache *zorvAmfCache(void)
{
    return NULL;
}

static inline void *zorvAmfRecordAllocQuick(size_t size)
{
    (void)size;
    return NULL;
}

static inline void zorvAmfRecordFreeIn(ZorvAmfThreadCache *cache, void *record)
{
    (void)cache;
    zorvAmfRecordFreeSlow(record);
}

static inline void zorvAmfRecordFree(void *record)
{
    zorvAmfRecordFreeSlow(record);
}

static inline void zorvAmfRecordFreeTwoIn(ZorvAmfThreadCache *cache, void *first, void *second)
{
    (void)cache;
    zorvAmfRecordFreeSlow(first);
    zorvAmfRecordFreeSlow(second);
}
#endif

#endif
