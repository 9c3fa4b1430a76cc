#ifndef ZORV_BUFFER_UTILS_H
#define ZORV_BUFFER_UTILS_H

/*
 * Big-endian integers over raw byte arrays, the CRC-32 of MPEG-2 sections, the
 * start codes of H.264 and H.265 byte streams and a hex dump. None of these checks
 * bounds: the caller passes ranges that exist.
 */

#include <stddef.h>
#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* The len bytes at pos read big-endian; len 0 gives 0; of more than 4 bytes the
 * last 4 count. */
ZORV_API uint32_t bufferUtilsBufferToInt(const uint8_t *bytes, uint32_t pos, uint32_t len);
/* The same as 64 bits (of more than 8 bytes the last 8 count). */
ZORV_API uint64_t bufferUtilsBufferToLong(const uint8_t *bytes, uint32_t pos, uint32_t len);

/* Write the low len bytes of value big-endian at pos. A len above the width writes
 * the value as if widened (zeros, or the sign for the signed forms) in front. */
ZORV_API void bufferUtilsUIntToByteArray(uint32_t value, uint8_t *bytes, uint32_t pos, uint32_t len);
ZORV_API void bufferUtilsIntToByteArray(int32_t value, uint8_t *bytes, uint32_t pos, uint32_t len);
ZORV_API void bufferUtilsULongToByteArray(uint64_t value, uint8_t *bytes, uint32_t pos, uint32_t len);
ZORV_API void bufferUtilsLongToByteArray(int64_t value, uint8_t *bytes, uint32_t pos, uint32_t len);

/* 1 when the len bytes at pos equal the first len bytes of pattern (len 0: 1). */
ZORV_API int bufferUtilsTestBufferStr(const char *pattern, const uint8_t *bytes, uint32_t pos, uint32_t len);

/* Copies len bytes; the ranges must not overlap. */
ZORV_API void bufferUtilsArraycopy(const uint8_t *source, uint32_t srcPos, uint8_t *destination, uint32_t dstPos,
                                   uint32_t len);

/* The CRC register after the len bytes at pos. Started at 0xFFFFFFFF, the result
 * stored least significant byte first is the CRC-32/MPEG-2 in big-endian order. */
ZORV_API uint32_t bufferUtilsCRC32(uint32_t crc, const uint8_t *bytes, uint32_t pos, uint32_t len);

/* Where the next Annex-B start code in bytes[from, end) begins, or end when there
 * is none: 00 00 01, taken as the 4-byte 00 00 00 01 when a zero at or after from
 * precedes it. *codeLength (when given) gets 3 or 4, or 0 when there is none. The
 * one walker of start codes: the transport's conversions, the platform's encoder
 * output and the client's received video all use it. Reads only bytes[from, end). */
ZORV_API size_t bufferUtilsNextStartCode(const uint8_t *bytes, size_t from, size_t end, uint32_t *codeLength);
/* The next 4-byte start code 00 00 00 01 lying wholly in bytes[from, end), or end:
 * 3-byte codes do not count. */
ZORV_API size_t bufferUtilsNextStartCode4(const uint8_t *bytes, size_t from, size_t end);

/* Hex dump of up to 20480 bytes through the library's print hook. */
ZORV_API void bufferUtilsPrintBuffer(const uint8_t *bytes, uint32_t pos, uint32_t len);

ZORV_END_DECLS

#endif
