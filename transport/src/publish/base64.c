/* Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" fill. */

#include "publish/base64.h"

#include <stdlib.h>

#include <zorv/zorv_log.h>

/* Index i holds the character for the 6-bit value i; decodeChar below maps each character back to
   the same index. */
static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Encodes each group of up to 3 bytes as 4 characters, filling a short last group with one or two
   "=". For length 5 the text takes (5 + 2) / 3 * 4 = 8 characters plus the NUL. */
char *base64(const void *bytes, uint32_t length, uint32_t *outLength)
{
    if (outLength != NULL) {
        *outLength = 0;
    }
    /* NULL bytes with length 0 is accepted and yields an empty text. */
    if (bytes == NULL && length > 0) {
        return NULL;
    }
    size_t textLength = ((size_t)length + 2) / 3 * 4;
    char *text = malloc(textLength + 1);
    if (text == NULL) {
        zorvPrintf("ERROR: base64 could not allocate enough memory.\n");
        zorvPrintf("I must stop because I could not get enough\n");
        return NULL;
    }
    const uint8_t *in = bytes;
    size_t o = 0;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t remaining = length - i;
        /* The group is packed into the low 24 bits, first byte highest; missing bytes stay 0, so a
           1-byte group fills only the first two 6-bit values. */
        uint32_t chunk = (uint32_t)in[i] << 16;
        if (remaining > 1) {
            chunk |= (uint32_t)in[i + 1] << 8;
        }
        if (remaining > 2) {
            chunk |= in[i + 2];
        }
        text[o++] = kAlphabet[(chunk >> 18) & 63];
        text[o++] = kAlphabet[(chunk >> 12) & 63];
        text[o++] = remaining > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
        text[o++] = remaining > 2 ? kAlphabet[chunk & 63] : '=';
    }
    text[o] = '\0';
    if (outLength != NULL) {
        *outLength = (uint32_t)o;
    }
    return text;
}

/* Any other character gives -1, "=" included, so fill that is not at the very end makes unbase64
   fail. */
static int decodeChar(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

uint8_t *unbase64(const char *text, uint32_t length, uint32_t *outLength)
{
    if (outLength != NULL) {
        *outLength = 0;
    }
    if (text == NULL || length < 2) {
        zorvPrintf("ERROR: You passed an invalid base64 string (too short). You get NULL back.\n");
        return NULL;
    }
    /* Strip the fill; what is left must be whole groups plus 2 or 3 characters. */
    uint32_t n = length;
    uint32_t fill = 0;
    /* At most two "=" are stripped; a third one reaches decodeChar and makes the decode fail. */
    while (n > 0 && text[n - 1] == '=' && fill < 2) {
        n--;
        fill++;
    }
    /* Text without fill is accepted unless one character is left over; for "abc=" (length 4, one
       fill) n is 3 and the size below is 0 * 3 + 2 = 2. */
    if (n % 4 == 1 || (fill > 0 && length % 4 != 0)) {
        return NULL;
    }
    size_t size = (size_t)n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
    uint8_t *bytes = malloc(size + 1);
    if (bytes == NULL) {
        zorvPrintf("ERROR: unbase64 could not allocate enough memory.\n");
        zorvPrintf("I must stop because I could not get enough\n");
        return NULL;
    }
    size_t o = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint32_t i = 0; i < n; i++) {
        int value = decodeChar(text[i]);
        if (value < 0) {
            free(bytes);
            return NULL;
        }
        /* Each time 8 or more bits are held, the top 8 leave as a byte and the rest stay, so 3
           characters give 2 bytes and bits left at the end are dropped. */
        accumulator = (accumulator << 6) | (uint32_t)value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[o++] = (uint8_t)(accumulator >> bits);
            accumulator &= (1u << bits) - 1;
        }
    }
    bytes[o] = 0;
    if (outLength != NULL) {
        *outLength = (uint32_t)o;
    }
    return bytes;
}
