/*
 * Stateless big-endian integer codecs over raw byte arrays, a table-driven CRC update, a hex dump
 * and a scanner for 00 00 01 and 00 00 00 01 start codes. Every function addresses the array as a
 * base pointer plus an offset pos and a length, and none checks that pos + len lies inside the
 * array, so callers must ensure it. The CRC function takes and returns the running register, so a
 * long input can be fed in pieces. The start-code scanners return offsets into a [from, end)
 * range, with end meaning none was found.
 */
#include <zorv/buffer_utils.h>

#include <string.h>

#include <zorv/zorv_log.h>

#include "util/buffer_utils_internal.h"

/* Indexed by the low byte of the CRC register XORed with the next input byte; in this file only
   bufferUtilsCRC32 reads it. */
const uint32_t CRC32INIT[256] = {
    0x00000000U, 0xB71DC104U, 0x6E3B8209U, 0xD926430DU, 0xDC760413U, 0x6B6BC517U, 0xB24D861AU, 0x0550471EU, 0xB8ED0826U,
    0x0FF0C922U, 0xD6D68A2FU, 0x61CB4B2BU, 0x649B0C35U, 0xD386CD31U, 0x0AA08E3CU, 0xBDBD4F38U, 0x70DB114CU, 0xC7C6D048U,
    0x1EE09345U, 0xA9FD5241U, 0xACAD155FU, 0x1BB0D45BU, 0xC2969756U, 0x758B5652U, 0xC836196AU, 0x7F2BD86EU, 0xA60D9B63U,
    0x11105A67U, 0x14401D79U, 0xA35DDC7DU, 0x7A7B9F70U, 0xCD665E74U, 0xE0B62398U, 0x57ABE29CU, 0x8E8DA191U, 0x39906095U,
    0x3CC0278BU, 0x8BDDE68FU, 0x52FBA582U, 0xE5E66486U, 0x585B2BBEU, 0xEF46EABAU, 0x3660A9B7U, 0x817D68B3U, 0x842D2FADU,
    0x3330EEA9U, 0xEA16ADA4U, 0x5D0B6CA0U, 0x906D32D4U, 0x2770F3D0U, 0xFE56B0DDU, 0x494B71D9U, 0x4C1B36C7U, 0xFB06F7C3U,
    0x2220B4CEU, 0x953D75CAU, 0x28803AF2U, 0x9F9DFBF6U, 0x46BBB8FBU, 0xF1A679FFU, 0xF4F63EE1U, 0x43EBFFE5U, 0x9ACDBCE8U,
    0x2DD07DECU, 0x77708634U, 0xC06D4730U, 0x194B043DU, 0xAE56C539U, 0xAB068227U, 0x1C1B4323U, 0xC53D002EU, 0x7220C12AU,
    0xCF9D8E12U, 0x78804F16U, 0xA1A60C1BU, 0x16BBCD1FU, 0x13EB8A01U, 0xA4F64B05U, 0x7DD00808U, 0xCACDC90CU, 0x07AB9778U,
    0xB0B6567CU, 0x69901571U, 0xDE8DD475U, 0xDBDD936BU, 0x6CC0526FU, 0xB5E61162U, 0x02FBD066U, 0xBF469F5EU, 0x085B5E5AU,
    0xD17D1D57U, 0x6660DC53U, 0x63309B4DU, 0xD42D5A49U, 0x0D0B1944U, 0xBA16D840U, 0x97C6A5ACU, 0x20DB64A8U, 0xF9FD27A5U,
    0x4EE0E6A1U, 0x4BB0A1BFU, 0xFCAD60BBU, 0x258B23B6U, 0x9296E2B2U, 0x2F2BAD8AU, 0x98366C8EU, 0x41102F83U, 0xF60DEE87U,
    0xF35DA999U, 0x4440689DU, 0x9D662B90U, 0x2A7BEA94U, 0xE71DB4E0U, 0x500075E4U, 0x892636E9U, 0x3E3BF7EDU, 0x3B6BB0F3U,
    0x8C7671F7U, 0x555032FAU, 0xE24DF3FEU, 0x5FF0BCC6U, 0xE8ED7DC2U, 0x31CB3ECFU, 0x86D6FFCBU, 0x8386B8D5U, 0x349B79D1U,
    0xEDBD3ADCU, 0x5AA0FBD8U, 0xEEE00C69U, 0x59FDCD6DU, 0x80DB8E60U, 0x37C64F64U, 0x3296087AU, 0x858BC97EU, 0x5CAD8A73U,
    0xEBB04B77U, 0x560D044FU, 0xE110C54BU, 0x38368646U, 0x8F2B4742U, 0x8A7B005CU, 0x3D66C158U, 0xE4408255U, 0x535D4351U,
    0x9E3B1D25U, 0x2926DC21U, 0xF0009F2CU, 0x471D5E28U, 0x424D1936U, 0xF550D832U, 0x2C769B3FU, 0x9B6B5A3BU, 0x26D61503U,
    0x91CBD407U, 0x48ED970AU, 0xFFF0560EU, 0xFAA01110U, 0x4DBDD014U, 0x949B9319U, 0x2386521DU, 0x0E562FF1U, 0xB94BEEF5U,
    0x606DADF8U, 0xD7706CFCU, 0xD2202BE2U, 0x653DEAE6U, 0xBC1BA9EBU, 0x0B0668EFU, 0xB6BB27D7U, 0x01A6E6D3U, 0xD880A5DEU,
    0x6F9D64DAU, 0x6ACD23C4U, 0xDDD0E2C0U, 0x04F6A1CDU, 0xB3EB60C9U, 0x7E8D3EBDU, 0xC990FFB9U, 0x10B6BCB4U, 0xA7AB7DB0U,
    0xA2FB3AAEU, 0x15E6FBAAU, 0xCCC0B8A7U, 0x7BDD79A3U, 0xC660369BU, 0x717DF79FU, 0xA85BB492U, 0x1F467596U, 0x1A163288U,
    0xAD0BF38CU, 0x742DB081U, 0xC3307185U, 0x99908A5DU, 0x2E8D4B59U, 0xF7AB0854U, 0x40B6C950U, 0x45E68E4EU, 0xF2FB4F4AU,
    0x2BDD0C47U, 0x9CC0CD43U, 0x217D827BU, 0x9660437FU, 0x4F460072U, 0xF85BC176U, 0xFD0B8668U, 0x4A16476CU, 0x93300461U,
    0x242DC565U, 0xE94B9B11U, 0x5E565A15U, 0x87701918U, 0x306DD81CU, 0x353D9F02U, 0x82205E06U, 0x5B061D0BU, 0xEC1BDC0FU,
    0x51A69337U, 0xE6BB5233U, 0x3F9D113EU, 0x8880D03AU, 0x8DD09724U, 0x3ACD5620U, 0xE3EB152DU, 0x54F6D429U, 0x7926A9C5U,
    0xCE3B68C1U, 0x171D2BCCU, 0xA000EAC8U, 0xA550ADD6U, 0x124D6CD2U, 0xCB6B2FDFU, 0x7C76EEDBU, 0xC1CBA1E3U, 0x76D660E7U,
    0xAFF023EAU, 0x18EDE2EEU, 0x1DBDA5F0U, 0xAAA064F4U, 0x738627F9U, 0xC49BE6FDU, 0x09FDB889U, 0xBEE0798DU, 0x67C63A80U,
    0xD0DBFB84U, 0xD58BBC9AU, 0x62967D9EU, 0xBBB03E93U, 0x0CADFF97U, 0xB110B0AFU, 0x060D71ABU, 0xDF2B32A6U, 0x6836F3A2U,
    0x6D66B4BCU, 0xDA7B75B8U, 0x035D36B5U, 0xB440F7B1U,
};

