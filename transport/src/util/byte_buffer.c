/*
 * A byte buffer with a cursor (pos) and an end of data (limit), over either owned heap memory that
 * grows on demand or caller memory that is only wrapped. Writes store at pos through reserve,
 * advance pos and raise the limit to it. Reads take bytes from pos up to the smaller of limit and
 * capacity and advance pos. Integers move big-endian in 1 to 4 or 1 to 8 bytes. Growth uses
 * realloc, so a pointer from byteBufferGetBuffer or byteBufferGetBufferAtPos is stale after any
 * write, SetPos or PreAllocate that grows the buffer.
 */
#include <zorv/byte_buffer.h>

#include <stdlib.h>
#include <string.h>

#define BYTE_BUFFER_DEFAULT_SIZE 2048u
#define BYTE_BUFFER_STEP 1024u

/* Makes sure the n bytes at `at` lie in the buffer's memory, growing an owned
 * buffer when they don't. Returns 1 when they do (afterwards), 0 when the room
 * can't be had; the buffer is then unchanged. All arithmetic is 64-bit so that
 * nothing wraps; a size that would pass 32 bits is refused. */
static int reserve(ByteBuffer *buffer, uint64_t at, uint64_t n)
{
    uint64_t end = at + n;
    if (buffer->isWrap) {
        return end <= buffer->capacity;
    }
    if (buffer->bytes != NULL && end <= buffer->capacity) {
        return 1;
    }
    /* The smallest multiple of the step strictly above at + n. */
    uint64_t newCapacity = (end + BYTE_BUFFER_STEP) / BYTE_BUFFER_STEP * BYTE_BUFFER_STEP;
    /* For example, end 100 yields 1024 and end 2048 yields 3072. */
    if (newCapacity > UINT32_MAX) {
        return 0;
    }
    /* realloc on a NULL bytes pointer allocates afresh; on failure the old block stays where it
       was, leaving the buffer unchanged. */
    uint8_t *grown = realloc(buffer->bytes, (size_t)newCapacity);
    if (grown == NULL) {
        return 0;
    }
    uint32_t oldCapacity = buffer->bytes != NULL ? buffer->capacity : 0;
    /* The new tail is zeroed, so never-written bytes in fresh memory read as zeros. An owned
       buffer without memory counts as capacity 0 here. */
    memset(grown + oldCapacity, 0, (size_t)(newCapacity - oldCapacity));
    buffer->bytes = grown;
    buffer->capacity = (uint32_t)newCapacity;
    return 1;
}

/* Unread bytes that lie in memory. */
static uint32_t readable(const ByteBuffer *buffer)
{
    /* Counts the bytes between pos and the smaller of limit and capacity; without memory there are
       none. */
    if (buffer == NULL || buffer->bytes == NULL) {
        return 0;
    }
    uint32_t end = buffer->limit < buffer->capacity ? buffer->limit : buffer->capacity;
    return end > buffer->pos ? end - buffer->pos : 0;
}

static void raiseLimit(ByteBuffer *buffer)
{
    /* Keeps limit at least pos, so a write past the old end extends the data. */
    if (buffer->limit < buffer->pos) {
        buffer->limit = buffer->pos;
    }
}

/* ---- creation and ownership ---- */

ByteBuffer *byteBufferNew(void)
{
    return byteBufferNewLen(BYTE_BUFFER_DEFAULT_SIZE);
}

ByteBuffer *byteBufferNewLen(uint32_t size)
{
    /* calloc leaves pos, limit and isWrap at zero, giving an owned, empty buffer; with size 0 no
       memory is made until the first write. */
    ByteBuffer *buffer = calloc(1, sizeof *buffer);
    if (buffer == NULL) {
        return NULL;
    }
    if (size > 0) {
        buffer->bytes = calloc(size, 1);
        /* A failed data allocation still returns the buffer, with capacity 0; reserve tries again
           on the first write. */
        buffer->capacity = buffer->bytes != NULL ? size : 0;
    }
    return buffer;
}

