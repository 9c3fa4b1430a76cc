#ifndef ZORV_BYTE_BUFFER_H
#define ZORV_BYTE_BUFFER_H

/*
 * ByteBuffer: the wire library's one byte container. A block of memory with a
 * cursor (pos) and a limit, read and written with big-endian multi-byte values.
 *
 * A buffer either owns its memory (and grows it in steps of 1024 bytes) or wraps
 * memory that belongs to someone else (isWrap = 1); wrapped memory is never grown,
 * reallocated or freed, and the cursor and limit of a wrapped buffer never move
 * past its memory.
 *
 * Reads return the number of bytes read (fewer than asked, or 0, when too few
 * remain); writes write everything or nothing and return the count or 0. Sizes
 * and positions are 32-bit: a move or a growth that would pass 32 bits is refused.
 * Every function accepts a NULL buffer and then does nothing (result 0 / NULL).
 *
 * A buffer belongs to one owner and is used from one thread at a time.
 */

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

typedef struct ByteBuffer {
    uint8_t *bytes;    /* the memory; NULL for a capacity-0 buffer until its first write */
    uint32_t limit;    /* end of the valid bytes: reads stop here */
    uint32_t capacity; /* bytes of memory at `bytes` */
    uint32_t pos;      /* the cursor: reads and writes happen here and advance it */
    uint8_t isWrap;    /* 1 when the memory is not owned by this buffer */
} ByteBuffer;

/* ---- creation and ownership ---- */

/* An owned buffer of 2048 bytes. */
ZORV_API ZORV_NODISCARD ByteBuffer *byteBufferNew(void);
/* An owned buffer of `size` zero-filled bytes (capacity 0 and no memory when the
 * memory can't be had); NULL only when the record can't be allocated. */
ZORV_API ZORV_NODISCARD ByteBuffer *byteBufferNewLen(uint32_t size);
/* An owned copy of `len` bytes, pos 0, limit len. */
ZORV_API ZORV_NODISCARD ByteBuffer *byteBufferNewBytes(const void *bytes, uint32_t len);
/* A buffer over the caller's memory: limit = capacity = len, pos 0, isWrap 1. */
ZORV_API ZORV_NODISCARD ByteBuffer *byteBufferWrap(void *bytes, uint32_t len);
/* Frees the memory unless wrapped, then the record. NULL is ignored. */
ZORV_API void byteBufferDestroy(ByteBuffer *buffer);
/* Hands the memory over: whoever took byteBufferGetBuffer() now owns it. */
ZORV_API void byteBufferMarkAsWrap(ByteBuffer *buffer);

/* ---- cursor and limit ---- */

ZORV_API uint32_t byteBufferGetPos(const ByteBuffer *buffer);
/* pos = p; an owned buffer grows so that its capacity covers pos; limit is raised
 * to pos. Refused (nothing changes) for a wrapped buffer when p > capacity, or when
 * the memory can't be had. */
ZORV_API void byteBufferSetPos(ByteBuffer *buffer, uint32_t p);
/* pos += n, then as byteBufferSetPos; refused when pos + n passes 32 bits. */
ZORV_API void byteBufferIncPos(ByteBuffer *buffer, uint32_t n);
/* limit += n after bytes were placed straight into the memory (reserved with
 * byteBufferPreAllocate). Refused when limit + n would pass capacity. */
ZORV_API void byteBufferIncLimit(ByteBuffer *buffer, uint32_t n);
ZORV_API void byteBufferSetPosToLimit(ByteBuffer *buffer);
/* pos = limit = 0; memory and capacity kept. Returns 0. */
ZORV_API uint32_t byteBufferEmpty(ByteBuffer *buffer);
ZORV_API uint32_t byteBufferGetLimit(const ByteBuffer *buffer);
/* limit - pos: the unread bytes. */
ZORV_API uint32_t byteBufferGetRemaining(const ByteBuffer *buffer);
ZORV_API uint8_t *byteBufferGetBuffer(const ByteBuffer *buffer);
ZORV_API uint8_t *byteBufferGetBufferAtPos(const ByteBuffer *buffer);
/* Makes room for n bytes at pos (nothing for a wrapped buffer). Returns
 * limit - pos; callers that need the room read capacity - pos themselves. */
ZORV_API uint32_t byteBufferPreAllocate(ByteBuffer *buffer, uint32_t n);
/* Moves the unread bytes to the start; limit = their count, pos = 0.
 * Returns the new limit. */
ZORV_API uint32_t byteBufferSlideToZero(ByteBuffer *buffer);

/* ---- reads: from pos, advance pos, return the bytes read ---- */

/* Copies min(n, remaining) bytes. */
ZORV_API uint32_t byteBufferGetBytes(ByteBuffer *buffer, void *destination, uint32_t n);
/* As byteBufferGetBytes, then puts pos back. */
ZORV_API uint32_t byteBufferPeekBytes(ByteBuffer *buffer, void *destination, uint32_t n);
/* k = min(n, 4), cut to what remains; *out = those k bytes big-endian, zero-extended
 * (no sign extension); *out is 0 when nothing can be read. */
ZORV_API uint32_t byteBufferGetInt(ByteBuffer *buffer, int32_t *out, uint32_t n);
ZORV_API uint32_t byteBufferGetUInt(ByteBuffer *buffer, uint32_t *out, uint32_t n);
/* As above with k = min(n, 8). */
ZORV_API uint32_t byteBufferGetLong(ByteBuffer *buffer, int64_t *out, uint32_t n);
ZORV_API uint32_t byteBufferGetULong(ByteBuffer *buffer, uint64_t *out, uint32_t n);
/* Needs all 8 bytes: otherwise reads nothing, leaves pos, *out = 0, returns 0. */
ZORV_API uint32_t byteBufferGetDouble(ByteBuffer *buffer, double *out);

/* ---- writes: at pos, advance pos, raise limit; all or nothing ---- */

ZORV_API uint32_t byteBufferPutBytes(ByteBuffer *buffer, const void *bytes, uint32_t n);
/* One byte: the low 8 bits of value. */
ZORV_API uint32_t byteBufferPutByte(ByteBuffer *buffer, uint32_t value);
/* k = min(n, 4): the low k bytes of value, most significant first. */
ZORV_API uint32_t byteBufferPutInt(ByteBuffer *buffer, int32_t value, uint32_t n);
ZORV_API uint32_t byteBufferPutUInt(ByteBuffer *buffer, uint32_t value, uint32_t n);
/* k = min(n, 8). */
ZORV_API uint32_t byteBufferPutLong(ByteBuffer *buffer, int64_t value, uint32_t n);
ZORV_API uint32_t byteBufferPutULong(ByteBuffer *buffer, uint64_t value, uint32_t n);
/* 8 bytes, big-endian IEEE 754. */
ZORV_API uint32_t byteBufferPutDouble(ByteBuffer *buffer, double value);

ZORV_END_DECLS

#endif