/* Folds len bytes from pos into an integer, first byte most significant: bytes 12 34 with len 2
   give 0x1234. len 0 gives 0; with len above 4 the leading bytes shift out and only the last four
   remain. */
uint32_t bufferUtilsBufferToInt(const uint8_t *bytes, uint32_t pos, uint32_t len)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < len; ++i) {
        value = (value << 8) | bytes[pos + i];
    }
    return value;
}

/* Same folding as bufferUtilsBufferToInt at 64 bits: beyond 8 bytes only the last eight count. */
uint64_t bufferUtilsBufferToLong(const uint8_t *bytes, uint32_t pos, uint32_t len)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < len; ++i) {
        value = (value << 8) | bytes[pos + i];
    }
    return value;
}

/* Writes len bytes of value big-endian; bytes beyond the value's width (64 bits
 * here) take the fill byte. */
static void writeBigEndian(uint64_t value, uint8_t fill, uint32_t width, uint8_t *bytes, uint32_t pos, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        /* i counts from the least significant byte, which lands at the right end. Comparing i with
           width keeps the shift below 64 bits, where it would be undefined. With len under 8 only
           the low len bytes are written, so the value is cut. */
        bytes[pos + len - 1 - i] = i < width ? (uint8_t)(value >> (8 * i)) : fill;
    }
}

