#ifndef ZORV_AMF_INTERNAL_H
#define ZORV_AMF_INTERNAL_H

/* Shared between the AMF0 sources; not part of the library's interface. */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/amf.h>
#include <zorv/str_buff.h>

#include "amf/amf_alloc.h"

/* Readers with the nesting depth of the value they read: `depth` counts the
 * containers around it. A container at depth AMF_DATA_MAX_DEPTH is refused. */
int zorvAmfReadValue(AMFDataContextSerialize *context, AMFData **out, uint32_t depth);
/* A public read call starts and ends: the outermost one sets the read budget. */
void zorvAmfBeginRead(AMFDataContextSerialize *context);
void zorvAmfEndRead(AMFDataContextSerialize *context);
/* Takes `bytes` from the running read's budget: 1 when it is spent (the read
 * then fails), 0 otherwise or outside a public read. */
static inline int zorvAmfCharge(AMFDataContextSerialize *context, size_t bytes)
{
    if (context == NULL || context->readNesting == 0)
        return 0;
    if (context->readBudget < bytes)
        return 1;
    context->readBudget -= bytes;
    return 0;
}
/* The destroy operation of scalars made by amfDataItemNew and its kin, and what
 * it does, inline: containers call it directly for such children. */
void zorvAmfItemDestroyOp(AMFData *self);
/* The other head operations of those scalars, and their set-up: every field is
 * set one by one (the record's few stores cost less than a memset of it). The
 * readers make scalars with it directly. */
void zorvAmfItemSerializeOp(AMFData *self, AMFDataContextSerialize *context);
void zorvAmfItemPrintOp(AMFData *self);
char *zorvAmfItemToStringOp(AMFData *self);
static inline void zorvAmfItemSetUp(AMFDataItem *item, int32_t type)
{
    item->head.objectType = type;
    item->head.destroy = zorvAmfItemDestroyOp;
    item->head.serialize = zorvAmfItemSerializeOp;
    item->head.print = zorvAmfItemPrintOp;
    item->head.toString = zorvAmfItemToStringOp;
    memset(&item->scalar, 0, sizeof item->scalar);
    item->size = 0;
}
/* Frees a scalar's text when it has a block of its own. */
static inline void zorvAmfItemFreeText(AMFDataItem *item)
{
    int32_t type = item->head.objectType;
    if ((type == AMFDataTypeString || type == AMFDataTypeLongString || type == AMFDataTypeXML) &&
        item->scalar.string != (char *)(item + 1)) {
        free(item->scalar.string);
    }
}
static inline void zorvAmfItemFreeIn(ZorvAmfThreadCache *cache, AMFDataItem *item)
{
    if (item == NULL)
        return;
    zorvAmfItemFreeText(item);
    zorvAmfRecordFreeIn(cache, item);
}
static inline void zorvAmfItemFree(AMFDataItem *item)
{
    zorvAmfItemFreeIn(zorvAmfCache(), item);
}
/* Destroys a child value: scalars of ours inline, anything else through its head. */
static inline void zorvAmfDestroyValueIn(ZorvAmfThreadCache *cache, AMFData *value)
{
    if (value == NULL || value->destroy == NULL)
        return;
    if (value->destroy == zorvAmfItemDestroyOp) {
        zorvAmfItemFreeIn(cache, (AMFDataItem *)value);
    } else {
        value->destroy(value);
    }
}
static inline void zorvAmfDestroyValue(AMFData *value)
{
    if (value == NULL || value->destroy == NULL)
        return;
    zorvAmfDestroyValueIn(zorvAmfCache(), value);
}
/* Reads one scalar at the cursor of a buffer with at least one readable byte
 * (amfDataItemDeserialize without its checks of the arguments). */
int zorvAmfReadItem(ByteBuffer *buffer, AMFDataItem **out);
int zorvAmfReadObj(AMFDataContextSerialize *context, AMFDataObj **out, uint32_t depth);
int zorvAmfReadArray(AMFDataContextSerialize *context, AMFDataList **out, uint32_t depth);

/* The context's buffer, or NULL. */
static inline ByteBuffer *zorvAmfBuffer(AMFDataContextSerialize *context)
{
    return context != NULL ? context->buffer : NULL;
}

/* Reads n (1..4) bytes big-endian at the cursor without moving it; the caller has
 * checked that they remain. */
uint32_t zorvAmfPeekUInt(ByteBuffer *buffer, uint32_t n);

/* ---- direct access to the buffer ----
 * The readers and writers here touch the buffer's memory themselves instead of
 * making one library call per field. They keep the byte buffer's rules: reads see
 * only bytes that lie in memory below the limit; each write is all or nothing, and
 * whatever the memory can't take at once (growth, a wrapped buffer that is full)
 * goes through the byte buffer's own functions as before. */

/* Unread bytes that lie in memory (what the byte buffer's reads can return). */
static inline uint32_t zorvAmfReadable(const ByteBuffer *buffer)
{
    if (buffer == NULL || buffer->bytes == NULL)
        return 0;
    uint32_t end = buffer->limit < buffer->capacity ? buffer->limit : buffer->capacity;
    return end > buffer->pos ? end - buffer->pos : 0;
}