ByteBuffer *byteBufferNewBytes(const void *bytes, uint32_t len)
{
    ByteBuffer *buffer = byteBufferNewLen(len);
    /* The copy is readable at once, with pos 0 and limit len. With NULL bytes the buffer keeps len
       zeroed bytes but limit 0. */
    if (buffer != NULL && buffer->bytes != NULL && bytes != NULL && len > 0) {
        memcpy(buffer->bytes, bytes, len);
        buffer->limit = len;
    }
    return buffer;
}

ByteBuffer *byteBufferWrap(void *bytes, uint32_t len)
{
    ByteBuffer *buffer = calloc(1, sizeof *buffer);
    if (buffer == NULL) {
        return NULL;
    }
    if (bytes == NULL) {
        len = 0;
    }
    /* The caller keeps ownership of bytes; the whole region counts as data, and since the buffer
       never grows, writes past len fail. */
    buffer->bytes = bytes;
    buffer->limit = len;
    buffer->capacity = len;
    buffer->isWrap = 1;
    return buffer;
}

void byteBufferDestroy(ByteBuffer *buffer)
{
    if (buffer == NULL) {
        return;
    }
    /* Wrapped memory is left to its owner. */
    if (!buffer->isWrap) {
        free(buffer->bytes);
    }
    free(buffer);
}

void byteBufferMarkAsWrap(ByteBuffer *buffer)
{
    /* From here on the buffer neither frees nor grows its memory, whoever allocated it. */
    if (buffer != NULL) {
        buffer->isWrap = 1;
    }
}

/* ---- cursor and limit ---- */

uint32_t byteBufferGetPos(const ByteBuffer *buffer)
{
    return buffer != NULL ? buffer->pos : 0;
}

void byteBufferSetPos(ByteBuffer *buffer, uint32_t p)
{
    /* An owned buffer grows so that p lies within capacity; a wrapped buffer ignores a p past its
       end. A p beyond the limit makes the gap part of the data, holding whatever the memory there
       contains. */
    if (buffer == NULL || !reserve(buffer, p, 0)) {
        return;
    }
    buffer->pos = p;
    raiseLimit(buffer);
}

void byteBufferIncPos(ByteBuffer *buffer, uint32_t n)
{
    if (buffer == NULL) {
        return;
    }
    /* The 64-bit sum catches a move that would wrap past 32 bits; such a move is ignored. */
    uint64_t p = (uint64_t)buffer->pos + n;
    if (p > UINT32_MAX) {
        return;
    }
    byteBufferSetPos(buffer, (uint32_t)p);
}

void byteBufferIncLimit(ByteBuffer *buffer, uint32_t n)
{
    if (buffer == NULL) {
        return;
    }
    uint64_t limit = (uint64_t)buffer->limit + n;
    if (limit > buffer->capacity) {
        /* Those bytes can't have been placed in memory: admitting them would let
         * reads run past it. */
        return;
    }
    /* Admits n bytes that already sit in memory past the limit as data. */
    buffer->limit = (uint32_t)limit;
}

void byteBufferSetPosToLimit(ByteBuffer *buffer)
{
    if (buffer != NULL) {
        buffer->pos = buffer->limit;
    }
}

uint32_t byteBufferEmpty(ByteBuffer *buffer)
{
    if (buffer != NULL) {
        /* Memory and contents stay; only the cursor and limit reset, and the return is always 0. */
        buffer->pos = 0;
        buffer->limit = 0;
    }
    return 0;
}

uint32_t byteBufferGetLimit(const ByteBuffer *buffer)
{
    return buffer != NULL ? buffer->limit : 0;
}

uint32_t byteBufferGetRemaining(const ByteBuffer *buffer)
{
    /* Unlike readable, this does not clamp to capacity. */
    if (buffer == NULL || buffer->limit < buffer->pos) {
        return 0;
    }
    return buffer->limit - buffer->pos;
}