void bufferUtilsUIntToByteArray(uint32_t value, uint8_t *bytes, uint32_t pos, uint32_t len)
{
    /* A uint32 widened to 64 bits has zero high bytes, so len 6 writes two zero bytes and then the
       four value bytes. */
    writeBigEndian(value, 0x00, 8, bytes, pos, len);
}

void bufferUtilsIntToByteArray(int32_t value, uint8_t *bytes, uint32_t pos, uint32_t len)
{
    /* Sign extension through int64 makes the high bytes of a negative value FF, so -2 with len 3
       writes FF FF FE; the fill byte carries that past 8 bytes. */
    writeBigEndian((uint64_t)(int64_t)value, value < 0 ? 0xFF : 0x00, 8, bytes, pos, len);
}

void bufferUtilsULongToByteArray(uint64_t value, uint8_t *bytes, uint32_t pos, uint32_t len)
{
    writeBigEndian(value, 0x00, 8, bytes, pos, len);
}

void bufferUtilsLongToByteArray(int64_t value, uint8_t *bytes, uint32_t pos, uint32_t len)
{
    writeBigEndian((uint64_t)value, value < 0 ? 0xFF : 0x00, 8, bytes, pos, len);
}

int bufferUtilsTestBufferStr(const char *pattern, const uint8_t *bytes, uint32_t pos, uint32_t len)
{
    /* An empty comparison matches without touching either pointer. */
    if (len == 0) {
        return 1;
    }
    /* memcmp compares exactly len raw bytes and does not stop at a NUL, so pattern needs len
       readable bytes. */
    return memcmp(pattern, bytes + pos, len) == 0 ? 1 : 0;
}

void bufferUtilsArraycopy(const uint8_t *source, uint32_t srcPos, uint8_t *destination, uint32_t dstPos, uint32_t len)
{
    /* Skipping len 0 keeps memcpy away from null pointers on an empty copy; the two regions must
       not overlap, as memcpy requires. */
    if (len > 0) {
        memcpy(destination + dstPos, source + srcPos, len);
    }
}

/* No initial or final XOR is applied here, so feeding a and then b in two calls gives the same
   register as one call over a followed by b; the caller picks the starting value. */
uint32_t bufferUtilsCRC32(uint32_t crc, const uint8_t *bytes, uint32_t pos, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        /* The register shifts right one byte per input byte, and the table entry chosen by the
           byte leaving it is mixed back in. */
        crc = (crc >> 8) ^ CRC32INIT[(crc & 0xFFu) ^ bytes[pos + i]];
    }
    return crc;
}

#define PRINT_BUFFER_MAX 20480u
#define PRINT_BUFFER_PER_LINE 16u

