/* AMF0 Objects and ECMA arrays: keyed entries in insertion order. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "amf/amf_internal.h"
#include "amf/amf_read.h"
#include "amf/amf_write.h"

#define AMF_MAX_KEY_LENGTH 65535u

/* An entry as this file makes it: the public record, the key's length (so that
 * a lookup compares a number before it compares any text) and, for an entry the
 * reader made, the key's hash for its key index; the key copy follows right
 * after it, in the same block. */
typedef struct ObjEntry {
    AMFDataObjItem item;
    uint32_t keyLength; /* bytes before the key's NUL; 0 for a NULL key */
    uint32_t keyHash;   /* entries the reader made: keyHashSeeded() of those bytes; else 0 */
} ObjEntry;

/* An object made by amfDataObjGenericNew and its kin: the public record and a
 * filter of the keys it may hold, so that putting a new key does not walk the
 * entries. A key sets one bit (keyBit); a bit that is clear means that no entry
 * has a key with that bit. Removing an entry leaves its bit set, which only
 * costs a walk later. Received objects start with every bit set (their puts
 * walk as before); objects in the caller's memory have no filter and always walk. */
typedef struct ObjRecord {
    AMFDataObj obj;
    uint64_t keyBits;
} ObjRecord;

static void objDestroyOp(AMFData *self);

/* The object's key filter, or NULL when it has none. */
static inline uint64_t *objKeyBits(AMFDataObj *obj)
{
    return obj->head.destroy == objDestroyOp ? &((ObjRecord *)obj)->keyBits : NULL;
}

/* The filter bit of a non-NULL key of `length` bytes: from its length, first and
 * last byte. */
static inline uint64_t keyBit(const char *key, size_t length)
{
    uint32_t first = (uint8_t)key[0];
    uint32_t last = (uint8_t)key[length - (length != 0)];
    uint32_t mixed = (first | last << 8 | (uint32_t)length << 16) * 0x9E3779B1u;
    return 1ull << (mixed >> 26);
}

static ObjEntry *entryOf(const AMFDataObjItem *entry)
{
    return (ObjEntry *)(uintptr_t)entry;
}

static char *inlineKey(AMFDataObjItem *entry)
{
    return (char *)(entryOf(entry) + 1);
}

static void entryFree(AMFDataObjItem *entry)
{
    if (entry->key != inlineKey(entry))
        free(entry->key);
    zorvAmfRecordFree(entry);
}

/* Whether the entry's key is the non-NULL key of `length` bytes and keyHash `hash`. */
static int keyMatches(const AMFDataObjItem *entry, const char *key, size_t length, uint32_t hash)
{
    const ObjEntry *e = entryOf(entry);
    return e->keyHash == hash && e->keyLength == length && entry->key != NULL && memcmp(entry->key, key, length) == 0;
}

/* Whether the entry's key is the non-NULL key of `length` bytes: lengths, then
 * first bytes, then the rest. */
static inline int keyEquals(const AMFDataObjItem *entry, const char *key, size_t length)
{
    const char *own = entry->key;
    if (entryOf(entry)->keyLength != length || own == NULL)
        return 0;
    return length == 0 || (own[0] == key[0] && memcmp(own + 1, key + 1, length - 1) == 0);
}

/* The entry with this key (NULL is a key of its own) of `length` bytes, or NULL;
 * *previousOut gets the entry before it. Objects that are put together are
 * searched from the start: they are small, and the search costs no hash. */
static __attribute__((noinline)) AMFDataObjItem *findKey(const AMFDataObj *obj, const char *key, size_t length,
                                                         AMFDataObjItem **previousOut)
{
    AMFDataObjItem *previous = NULL;
    AMFDataObjItem *entry = obj->first;
    for (; entry != NULL; previous = entry, entry = entry->next) {
        if (key == NULL ? entry->key == NULL : keyEquals(entry, key, length))
            break;
    }
    if (previousOut != NULL)
        *previousOut = previous;
    return entry;
}

/* findKey for a NUL-terminated key (or NULL). */
static AMFDataObjItem *findText(const AMFDataObj *obj, const char *key, AMFDataObjItem **previousOut)
{
    return findKey(obj, key, key != NULL ? strlen(key) : 0, previousOut);
}

