#ifndef ZORV_AMF_WRITE_H
#define ZORV_AMF_WRITE_H

/* The AMF0 writer, shared by the value sources; not part of the library's
 * interface.
 *
 * Containers write their children without going through each child's head
 * operation when the child is one of our own records: a scalar is written in
 * place with one room check for the whole value (and, in an object, its key),
 * a nested object or list by a direct call. Children with a head of their own
 * still go through their serialize operation.
 *
 * Whatever does not fit in the buffer's memory at once goes through the
 * field-by-field writers, which keep the byte buffer's rules (growth, or all or
 * nothing per field for a wrapped buffer): the bytes written are the same either
 * way. */

#include <stdint.h>
#include <string.h>

#include "amf/amf_internal.h"

/* Internal to the library: hidden, so that a comparison with their address
 * needs no load from the global offset table. */
#define ZORV_AMF_HIDDEN __attribute__((visibility("hidden")))

/* Head operations of our records; containers compare a child's serialize
 * operation with them to pick the direct path (zorvAmfItemSerializeOp is in
 * amf_internal.h). */
ZORV_AMF_HIDDEN void zorvAmfObjSerializeOp(AMFData *self, AMFDataContextSerialize *context);
/* A nested strict array. */
ZORV_AMF_HIDDEN void zorvAmfListSerializeOp(AMFData *self, AMFDataContextSerialize *context);

/* Writes any value (with a serialize operation) at the cursor of the context's
 * buffer; context is not NULL. */
ZORV_AMF_HIDDEN void zorvAmfWriteValue(AMFDataContextSerialize *context, AMFData *value);
/* Writes an Object or ECMA array (amf_obj.c); buffer is the context's. */
ZORV_AMF_HIDDEN void zorvAmfWriteObj(AMFDataContextSerialize *context, ByteBuffer *buffer, AMFDataObj *obj);
/* Writes a scalar field by field, when the memory does not have room for it whole. */
ZORV_AMF_HIDDEN void zorvAmfWriteItemSlow(ByteBuffer *buffer, const AMFDataItem *item);

/* A buffer's write position held in locals while a container writes its
 * children: p is where the next byte goes and room the bytes of memory from there
 * on (p NULL and room 0 when the buffer has no memory or its cursor is past it).
 * The buffer learns the position (zorvAmfCursorStore) before anything else
 * writes to it. */
typedef struct ZorvAmfCursor {
    uint8_t *p;
    uint32_t room;
} ZorvAmfCursor;

static inline void zorvAmfCursorLoad(ZorvAmfCursor *c, const ByteBuffer *buffer)
{
    if (buffer->bytes != NULL && buffer->pos <= buffer->capacity) {
        c->p = buffer->bytes + buffer->pos;
        c->room = buffer->capacity - buffer->pos;
    } else {
        c->p = NULL;
        c->room = 0;
    }
}

/* Moves the buffer's cursor to the written position; the limit follows. */
static inline void zorvAmfCursorStore(ByteBuffer *buffer, const ZorvAmfCursor *c)
{
    if (c->p == NULL)
        return;
    uint32_t pos = (uint32_t)(c->p - buffer->bytes);
    buffer->pos = pos;
    if (buffer->limit < pos)
        buffer->limit = pos;
}

/* After n bytes written at p. */
static inline void zorvAmfCursorSkip(ZorvAmfCursor *c, uint32_t n)
{
    c->p += n;
    c->room -= n;
}

/* Copies n bytes that do not overlap; short runs (keys, most texts) without a
 * library call. */
static inline __attribute__((always_inline)) void zorvAmfCopy(uint8_t *dst, const void *source, size_t n)
{
    const uint8_t *s = source;
    if (n <= 16) {
        if (n >= 8) {
            uint64_t a, b;
            memcpy(&a, s, 8);
            memcpy(&b, s + n - 8, 8);
            memcpy(dst, &a, 8);
            memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4) {
            uint32_t a, b;
            memcpy(&a, s, 4);
            memcpy(&b, s + n - 4, 4);
            memcpy(dst, &a, 4);
            memcpy(dst + n - 4, &b, 4);
        } else if (n > 0) {
            uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
            dst[0] = a;
            dst[n / 2] = b;
            dst[n - 1] = c;
        }
    } else if (n <= 32) {
        uint8_t a[16], b[16];
        memcpy(a, s, 16);
        memcpy(b, s + n - 16, 16);
        memcpy(dst, a, 16);
        memcpy(dst + n - 16, b, 16);
    } else {
        memcpy(dst, s, n);
    }
}

static inline void zorvAmfStoreBE64(uint8_t *p, double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    bits = __builtin_bswap64(bits);
    memcpy(p, &bits, sizeof bits);
}

static inline void zorvAmfStoreBE16(uint8_t *p, uint32_t value)
{
    uint16_t be = __builtin_bswap16((uint16_t)value);
    memcpy(p, &be, sizeof be);
}