void bufferUtilsPrintBuffer(const uint8_t *bytes, uint32_t pos, uint32_t len)
{
    static const char digits[] = "0123456789abcdef";
    /* At most 20480 bytes are dumped; a NULL array dumps nothing but still logs one empty line. */
    uint32_t total = len < PRINT_BUFFER_MAX ? len : PRINT_BUFFER_MAX;
    if (bytes == NULL) {
        total = 0;
    }
    /* Room for 16 bytes of three characters each, the extra space after the eighth byte and the
       NUL (16 * 3 + 2); the text column holds 16 characters, its extra space and the NUL. */
    char hex[PRINT_BUFFER_PER_LINE * 3 + 2];
    char text[PRINT_BUFFER_PER_LINE + 2];
    uint32_t done = 0;
    for (;;) {
        uint32_t count = total - done;
        if (count > PRINT_BUFFER_PER_LINE) {
            count = PRINT_BUFFER_PER_LINE;
        }
        size_t h = 0;
        size_t t = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t b = bytes[pos + done + i];
            hex[h++] = digits[b >> 4];
            hex[h++] = digits[b & 0xF];
            hex[h++] = ' ';
            /* Bytes below 33 or above 127, space included, show as '.'. */
            text[t++] = (b >= 33 && b <= 127) ? (char)b : '.';
            if (i == 7) {
                hex[h++] = ' ';
                text[t++] = ' ';
            }
        }
        hex[h] = '\0';
        text[t] = '\0';
        done += count;
        /* A short count marks the end, so a total that is a multiple of 16 ends with an empty
           line: 32 bytes give two full lines and then a line with no bytes. */
        if (count < PRINT_BUFFER_PER_LINE) {
            /* The last line, partial or empty. */
            ZORVLogMessage(ZORV_LOG_FLOW, "%s  %s\n", hex, text);
            return;
        }
        /* Full lines go straight to zorvPrintf; only the final line goes through the logger at the
           flow level. */
        zorvPrintf("%s  %s\n", hex, text);
    }
}

/* Returns the offset of the first zero of the earliest start code in [from, end) and sets
   codeLength to 3 or 4, or returns end with codeLength 0. A range of under 3 bytes can't hold a
   code. */
size_t bufferUtilsNextStartCode(const uint8_t *bytes, size_t from, size_t end, uint32_t *codeLength)
{
    if (codeLength != NULL) {
        *codeLength = 0;
    }
    if (bytes == NULL || from >= end || end - from < 3) {
        return end;
    }
    /* Every start code ends in a 1 behind two zeros: look for the 1s. */
    size_t search = from + 2;
    /* Starting at from + 2 keeps both zeros before a 1 inside the range, so q - 2 never lies
       before from. */
    while (search < end) {
        const uint8_t *one = memchr(bytes + search, 1, end - search);
        if (one == NULL) {
            break;
        }
        size_t q = (size_t)(one - bytes);
        /* A 1 without two zeros before it is passed over by resuming the search right after it. */
        if (bytes[q - 1] == 0 && bytes[q - 2] == 0) {
            size_t start = q - 2;
            uint32_t length = 3;
            /* A fourth zero counts only inside the range: for 00 00 00 01 at from, the 1 at from +
               3 gives start from + 1, and the zero at from moves start to from with length 4. */
            if (start > from && bytes[start - 1] == 0) {
                start--;
                length = 4;
            }
            if (codeLength != NULL) {
                *codeLength = length;
            }
            return start;
        }
        search = q + 1;
    }
    return end;
}

/* Returns the offset of the first 4-byte start code in [from, end), passing over 3-byte ones, or
   end when there is none. */
size_t bufferUtilsNextStartCode4(const uint8_t *bytes, size_t from, size_t end)
{
    while (from < end) {
        uint32_t length = 0;
        size_t code = bufferUtilsNextStartCode(bytes, from, end, &length);
        /* A 3-byte code found at from itself stays 3 bytes even when a zero precedes from, because
           that zero lies outside the range. */
        if (code == end || length == 4) {
            return code;
        }
        /* A 3-byte code: a 4-byte one holds no 1 before its last byte, so none
         * begins before this code's second byte. */
        from = code + 1;
    }
    return end;
}