static void objReleaseEntries(AMFDataObj *obj)
{
    AMFDataObjItem *entry = obj->first;
    ZorvAmfThreadCache *cache = zorvAmfCache();
    while (entry != NULL) {
        AMFDataObjItem *next = entry->next;
        AMFData *child = entry->child;
        if (entry->key != inlineKey(entry))
            free(entry->key);
        if (child != NULL && child->destroy == zorvAmfItemDestroyOp) {
            /* A scalar of ours and its entry: one release for both records. */
            zorvAmfItemFreeText((AMFDataItem *)child);
            zorvAmfRecordFreeTwoIn(cache, child, entry);
        } else {
            zorvAmfDestroyValueIn(cache, child);
            zorvAmfRecordFreeIn(cache, entry);
        }
        entry = next;
    }
    obj->first = NULL;
    obj->last = NULL;
    obj->count = 0;
}

static void objDestroyOp(AMFData *self)
{
    amfDataObjDestroy((AMFDataObj *)self);
}
/* For objects in caller memory: frees the entries, not the record. */
static void objReleaseOp(AMFData *self)
{
    objReleaseEntries((AMFDataObj *)self);
}
ZORV_AMF_HIDDEN void zorvAmfObjSerializeOp(AMFData *self, AMFDataContextSerialize *context)
{
    amfDataObjSerialize((AMFDataObj *)self, context);
}
static void objPrintOp(AMFData *self)
{
    amfDataObjPrint((AMFDataObj *)self);
}
static char *objToStringOp(AMFData *self)
{
    return amfDataObjToString((AMFDataObj *)self);
}

/* Fields set one by one, not by memset: see itemSetUp. */
static void objSetUp(AMFDataObj *obj, int32_t type)
{
    obj->head.objectType = type;
    obj->head.destroy = objDestroyOp;
    obj->head.serialize = zorvAmfObjSerializeOp;
    obj->head.print = objPrintOp;
    obj->head.toString = objToStringOp;
    obj->first = NULL;
    obj->last = NULL;
    obj->count = 0;
}

AMFDataObj *amfDataObjGenericNew(int32_t type)
{
    ObjRecord *record = zorvAmfRecordAlloc(sizeof *record);
    if (record == NULL)
        return NULL;
    objSetUp(&record->obj, type);
    record->keyBits = 0;
    return &record->obj;
}

AMFDataObj *amfDataObjNew(void)
{
    return amfDataObjGenericNew(AMFDataTypeObject);
}

AMFDataObj *amfDataMixedArrayNew(void)
{
    return amfDataObjGenericNew(AMFDataTypeMixedArray);
}

void amfDataObjGenericInit(AMFDataObj *obj, int32_t type)
{
    if (obj == NULL)
        return;
    objSetUp(obj, type);
    obj->head.destroy = objReleaseOp;
}

void amfDataObjInit(AMFDataObj *obj)
{
    amfDataObjGenericInit(obj, AMFDataTypeObject);
}

void amfDataMixedArrayInit(AMFDataObj *obj)
{
    amfDataObjGenericInit(obj, AMFDataTypeMixedArray);
}

void amfDataObjDestroy(AMFDataObj *obj)
{
    if (obj == NULL)
        return;
    objReleaseEntries(obj);
    zorvAmfRecordFree(obj);
}

AMFDataObjItem *amfDataObjGetChildPtr(const AMFDataObj *obj, const char *key)
{
    if (obj == NULL)
        return NULL;
    return findText(obj, key, NULL);
}

AMFData *amfDataObjGetChild(const AMFDataObj *obj, const char *key)
{
    AMFDataObjItem *entry = amfDataObjGetChildPtr(obj, key);
    return entry != NULL ? entry->child : NULL;
}

/* Gives an entry a new value; the old one is destroyed unless it is the same. */
static void entryReplace(AMFDataObjItem *entry, AMFData *value)
{
    AMFData *old = entry->child;
    entry->child = value;
    if (old != NULL && old != value && old->destroy != NULL)
        old->destroy(old);
}

/* Links a new entry (its next already NULL) after the object's last one. */
static inline void linkLast(AMFDataObj *obj, AMFDataObjItem *entry)
{
    if (obj->last != NULL) {
        obj->last->next = entry;
    } else {
        obj->first = entry;
    }
    obj->last = entry;
    obj->count++;
}