uint8_t *byteBufferGetBuffer(const ByteBuffer *buffer)
{
    return buffer != NULL ? buffer->bytes : NULL;
}

uint8_t *byteBufferGetBufferAtPos(const ByteBuffer *buffer)
{
    if (buffer == NULL || buffer->bytes == NULL) {
        return NULL;
    }
    return buffer->bytes + buffer->pos;
}

uint32_t byteBufferPreAllocate(ByteBuffer *buffer, uint32_t n)
{
    if (buffer == NULL) {
        return 0;
    }
    /* The result is limit - pos, not the room reserved, and a failed growth goes unreported: a
       fresh buffer returns 0 even after reserving n bytes. */
    if (!buffer->isWrap) {
        (void)reserve(buffer, buffer->pos, n);
    }
    return byteBufferGetRemaining(buffer);
}

uint32_t byteBufferSlideToZero(ByteBuffer *buffer)
{
    if (buffer == NULL) {
        return 0;
    }
    /* With pos at 0 nothing moves, and the limit is the data length. */
    if (buffer->pos == 0) {
        return buffer->limit;
    }
    uint32_t count = readable(buffer);
    if (count > 0) {
        /* memmove, because source and destination overlap: pos 10 with limit 30 moves 20 bytes to
           the front and leaves limit 20. */
        memmove(buffer->bytes, buffer->bytes + buffer->pos, count);
    }
    buffer->limit = count;
    buffer->pos = 0;
    return count;
}

/* ---- reads ---- */

uint32_t byteBufferGetBytes(ByteBuffer *buffer, void *destination, uint32_t n)
{
    uint32_t available = readable(buffer);
    uint32_t k = n < available ? n : available;
    /* A NULL buffer or destination copies nothing and leaves pos alone; a short buffer yields
       fewer than n bytes. */
    if (k == 0 || destination == NULL) {
        return 0;
    }
    memcpy(destination, buffer->bytes + buffer->pos, k);
    buffer->pos += k;
    return k;
}

uint32_t byteBufferPeekBytes(ByteBuffer *buffer, void *destination, uint32_t n)
{
    uint32_t start = byteBufferGetPos(buffer);
    uint32_t k = byteBufferGetBytes(buffer, destination, n);
    if (buffer != NULL) {
        /* Restoring pos leaves the buffer as it was, so the read consumes nothing. */
        buffer->pos = start;
    }
    return k;
}

/* Reads min(n, width, what remains) bytes big-endian, zero-extended. */
static uint32_t readBigEndian(ByteBuffer *buffer, uint64_t *out, uint32_t n, uint32_t width)
{
    *out = 0;
    uint32_t available = readable(buffer);
    /* n over width is clamped, so asking an int for 6 bytes reads 4. With only 01 02 left, n 4
       reads 2 bytes and yields 0x0102. */
    uint32_t k = n < width ? n : width;
    if (k > available) {
        k = available;
    }
    if (k == 0) {
        return 0;
    }
    const uint8_t *p = buffer->bytes + buffer->pos;
    uint64_t value = 0;
    for (uint32_t i = 0; i < k; ++i) {
        value = (value << 8) | p[i];
    }
    buffer->pos += k;
    *out = value;
    return k;
}

uint32_t byteBufferGetInt(ByteBuffer *buffer, int32_t *out, uint32_t n)
{
    uint64_t value;
    uint32_t k = readBigEndian(buffer, &value, n, 4);
    /* No sign extension: a single byte FF reads as 255, and only a full 4-byte read can give a
       negative value. */
    if (out != NULL) {
        *out = (int32_t)(uint32_t)value;
    }
    return k;
}

uint32_t byteBufferGetUInt(ByteBuffer *buffer, uint32_t *out, uint32_t n)
{
    uint64_t value;
    uint32_t k = readBigEndian(buffer, &value, n, 4);
    if (out != NULL) {
        *out = (uint32_t)value;
    }
    return k;
}