/* The unread bytes at the cursor; only valid with zorvAmfReadable() > 0. */
static inline const uint8_t *zorvAmfCursor(const ByteBuffer *buffer)
{
    return buffer->bytes + buffer->pos;
}

static inline uint32_t zorvAmfLoad16(const uint8_t *p)
{
    return ((uint32_t)p[0] << 8) | p[1];
}

static inline uint32_t zorvAmfLoad32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline double zorvAmfLoadDouble(const uint8_t *p)
{
    uint64_t bits = ((uint64_t)zorvAmfLoad32(p) << 32) | zorvAmfLoad32(p + 4);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

/* The memory for n bytes at the cursor when the buffer already has it, else NULL
 * (the caller then writes through the byte buffer functions, which grow it). */
static inline uint8_t *zorvAmfRoom(ByteBuffer *buffer, uint64_t n)
{
    if (buffer == NULL || buffer->bytes == NULL || buffer->pos > buffer->capacity)
        return NULL;
    if ((uint64_t)(buffer->capacity - buffer->pos) < n)
        return NULL;
    return buffer->bytes + buffer->pos;
}

/* Ends a direct write of n bytes: the cursor moves past them, the limit follows. */
static inline void zorvAmfWritten(ByteBuffer *buffer, uint32_t n)
{
    buffer->pos += n;
    if (buffer->limit < buffer->pos)
        buffer->limit = buffer->pos;
}

static inline void zorvAmfStore16(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

static inline void zorvAmfStore32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

static inline void zorvAmfStoreDouble(uint8_t *p, double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    zorvAmfStore32(p, (uint32_t)(bits >> 32));
    zorvAmfStore32(p + 4, (uint32_t)bits);
}

/* Write as byteBufferPutByte, byteBufferPutUInt(.., 2 or 4), byteBufferPutDouble
 * and byteBufferPutBytes do. */
static inline void zorvAmfPutByte(ByteBuffer *buffer, uint32_t value)
{
    uint8_t *p = zorvAmfRoom(buffer, 1);
    if (p == NULL) {
        byteBufferPutByte(buffer, value);
        return;
    }
    p[0] = (uint8_t)value;
    zorvAmfWritten(buffer, 1);
}

static inline void zorvAmfPutU16(ByteBuffer *buffer, uint32_t value)
{
    uint8_t *p = zorvAmfRoom(buffer, 2);
    if (p == NULL) {
        byteBufferPutUInt(buffer, value, 2);
        return;
    }
    zorvAmfStore16(p, value);
    zorvAmfWritten(buffer, 2);
}

static inline void zorvAmfPutU32(ByteBuffer *buffer, uint32_t value)
{
    uint8_t *p = zorvAmfRoom(buffer, 4);
    if (p == NULL) {
        byteBufferPutUInt(buffer, value, 4);
        return;
    }
    zorvAmfStore32(p, value);
    zorvAmfWritten(buffer, 4);
}

static inline void zorvAmfPutDouble(ByteBuffer *buffer, double value)
{
    uint8_t *p = zorvAmfRoom(buffer, 8);
    if (p == NULL) {
        byteBufferPutDouble(buffer, value);
        return;
    }
    zorvAmfStoreDouble(p, value);
    zorvAmfWritten(buffer, 8);
}

static inline void zorvAmfPutBytes(ByteBuffer *buffer, const void *bytes, uint32_t n)
{
    uint8_t *p = n > 0 && bytes != NULL ? zorvAmfRoom(buffer, n) : NULL;
    if (p == NULL) {
        byteBufferPutBytes(buffer, bytes, n);
        return;
    }
    memcpy(p, bytes, n);
    zorvAmfWritten(buffer, n);
}

/* Numbers as text and back, always with '.' as the decimal point. */
double zorvAmfParseNumber(const char *text);
/* "%lg" of value into out (NUL-terminated, cut to size). */
void zorvAmfFormatNumber(char *out, size_t size, double value);

/* Text building that remembers a failed append, so that a text cut short by a
 * lack of memory is dropped as a whole. */
typedef struct ZorvAmfText {
    StrBuff *sb;
    int failed;
} ZorvAmfText;

void zorvAmfTextBegin(ZorvAmfText *text);
void zorvAmfTextAppend(ZorvAmfText *text, const char *s);
/* Appends "[%02d]: " with the index. */
void zorvAmfTextAppendIndex(ZorvAmfText *text, uint32_t index);
/* Appends a child's text, or the placeholder for a missing child or one without
 * a text operation. */
void zorvAmfTextAppendChild(ZorvAmfText *text, AMFData *child);
/* The finished text (the caller frees it), or NULL when any append failed. */
char *zorvAmfTextEnd(ZorvAmfText *text);

/* Writes text and a newline through the library's print hook ("NULL" for none). */
void zorvAmfPrintText(char *text);

#endif