/* Appends a new entry with a copy of the key of `keyLength` bytes and keyHash
 * `hash` (the key must not be present yet). */
static AMFDataObjItem *entryAppend(AMFDataObj *obj, const char *key, size_t keyLength, uint32_t hash, AMFData *value)
{
    size_t keySize = key != NULL ? keyLength + 1 : 0;
    ObjEntry *e = zorvAmfRecordAlloc(sizeof *e + keySize);
    if (e == NULL)
        return NULL;
    AMFDataObjItem *entry = &e->item;
    entry->key = NULL;
    entry->next = NULL;
    e->keyLength = 0;
    e->keyHash = 0;
    if (key != NULL) {
        entry->key = inlineKey(entry);
        memcpy(entry->key, key, keyLength);
        entry->key[keyLength] = '\0';
        e->keyLength = (uint32_t)keyLength;
        e->keyHash = hash;
    }
    entry->child = value;
    linkLast(obj, entry);
    return entry;
}

/* Room for the key in the smallest block an entry takes. */
#define ENTRY_SHORT_KEY (ZORV_AMF_RECORD_ROOM(0) - sizeof(ObjEntry))

/* Appends an entry for the non-NULL key of `keyLength` bytes (NUL-terminated),
 * not present yet; the key and its NUL are copied at once. */
static inline int entryAppendText(AMFDataObj *obj, const char *key, size_t keyLength, AMFData *value)
{
    /* Short keys, the usual ones, ask for a constant size: no size class to work out. */
    ObjEntry *e = keyLength < ENTRY_SHORT_KEY ? zorvAmfRecordAlloc(sizeof *e + ENTRY_SHORT_KEY)
                                              : zorvAmfRecordAlloc(sizeof *e + keyLength + 1);
    if (e == NULL)
        return 1;
    AMFDataObjItem *entry = &e->item;
    entry->child = value;
    entry->key = inlineKey(entry);
    entry->next = NULL;
    e->keyLength = (uint32_t)keyLength;
    e->keyHash = 0;
    zorvAmfCopy((uint8_t *)entry->key, key, keyLength + 1);
    linkLast(obj, entry);
    return 0;
}

int amfDataObjPutChild(AMFDataObj *obj, const char *key, AMFData *value)
{
    if (obj == NULL || value == NULL)
        return 1;
    if (key == NULL) {
        AMFDataObjItem *entry = findKey(obj, NULL, 0, NULL);
        if (entry != NULL) {
            entryReplace(entry, value);
            return 0;
        }
        return entryAppend(obj, NULL, 0, 0, value) != NULL ? 0 : 1;
    }
    size_t keyLength = strlen(key);
    if (keyLength > AMF_MAX_KEY_LENGTH)
        return 1;
    uint64_t bit = keyBit(key, keyLength);
    uint64_t *bits = objKeyBits(obj);
    if (bits == NULL || (*bits & bit) != 0) {
        AMFDataObjItem *entry = findKey(obj, key, keyLength, NULL);
        if (entry != NULL) {
            entryReplace(entry, value);
            return 0;
        }
    }
    if (bits != NULL)
        *bits |= bit;
    return entryAppendText(obj, key, keyLength, value);
}

uint32_t amfDataObjGetCount(const AMFDataObj *obj)
{
    return obj != NULL ? obj->count : 0;
}

uint32_t amfDataObjGetKeys(const AMFDataObj *obj, const char **keys, uint32_t max)
{
    if (obj == NULL || keys == NULL)
        return 0;
    uint32_t n = 0;
    for (AMFDataObjItem *entry = obj->first; entry != NULL && n < max; entry = entry->next) {
        keys[n++] = entry->key;
    }
    return n;
}

int amfDataObjRemoveChild(AMFDataObj *obj, const char *key, bool destroyValue)
{
    if (obj == NULL)
        return 1;
    AMFDataObjItem *previous = NULL;
    AMFDataObjItem *entry = findText(obj, key, &previous);
    if (entry == NULL)
        return 1;
    if (previous != NULL) {
        previous->next = entry->next;
    } else {
        obj->first = entry->next;
    }
    if (obj->last == entry)
        obj->last = previous;
    obj->count--;
    if (destroyValue && entry->child != NULL && entry->child->destroy != NULL) {
        entry->child->destroy(entry->child);
    }
    entryFree(entry);
    return 0;
}