uint32_t byteBufferGetLong(ByteBuffer *buffer, int64_t *out, uint32_t n)
{
    uint64_t value;
    uint32_t k = readBigEndian(buffer, &value, n, 8);
    /* As with byteBufferGetInt, only a full 8-byte read can give a negative value. */
    if (out != NULL) {
        *out = (int64_t)value;
    }
    return k;
}

uint32_t byteBufferGetULong(ByteBuffer *buffer, uint64_t *out, uint32_t n)
{
    uint64_t value;
    uint32_t k = readBigEndian(buffer, &value, n, 8);
    if (out != NULL) {
        *out = value;
    }
    return k;
}

uint32_t byteBufferGetDouble(ByteBuffer *buffer, double *out)
{
    if (out != NULL) {
        *out = 0;
    }
    /* A double needs all 8 bytes; with fewer, pos stays and the result is 0. */
    if (readable(buffer) < 8) {
        return 0;
    }
    uint64_t bits;
    readBigEndian(buffer, &bits, 8, 8);
    if (out != NULL) {
        /* The 64 bits read big-endian are reinterpreted as the double, mirroring
           byteBufferPutDouble. */
        memcpy(out, &bits, sizeof bits);
    }
    return 8;
}

/* ---- writes ---- */

static uint32_t putRaw(ByteBuffer *buffer, const uint8_t *source, uint32_t n)
{
    /* Either all n bytes fit or nothing is written; pos and limit change only on success. */
    if (buffer == NULL || n == 0 || !reserve(buffer, buffer->pos, n)) {
        return 0;
    }
    memcpy(buffer->bytes + buffer->pos, source, n);
    buffer->pos += n;
    raiseLimit(buffer);
    return n;
}

static uint32_t putBigEndian(ByteBuffer *buffer, uint64_t value, uint32_t n, uint32_t width)
{
    /* Only the low k bytes are kept: byteBufferPutUInt of 0x12345678 with n 2 writes 56 78, and n
       0 writes nothing. */
    uint32_t k = n < width ? n : width;
    uint8_t bytes[8];
    for (uint32_t i = 0; i < k; ++i) {
        bytes[k - 1 - i] = (uint8_t)(value >> (8 * i));
    }
    return putRaw(buffer, bytes, k);
}

uint32_t byteBufferPutBytes(ByteBuffer *buffer, const void *bytes, uint32_t n)
{
    if (bytes == NULL) {
        return 0;
    }
    return putRaw(buffer, bytes, n);
}

uint32_t byteBufferPutByte(ByteBuffer *buffer, uint32_t value)
{
    /* Only the low 8 bits of value are stored. */
    uint8_t byte = (uint8_t)value;
    return putRaw(buffer, &byte, 1);
}

uint32_t byteBufferPutInt(ByteBuffer *buffer, int32_t value, uint32_t n)
{
    /* A negative value goes in as two's complement, so -1 with n 2 writes FF FF. */
    return putBigEndian(buffer, (uint32_t)value, n, 4);
}

uint32_t byteBufferPutUInt(ByteBuffer *buffer, uint32_t value, uint32_t n)
{
    return putBigEndian(buffer, value, n, 4);
}

uint32_t byteBufferPutLong(ByteBuffer *buffer, int64_t value, uint32_t n)
{
    return putBigEndian(buffer, (uint64_t)value, n, 8);
}

uint32_t byteBufferPutULong(ByteBuffer *buffer, uint64_t value, uint32_t n)
{
    return putBigEndian(buffer, value, n, 8);
}

uint32_t byteBufferPutDouble(ByteBuffer *buffer, double value)
{
    uint64_t bits;
    /* The double's bits, taken as a uint64, go out big-endian in 8 bytes. */
    memcpy(&bits, &value, sizeof bits);
    return putBigEndian(buffer, bits, 8, 8);
}
