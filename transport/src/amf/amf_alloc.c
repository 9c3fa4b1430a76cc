/* Memory for the AMF0 value records: per-thread lists of free blocks in a few
 * fixed sizes.
 *
 * A message body is a few dozen small records (values, object entries, a list)
 * made and freed together. The general allocator keeps only a handful of blocks
 * per size for each thread, so a body of 38 records sends most of its frees and
 * the next body's allocations down its slow path. Here a freed record goes to the
 * freeing thread's list of its size class and the next record of that class on
 * that thread takes it back: no lock, no atomic operation, a few instructions.
 *
 * Every block starts with a small header holding its class; the record follows
 * it. Records larger than the largest class come from malloc with the same
 * header. A thread keeps at most CLASS_CACHE_BYTES of free blocks per class and
 * frees the rest; its lists are freed when it ends. Records may be freed on
 * another thread than the one that made them: the block simply joins the
 * freeing thread's list.
 *
 * Under the address sanitizer the header is 16 bytes and holds the list link, and
 * the record part of a free block is poisoned while it waits in a list: a use
 * after free or a second free of a record is still reported, and the leak checker
 * still follows the lists. */
#include <pthread.h>
#include <stdalign.h>
#include <stdlib.h>

#include <zorv/amf.h>

#include "amf/amf_alloc.h"

#define CLASS_COUNT ZORV_AMF_CLASS_COUNT
#define CLASS_NONE ZORV_AMF_CLASS_NONE
/* The most free memory a thread keeps per class. */
#define CLASS_CACHE_BYTES (32u * 1024u)

#ifdef ZORV_AMF_ASAN
#include <sanitizer/asan_interface.h>

typedef struct BlockHeader {
    uint32_t sizeClass;
    uint32_t inList; /* 1 while the block waits in a list */
    struct BlockHeader *next;
} BlockHeader;

typedef struct ThreadCache {
    BlockHeader *head[CLASS_COUNT];
    uint32_t room[CLASS_COUNT];
} ThreadCache;

static _Thread_local ThreadCache threadCache;
#define POISON(b, c) ASAN_POISON_MEMORY_REGION((b) + 1, zorvAmfClassSize(c) - sizeof *(b))
#define UNPOISON(b, c) ASAN_UNPOISON_MEMORY_REGION((b) + 1, zorvAmfClassSize(c) - sizeof *(b))
#else
typedef ZorvAmfBlockHeader BlockHeader;
typedef ZorvAmfThreadCache ThreadCache;
_Thread_local ZorvAmfThreadCache zorvAmfThreadCache;
#define threadCache zorvAmfThreadCache
#define POISON(b, c) ((void)(b), (void)(c))
#define UNPOISON(b, c) ((void)(b), (void)(c))
#endif

_Static_assert(sizeof(BlockHeader) % 8 == 0, "records follow the header at 8-byte alignment");
_Static_assert(sizeof(BlockHeader) == ZORV_AMF_HEADER_SIZE, "the header size the records are sized by");
_Static_assert(alignof(AMFDataItem) <= 8 && alignof(AMFDataObj) <= 8 && alignof(AMFDataList) <= 8 &&
                   alignof(AMFDataObjItem) <= 8,
               "records need no more than the header's alignment");

enum { CACHE_UNUSED = 0, CACHE_LIVE = 1, CACHE_GONE = 2 };
/* CACHE_UNUSED until the thread's first free, CACHE_GONE once the thread ends. */
static _Thread_local int cacheState;

static pthread_key_t cacheKey;
static pthread_once_t cacheKeyOnce = PTHREAD_ONCE_INIT;
static int cacheKeyMade;

/* At thread exit: frees the thread's lists. Records freed later in the thread's
 * exit go straight to free(). */
static void cacheRelease(void *arg)
{
    ThreadCache *cache = arg;
    for (uint32_t c = 0; c < CLASS_COUNT; ++c) {
        BlockHeader *block = cache->head[c];
        while (block != NULL) {
            UNPOISON(block, c);
            BlockHeader *next = block->next;
            free(block);
            block = next;
        }
        cache->head[c] = NULL;
        cache->room[c] = 0;
    }
    cacheState = CACHE_GONE;
}

static void cacheKeyMake(void)
{
    cacheKeyMade = pthread_key_create(&cacheKey, cacheRelease) == 0;
}

/* Opens the thread's lists and registers them for release at thread exit; 0 when
 * that can't be done (the thread then frees its blocks directly). */
static int cacheStart(ThreadCache *cache)
{
    pthread_once(&cacheKeyOnce, cacheKeyMake);
    if (!cacheKeyMade || pthread_setspecific(cacheKey, cache) != 0) {
        cacheState = CACHE_GONE;
        return 0;
    }
    for (uint32_t c = 0; c < CLASS_COUNT; ++c)
        cache->room[c] = CLASS_CACHE_BYTES / zorvAmfClassSize(c);
    cacheState = CACHE_LIVE;
    return 1;
}

void *zorvAmfRecordAllocSlow(size_t size)
{
    if (size > SIZE_MAX - sizeof(BlockHeader))
        return NULL;
    size_t total = size + sizeof(BlockHeader);
    uint32_t sizeClass = zorvAmfClassOf(total);
    BlockHeader *header = NULL;
    if (sizeClass != CLASS_NONE) {
        ThreadCache *cache = &threadCache;
        BlockHeader *block = cache->head[sizeClass];
        if (block != NULL) {
            UNPOISON(block, sizeClass);
            cache->head[sizeClass] = block->next;
            cache->room[sizeClass]++;
            header = block;
        } else {
            header = malloc(zorvAmfClassSize(sizeClass));
        }
    } else {
        header = malloc(total);
    }
    if (header == NULL)
        return NULL;
    header->sizeClass = sizeClass;
#ifdef ZORV_AMF_ASAN
    header->inList = 0;
    header->next = NULL;
#endif
    return header + 1;
}

void zorvAmfRecordFreeSlow(void *record)
{
    if (record == NULL)
        return;
    BlockHeader *header = (BlockHeader *)record - 1;
#ifdef ZORV_AMF_ASAN
    if (header->inList) {
        /* A second free: touching the poisoned record makes the sanitizer report it. */
        *(volatile uint8_t *)record = 0;
        abort();
    }
#endif
    uint32_t sizeClass = header->sizeClass;
    if (sizeClass < CLASS_COUNT) {
        ThreadCache *cache = &threadCache;
        if (cacheState == CACHE_UNUSED)
            cacheStart(cache);
        if (cache->room[sizeClass] > 0) {
            cache->room[sizeClass]--;
#ifdef ZORV_AMF_ASAN
            header->inList = 1;
#endif
            header->next = cache->head[sizeClass];
            cache->head[sizeClass] = header;
            POISON(header, sizeClass);
            return;
        }
    }
    free(header);
}