int amfDataObjGetString(const AMFDataObj *obj, const char *key, const char **out)
{
    AMFData *child = amfDataObjGetChild(obj, key);
    if (child == NULL || child->objectType != AMFDataTypeString || out == NULL)
        return 1;
    *out = ((AMFDataItem *)child)->scalar.string;
    return 0;
}

int amfDataObjGetNumber(const AMFDataObj *obj, const char *key, double *out)
{
    AMFData *child = amfDataObjGetChild(obj, key);
    if (child == NULL || child->objectType != AMFDataTypeNumber || out == NULL)
        return 1;
    *out = ((AMFDataItem *)child)->scalar.number;
    return 0;
}

int amfDataObjGetObj(const AMFDataObj *obj, const char *key, AMFDataObj **out)
{
    AMFData *child = amfDataObjGetChild(obj, key);
    if (child == NULL || child->objectType != AMFDataTypeObject || out == NULL)
        return 1;
    *out = (AMFDataObj *)child;
    return 0;
}

/* ---- writer ---- */

static int entryWritable(const AMFDataObjItem *entry)
{
    return entry->child != NULL && entry->child->serialize != NULL;
}

/* The key field, its length and bytes, through the byte buffer's writers. */
static void writeKeySlow(ByteBuffer *buffer, const AMFDataObjItem *entry, uint32_t keyLength)
{
    zorvAmfPutU16(buffer, keyLength);
    if (keyLength > 0)
        zorvAmfPutBytes(buffer, entry->key, keyLength);
}

void zorvAmfWriteObj(AMFDataContextSerialize *context, ByteBuffer *buffer, AMFDataObj *obj)
{
    ZorvAmfCursor c;
    zorvAmfCursorLoad(&c, buffer);
    if (obj->head.objectType != AMFDataTypeMixedArray && c.room != 0) {
        c.p[0] = (uint8_t)obj->head.objectType;
        zorvAmfCursorSkip(&c, 1);
    } else {
        zorvAmfPutByte(buffer, (uint32_t)obj->head.objectType);
        if (obj->head.objectType == AMFDataTypeMixedArray) {
            uint32_t written = 0;
            for (AMFDataObjItem *entry = obj->first; entry != NULL; entry = entry->next) {
                if (entryWritable(entry))
                    written++;
            }
            zorvAmfPutU32(buffer, written);
        }
        zorvAmfCursorLoad(&c, buffer);
    }
    for (AMFDataObjItem *entry = obj->first; entry != NULL; entry = entry->next) {
        /* A key is never written without its value. */
        if (!entryWritable(entry))
            continue;
        uint32_t keyLength = entryOf(entry)->keyLength;
        AMFData *child = entry->child;
        if (child->serialize == zorvAmfItemSerializeOp && c.room != 0) {
            uint32_t n = zorvAmfPutKeyed(c.p, c.room, entry->key, keyLength, (AMFDataItem *)child);
            if (n != 0) {
                zorvAmfCursorSkip(&c, n);
                continue;
            }
        }
        if (c.room >= 2 && c.room - 2 >= keyLength) {
            zorvAmfStoreBE16(c.p, keyLength);
            zorvAmfCopy(c.p + 2, entry->key, keyLength);
            zorvAmfCursorSkip(&c, 2 + keyLength);
            zorvAmfCursorStore(buffer, &c);
        } else {
            zorvAmfCursorStore(buffer, &c);
            writeKeySlow(buffer, entry, keyLength);
        }
        /* Anything but a scalar that fits: through the value's own writer. */
        zorvAmfWriteValue(context, child);
        buffer = context->buffer;
        if (buffer == NULL)
            return;
        zorvAmfCursorLoad(&c, buffer);
    }
    if (c.room >= 3) {
        c.p[0] = 0x00;
        c.p[1] = 0x00;
        c.p[2] = AMFDataTypeObjectEnd;
        zorvAmfCursorSkip(&c, 3);
        zorvAmfCursorStore(buffer, &c);
    } else {
        static const uint8_t end[3] = {0x00, 0x00, AMFDataTypeObjectEnd};
        zorvAmfCursorStore(buffer, &c);
        zorvAmfPutBytes(buffer, end, sizeof end);
    }
}