static inline void zorvAmfStoreBE32(uint8_t *p, uint32_t value)
{
    uint32_t be = __builtin_bswap32(value);
    memcpy(p, &be, sizeof be);
}

/* Writes the whole scalar at p when `room` bytes take it and returns its size
 * (at least 1); returns 0 and writes nothing otherwise. */
static inline __attribute__((always_inline)) uint32_t zorvAmfPutScalar(uint8_t *p, uint32_t room,
                                                                       const AMFDataItem *item)
{
    int32_t type = item->head.objectType;
    switch (type) {
        case AMFDataTypeNumber:
            if (room < 9)
                return 0;
            p[0] = AMFDataTypeNumber;
            zorvAmfStoreBE64(p + 1, item->scalar.number);
            return 9;
        case AMFDataTypeString:
        case AMFDataTypeLongString:
        case AMFDataTypeXML: {
            const char *text = item->scalar.string;
            uint32_t len = text != NULL ? item->size : 0;
            if (type == AMFDataTypeString && len < 65536) {
                if (room < 3 || room - 3 < len)
                    return 0;
                p[0] = AMFDataTypeString;
                zorvAmfStoreBE16(p + 1, len);
                zorvAmfCopy(p + 3, text, len);
                return 3 + len;
            }
            /* A String from 65536 bytes on goes out as a Long string. */
            if (room < 5 || room - 5 < len)
                return 0;
            p[0] = (uint8_t)(type == AMFDataTypeString ? AMFDataTypeLongString : type);
            zorvAmfStoreBE32(p + 1, len);
            if (len > 0)
                memcpy(p + 5, text, len);
            return 5 + len;
        }
        case AMFDataTypeBoolean:
            if (room < 2)
                return 0;
            p[0] = AMFDataTypeBoolean;
            p[1] = item->scalar.boolean;
            return 2;
        case AMFDataTypeDate:
            if (room < 11)
                return 0;
            p[0] = AMFDataTypeDate;
            zorvAmfStoreBE64(p + 1, item->scalar.number);
            zorvAmfStoreBE16(p + 9, item->size & 0xFFFF);
            return 11;
        case AMFDataTypeInteger:
            if (room < 9)
                return 0;
            p[0] = AMFDataTypeInteger;
            zorvAmfStoreBE64(p + 1, (double)item->scalar.integer);
            return 9;
        default: /* Null, Undefined and any other type: the marker alone */
            if (room < 1)
                return 0;
            p[0] = (uint8_t)type;
            return 1;
    }
}

/* Writes an object's key field (length and bytes) and then the whole scalar at p
 * when `room` bytes take both, and returns their size; returns 0 and writes
 * nothing otherwise. Numbers and short Strings, the bulk of every object, take
 * one room check. */
static inline __attribute__((always_inline)) uint32_t zorvAmfPutKeyed(uint8_t *p, uint32_t room, const char *key,
                                                                      uint32_t keyLength, const AMFDataItem *item)
{
    int32_t type = item->head.objectType;
    if (type == AMFDataTypeNumber) {
        uint64_t need = (uint64_t)keyLength + 11;
        if (room < need)
            return 0;
        zorvAmfStoreBE16(p, keyLength);
        zorvAmfCopy(p + 2, key, keyLength);
        p += 2 + keyLength;
        p[0] = AMFDataTypeNumber;
        zorvAmfStoreBE64(p + 1, item->scalar.number);
        return (uint32_t)need;
    }
    if (type == AMFDataTypeString && item->scalar.string != NULL && item->size < 65536) {
        uint32_t len = item->size;
        uint64_t need = (uint64_t)keyLength + 5 + len;
        if (room < need)
            return 0;
        zorvAmfStoreBE16(p, keyLength);
        zorvAmfCopy(p + 2, key, keyLength);
        p += 2 + keyLength;
        p[0] = AMFDataTypeString;
        zorvAmfStoreBE16(p + 1, len);
        zorvAmfCopy(p + 3, item->scalar.string, len);
        return (uint32_t)need;
    }
    if (room < 2 || room - 2 < keyLength)
        return 0;
    uint32_t n = zorvAmfPutScalar(p + 2 + keyLength, room - 2 - keyLength, item);
    if (n == 0)
        return 0;
    zorvAmfStoreBE16(p, keyLength);
    zorvAmfCopy(p + 2, key, keyLength);
    return 2 + keyLength + n;
}

/* Writes one of our scalars. */
static inline void zorvAmfWriteItem(ByteBuffer *buffer, const AMFDataItem *item)
{
    ZorvAmfCursor c;
    zorvAmfCursorLoad(&c, buffer);
    uint32_t n = c.room != 0 ? zorvAmfPutScalar(c.p, c.room, item) : 0;
    if (n != 0) {
        zorvAmfCursorSkip(&c, n);
        zorvAmfCursorStore(buffer, &c);
    } else {
        zorvAmfWriteItemSlow(buffer, item);
    }
}

#endif
