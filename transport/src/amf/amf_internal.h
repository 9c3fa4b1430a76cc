#ifndef ZORV_AMF_INTERNAL_H
#define ZORV_AMF_INTERNAL_H

/* Shared between the AMF0 sources; not part of the library's interface. */

#include <stddef.h>
#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/str_buff.h>

/* Readers with the nesting depth of the value they read: `depth` counts the
 * containers around it. A container at depth AMF_DATA_MAX_DEPTH is refused. */
int zorvAmfReadValue(AMFDataContextSerialize *context, AMFData **out, uint32_t depth);
int zorvAmfReadObj(AMFDataContextSerialize *context, AMFDataObj **out, uint32_t depth);
int zorvAmfReadArray(AMFDataContextSerialize *context, AMFDataList **out, uint32_t depth);

/* The context's buffer, or NULL. */
static inline ByteBuffer *zorvAmfBuffer(AMFDataContextSerialize *context) {
    return context != NULL ? context->buffer : NULL;
}

/* Reads n (1..4) bytes big-endian at the cursor without moving it; the caller has
 * checked that they remain. */
uint32_t zorvAmfPeekUInt(ByteBuffer *buffer, uint32_t n);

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