void amfDataObjSerialize(AMFDataObj *obj, AMFDataContextSerialize *context)
{
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (obj == NULL || buffer == NULL)
        return;
    zorvAmfWriteObj(context, buffer, obj);
}

/* ---- reader ---- */

/* While an object is read, its keys are indexed in a small open-addressing table,
 * so that a received object with many entries is read in linear time while a
 * repeated key still replaces the earlier value in its place. The table starts in
 * the reader's stack frame (enough for the objects of every day, up to 32 keys)
 * and moves to the heap when it has to grow. */
#define KEY_INDEX_LOCAL_SLOTS 64u

typedef struct KeyIndex {
    AMFDataObjItem **slots;
    uint32_t capacity; /* a power of two */
    uint32_t used;
    AMFDataObjItem **heap; /* slots when they were allocated, else NULL */
} KeyIndex;

static uint64_t keyLoad64(const char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

static uint64_t keyLoad32(const char *p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

static uint64_t keyMix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

/* A random per-process seed, so that a peer cannot prepare keys that all land
 * in one chain of the index. The first caller to store it wins; everybody then
 * uses that value, so one read never mixes two seeds. */
static uint64_t keySeed(void)
{
    static _Atomic uint64_t seed;
    uint64_t value = atomic_load_explicit(&seed, memory_order_acquire);
    if (value != 0)
        return value;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != (ssize_t)sizeof value) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        value = ((uint64_t)now.tv_nsec << 32) ^ (uint64_t)now.tv_sec ^ (uint64_t)(uintptr_t)&seed;
    }
    value |= 1;
    uint64_t expected = 0;
    if (!atomic_compare_exchange_strong_explicit(&seed, &expected, value, memory_order_acq_rel, memory_order_acquire)) {
        value = expected;
    }
    return value;
}

/* A hash of every byte of the key, taken a word at a time (the last word may
 * overlap the one before it) instead of byte by byte. */
static inline uint32_t keyHashSeeded(const char *key, size_t length, uint64_t seed)
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ seed ^ (uint64_t)length;
    if (length >= 8) {
        size_t i = 0;
        for (; i + 8 < length; i += 8)
            h = keyMix(h, keyLoad64(key + i));
        h = keyMix(h, keyLoad64(key + length - 8));
    } else if (length >= 4) {
        h = keyMix(h, keyLoad32(key) | (keyLoad32(key + length - 4) << 32));
    } else if (length > 0) {
        h = keyMix(h, (uint64_t)(uint8_t)key[0] | ((uint64_t)(uint8_t)key[length / 2] << 8) |
                          ((uint64_t)(uint8_t)key[length - 1] << 16));
    }
    h *= 0xff51afd7ed558ccdull;
    return (uint32_t)(h ^ (h >> 29));
}

/* Whether the word has a zero byte. */
static inline uint64_t keyZeroIn(uint64_t w)
{
    return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
}

/* For a received key of `length` bytes: the length before its first NUL (the
 * length itself when it has none), and in *hashOut keyHashSeeded() of that many
 * bytes. The bytes are looked at once for both when there is no NUL. */
static inline size_t keyScanHash(const char *key, size_t length, uint64_t seed, uint32_t *hashOut)
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ seed ^ (uint64_t)length;
    uint64_t zero;
    if (length > 8 && length <= 16) {
        /* The loop below, unrolled for the common lengths. */
        uint64_t a = keyLoad64(key), b = keyLoad64(key + length - 8);
        zero = keyZeroIn(a) | keyZeroIn(b);
        h = keyMix(keyMix(h, a), b);
    } else if (length >= 8) {
        size_t i = 0;
        zero = 0;
        for (; i + 8 < length; i += 8) {
            uint64_t w = keyLoad64(key + i);
            zero |= keyZeroIn(w);
            h = keyMix(h, w);
        }
        uint64_t w = keyLoad64(key + length - 8);
        zero |= keyZeroIn(w);
        h = keyMix(h, w);
    } else if (length >= 4) {
        uint64_t w = keyLoad32(key) | (keyLoad32(key + length - 4) << 32);
        zero = keyZeroIn(w);
        h = keyMix(h, w);
    } else if (length > 0) {
        uint64_t a = (uint8_t)key[0], b = (uint8_t)key[length / 2], c = (uint8_t)key[length - 1];
        zero = a == 0 || b == 0 || c == 0;
        h = keyMix(h, a | (b << 8) | (c << 16));
    } else {
        zero = 0;
    }
    if (zero != 0) {
        const char *nul = memchr(key, '\0', length);
        length = (size_t)(nul - key);
        *hashOut = keyHashSeeded(key, length, seed);
        return length;
    }
    h *= 0xff51afd7ed558ccdull;
    *hashOut = (uint32_t)(h ^ (h >> 29));
    return length;
}

/* The slot of the key of `length` bytes (none of them NUL, no NUL needed after
 * them): the entry that has it, or the empty slot where it belongs. */
static AMFDataObjItem **keyIndexSlot(const KeyIndex *index, const char *key, size_t length, uint32_t hash)
{
    uint32_t mask = index->capacity - 1;
    uint32_t i = hash & mask;
    for (;;) {
        AMFDataObjItem *entry = index->slots[i];
        if (entry == NULL || keyMatches(entry, key, length, hash))
            break;
        i = (i + 1) & mask;
    }
    return &index->slots[i];
}

static int keyIndexGrow(KeyIndex *index)
{
    uint32_t capacity = index->capacity * 2;
    if (capacity < index->capacity)
        return 1;
    AMFDataObjItem **slots = calloc(capacity, sizeof *slots); /* NOLINT(bugprone-sizeof-expression): pointers */
    if (slots == NULL)
        return 1;
    KeyIndex grown = {slots, capacity, 0, slots};
    for (uint32_t i = 0; i < index->capacity; ++i) {
        AMFDataObjItem *entry = index->slots[i];
        if (entry == NULL)
            continue;
        const ObjEntry *e = entryOf(entry);
        *keyIndexSlot(&grown, entry->key, e->keyLength, e->keyHash) = entry;
        grown.used++;
    }
    free(index->heap);
    *index = grown;
    return 0;
}

/* Appends a new entry for a received key (`length` bytes, no NUL among them, its
 * keyHash `hash`), as entryAppend does. */
static inline AMFDataObjItem *appendReceived(AMFDataObj *obj, const char *key, size_t length, uint32_t hash,
                                             AMFData *value)
{
    ObjEntry *e = zorvAmfRecordAlloc(sizeof *e + length + 1);
    if (e == NULL)
        return NULL;
    AMFDataObjItem *entry = &e->item;
    entry->key = inlineKey(entry);
    zorvAmfCopy((uint8_t *)entry->key, key, length);
    entry->key[length] = '\0';
    entry->child = value;
    entry->next = NULL;
    e->keyLength = (uint32_t)length;
    e->keyHash = hash;
    linkLast(obj, entry);
    return entry;
}

/* Puts a received value under the key read from the wire (`key` NULL for an
 * empty key field, which is a key of its own). Keys of a received object are cut
 * at their first NUL like every key. */
static inline int putReceived(AMFDataObj *obj, KeyIndex *index, AMFDataObjItem **nullKeyEntry, const char *key,
                              size_t keyLength, uint64_t seed, AMFData *value)
{
    if (key == NULL) {
        if (*nullKeyEntry != NULL) {
            entryReplace(*nullKeyEntry, value);
            return 0;
        }
        *nullKeyEntry = entryAppend(obj, NULL, 0, 0, value);
        return *nullKeyEntry != NULL ? 0 : 1;
    }
    uint32_t hash;
    size_t length = keyScanHash(key, keyLength, seed, &hash);
    if ((index->used + 1) * 2 > index->capacity && keyIndexGrow(index) != 0)
        return 1;
    AMFDataObjItem **slot = keyIndexSlot(index, key, length, hash);
    if (*slot != NULL) {
        entryReplace(*slot, value);
        return 0;
    }
    AMFDataObjItem *entry = appendReceived(obj, key, length, hash, value);
    if (entry == NULL)
        return 1;
    *slot = entry;
    index->used++;
    return 0;
}

int zorvAmfReadObj(AMFDataContextSerialize *context, AMFDataObj **out, uint32_t depth)
{
    *out = NULL;
    ByteBuffer *buffer = zorvAmfBuffer(context);
    uint32_t available = zorvAmfReadable(buffer);
    if (available == 0)
        return 1;
    uint8_t marker = zorvAmfCursor(buffer)[0];
    buffer->pos += 1;
    if (marker != AMFDataTypeObject && marker != AMFDataTypeMixedArray)
        return 1;
    if (marker == AMFDataTypeMixedArray) {
        if (available - 1 < 4)
            return 1;
        buffer->pos += 4; /* the count field says nothing we rely on */
    }
    AMFDataObj *obj = amfDataObjGenericNew(marker);
    if (obj == NULL)
        return 1;
    /* Its entries do not set filter bits: later puts walk them. */
    ((ObjRecord *)obj)->keyBits = UINT64_MAX;

    AMFDataObjItem *localSlots[KEY_INDEX_LOCAL_SLOTS];
    memset(localSlots, 0, sizeof localSlots);
    KeyIndex index = {localSlots, KEY_INDEX_LOCAL_SLOTS, 0, NULL};
    AMFDataObjItem *nullKeyEntry = NULL;
    const uint64_t seed = keySeed();
    int result = 1;
    for (;;) {
        available = zorvAmfReadable(buffer);
        if (available < 2)
            break;
        /* The key stays in the received bytes until its entry copies it: reading
         * never moves or frees them. */
        const uint8_t *p = zorvAmfCursor(buffer);
        uint32_t keyLength = zorvAmfLoad16(p);
        buffer->pos += 2;
        if (available - 2 < keyLength)
            break;
        const char *key = keyLength > 0 ? (const char *)(p + 2) : NULL;
        buffer->pos += keyLength;
        uint32_t left = available - 2 - keyLength; /* from the value's marker on */
        if (left < 1)
            break;
        const uint8_t *v = p + 2 + keyLength;
        if (v[0] == AMFDataTypeObjectEnd) {
            buffer->pos += 1;
            result = 0;
            break;
        }
        AMFData *value = NULL;
        if (zorvAmfIsQuickScalar(v[0])) {
            /* The entry's charge and the scalar's, as the general path makes them. */
            if (zorvAmfCharge(context, sizeof(AMFDataObjItem) + sizeof(AMFDataItem)) != 0)
                break;
            uint32_t taken = zorvAmfReadQuickScalar(v, left, &value);
            if (taken != 0) {
                buffer->pos += taken;
            } else {
                AMFDataItem *item = NULL;
                if (zorvAmfReadItem(buffer, &item) != 0)
                    break;
                value = &item->head;
            }
        } else {
            if (zorvAmfCharge(context, sizeof(AMFDataObjItem)) != 0)
                break;
            if (zorvAmfReadValue(context, &value, depth + 1) != 0)
                break;
        }
        if (putReceived(obj, &index, &nullKeyEntry, key, keyLength, seed, value) != 0) {
            zorvAmfDestroyValue(value);
            break;
        }
    }
    free(index.heap);
    if (result != 0) {
        amfDataObjDestroy(obj);
        return 1;
    }
    *out = obj;
    return 0;
}

int amfDataObjDeserialize(AMFDataContextSerialize *context, AMFDataObj **out)
{
    if (out == NULL)
        return 1;
    zorvAmfBeginRead(context);
    int result = zorvAmfReadObj(context, out, 0);
    zorvAmfEndRead(context);
    return result;
}

/* ---- text ---- */

char *amfDataObjToString(AMFDataObj *obj)
{
    if (obj == NULL)
        return NULL;
    ZorvAmfText text;
    zorvAmfTextBegin(&text);
    zorvAmfTextAppend(&text, "{");
    if (obj->first == NULL)
        zorvAmfTextAppend(&text, "(EMPTY)");
    uint32_t position = 0;
    for (AMFDataObjItem *entry = obj->first; entry != NULL && !text.failed; entry = entry->next, ++position) {
        if (position > 0)
            zorvAmfTextAppend(&text, "      ");
        if (entry->key != NULL) {
            zorvAmfTextAppend(&text, "\"");
            zorvAmfTextAppend(&text, entry->key);
            zorvAmfTextAppend(&text, "\": ");
        } else {
            zorvAmfTextAppendIndex(&text, position);
        }
        zorvAmfTextAppendChild(&text, entry->child);
        if (entry->next != NULL)
            zorvAmfTextAppend(&text, ",\n\t");
    }
    zorvAmfTextAppend(&text, "}");
    return zorvAmfTextEnd(&text);
}

void amfDataObjPrint(AMFDataObj *obj)
{
    zorvAmfPrintText(amfDataObjToString(obj));
}
