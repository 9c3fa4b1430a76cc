/* Scalar AMF0 values: Number, Boolean, the text types, Null, Undefined, Date and
 * the private 32-bit integer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "amf/amf_internal.h"
#include "amf/amf_write.h"

static int isTextType(int32_t type)
{
    return type == AMFDataTypeString || type == AMFDataTypeLongString || type == AMFDataTypeXML;
}

/* Where a text made together with its item lives: right after the record, in the
 * same block (see newText). */
static char *inlineText(AMFDataItem *item)
{
    return (char *)(item + 1);
}

static void itemReleaseText(AMFDataItem *item)
{
    if (isTextType(item->head.objectType)) {
        if (item->scalar.string != inlineText(item))
            free(item->scalar.string);
        item->scalar.string = NULL;
        item->size = 0;
    }
}

/* Head operations. */
void zorvAmfItemDestroyOp(AMFData *self)
{
    amfDataItemDestroy((AMFDataItem *)self);
}
/* For items in caller memory: frees the text, not the record. */
static void itemReleaseOp(AMFData *self)
{
    itemReleaseText((AMFDataItem *)self);
}
void zorvAmfItemPrintOp(AMFData *self)
{
    amfDataItemPrint((AMFDataItem *)self);
}
char *zorvAmfItemToStringOp(AMFData *self)
{
    return amfDataItemToString((AMFDataItem *)self);
}

static void itemSetUp(AMFDataItem *item, int32_t type)
{
    zorvAmfItemSetUp(item, type);
}

/* amfDataItemNew when the thread's list has no block at hand. */
static __attribute__((noinline)) AMFDataItem *itemNewSlow(int32_t type)
{
    AMFDataItem *item = zorvAmfRecordAllocSlow(sizeof *item);
    if (item == NULL)
        return NULL;
    itemSetUp(item, type);
    return item;
}

/* The constructors below make no call on their fast path (a block from the
 * thread's list), so they need no stack frame; otherwise they go on in
 * itemNewSlow and friends. */
AMFDataItem *amfDataItemNew(int32_t type)
{
    AMFDataItem *item = zorvAmfRecordAllocQuick(sizeof *item);
    if (item == NULL)
        return itemNewSlow(type);
    itemSetUp(item, type);
    return item;
}

void amfDataItemInit(AMFDataItem *item, int32_t type)
{
    if (item == NULL)
        return;
    itemSetUp(item, type);
    item->head.destroy = itemReleaseOp;
}

static __attribute__((noinline)) AMFDataItem *numberNewSlow(double value)
{
    AMFDataItem *item = itemNewSlow(AMFDataTypeNumber);
    if (item != NULL)
        item->scalar.number = value;
    return item;
}

AMFDataItem *amfDataItemNewNumber(double value)
{
    AMFDataItem *item = zorvAmfRecordAllocQuick(sizeof *item);
    if (item == NULL)
        return numberNewSlow(value);
    itemSetUp(item, AMFDataTypeNumber);
    item->scalar.number = value;
    return item;
}

static __attribute__((noinline)) AMFDataItem *booleanNewSlow(int value)
{
    AMFDataItem *item = itemNewSlow(AMFDataTypeBoolean);
    if (item != NULL)
        item->scalar.boolean = (uint8_t)(value & 0xFF);
    return item;
}

AMFDataItem *amfDataItemNewBoolean(int value)
{
    AMFDataItem *item = zorvAmfRecordAllocQuick(sizeof *item);
    if (item == NULL)
        return booleanNewSlow(value);
    itemSetUp(item, AMFDataTypeBoolean);
    item->scalar.boolean = (uint8_t)(value & 0xFF);
    return item;
}

/* newText when item and text can't share one block: the text gets a block of its
 * own, and when that fails too the item has no text. */
static __attribute__((noinline)) AMFDataItem *newTextApart(int32_t type, const void *bytes, uint32_t len)
{
    size_t need = (size_t)len + 1;
    AMFDataItem *item = amfDataItemNew(type);
    if (item == NULL)
        return NULL;
    if (need == 0)
        return item; /* cannot be represented: no text */
    char *text = calloc(need, 1);
    if (text == NULL)
        return item;
    if (bytes != NULL && len > 0)
        memcpy(text, bytes, len);
    item->scalar.string = text;
    item->size = len;
    return item;
}

/* Room for the text in the block a short text's item takes. */
#define TEXT_SHORT 32u

/* newText for any text. */
static __attribute__((noinline)) AMFDataItem *newTextAny(int32_t type, const void *bytes, uint32_t len)
{
    size_t need = (size_t)len + 1;
    AMFDataItem *item = NULL;
    /* Short texts, the usual ones, ask for a constant size: no size class to work out. */
    if (len < TEXT_SHORT) {
        item = zorvAmfRecordAlloc(sizeof *item + TEXT_SHORT);
    } else if (need != 0 && need <= SIZE_MAX - sizeof(AMFDataItem)) {
        item = zorvAmfRecordAlloc(sizeof *item + need);
    }
    if (item == NULL)
        return newTextApart(type, bytes, len);
    itemSetUp(item, type);
    char *text = inlineText(item);
    if (bytes != NULL) {
        zorvAmfCopy((uint8_t *)text, bytes, len);
    } else {
        memset(text, 0, len);
    }
    text[len] = '\0';
    item->scalar.string = text;
    item->size = len;
    return item;
}

/* An item and a copy of len bytes (zeros when bytes is NULL) with a NUL after
 * them, in one block when it can be had. A short text with a block at hand from
 * the thread's list is made without a call (and so without a stack frame). */
static inline AMFDataItem *newText(int32_t type, const void *bytes, uint32_t len)
{
    if (len < TEXT_SHORT && bytes != NULL) {
        AMFDataItem *item = zorvAmfRecordAllocQuick(sizeof *item + TEXT_SHORT);
        if (item != NULL) {
            itemSetUp(item, type);
            char *text = inlineText(item);
            zorvAmfCopy((uint8_t *)text, bytes, len);
            text[len] = '\0';
            item->scalar.string = text;
            item->size = len;
            return item;
        }
    }
    return newTextAny(type, bytes, len);
}

AMFDataItem *amfDataItemNewString(const void *bytes, uint32_t len)
{
    return newText(AMFDataTypeString, bytes, len);
}

AMFDataItem *amfDataItemNewChars(const char *text)
{
    if (text == NULL)
        return NULL;
    size_t len = strlen(text);
    if (len > UINT32_MAX - 1)
        return NULL;
    return newText(AMFDataTypeString, text, (uint32_t)len);
}

AMFDataItem *amfDataItemNewLongString(const void *bytes, uint32_t len)
{
    return newText(AMFDataTypeLongString, bytes, len);
}

AMFDataItem *amfDataItemNewXML(const void *bytes, uint32_t len)
{
    return newText(AMFDataTypeXML, bytes, len);
}

AMFDataItem *amfDataItemNewDate(uint32_t timeZoneOffset, double timeValue)
{
    AMFDataItem *item = amfDataItemNew(AMFDataTypeDate);
    if (item == NULL)
        return NULL;
    item->scalar.number = timeValue;
    item->size = timeZoneOffset;
    return item;
}

AMFDataItem *amfDataItemNewNull(void)
{
    return amfDataItemNew(AMFDataTypeNull);
}

AMFDataItem *amfDataItemNewUndefined(void)
{
    return amfDataItemNew(AMFDataTypeUndefined);
}

int amfDataItemIsNull(const AMFDataItem *item)
{
    return item != NULL && item->head.objectType == AMFDataTypeNull;
}

int amfDataItemIsUndefined(const AMFDataItem *item)
{
    return item != NULL && item->head.objectType == AMFDataTypeUndefined;
}

double amfDataItemGetNumber(const AMFDataItem *item)
{
    if (item == NULL)
        return 0;
    switch (item->head.objectType) {
        case AMFDataTypeNumber:
            return item->scalar.number;
        case AMFDataTypeString:
        case AMFDataTypeLongString:
            return zorvAmfParseNumber(item->scalar.string);
        case AMFDataTypeInteger:
            return (double)item->scalar.integer;
        default:
            return 0;
    }
}

int amfDataItemGetBoolean(const AMFDataItem *item)
{
    if (item == NULL)
        return 0;
    switch (item->head.objectType) {
        case AMFDataTypeBoolean:
            return item->scalar.boolean;
        case AMFDataTypeString:
        case AMFDataTypeLongString: {
            const char *text = item->scalar.string;
            if (text == NULL || text[0] == '\0')
                return 0;
            char c = text[0];
            return c == 'T' || c == 't' || c == 'Y' || c == 'y';
        }
        default:
            return 0;
    }
}

const char *amfDataItemGetString(const AMFDataItem *item)
{
    if (item == NULL || !isTextType(item->head.objectType))
        return NULL;
    return item->scalar.string;
}

void amfDataItemDestroy(AMFDataItem *item)
{
    zorvAmfItemFree(item);
}

/* ---- reader ---- */

/* A text value whose length field is `width` bytes; the marker is consumed. On a
 * shortfall the cursor stays after the marker and nothing is allocated. */
static int readText(ByteBuffer *buffer, int32_t type, uint32_t width, AMFDataItem **out)
{
    uint32_t remaining = zorvAmfReadable(buffer);
    if (remaining < width)
        return 1;
    const uint8_t *p = zorvAmfCursor(buffer);
    uint32_t len = width == 2 ? zorvAmfLoad16(p) : zorvAmfLoad32(p);
    if (len > remaining - width)
        return 1;
    AMFDataItem *item = newText(type, p + width, len);
    if (item == NULL)
        return 1;
    if (item->scalar.string == NULL) {
        amfDataItemDestroy(item);
        return 1;
    }
    buffer->pos += width + len;
    *out = item;
    return 0;
}

int amfDataItemDeserialize(AMFDataContextSerialize *context, AMFDataItem **out)
{
    if (out == NULL)
        return 1;
    *out = NULL;
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (zorvAmfReadable(buffer) == 0)
        return 1;
    return zorvAmfReadItem(buffer, out);
}

int zorvAmfReadItem(ByteBuffer *buffer, AMFDataItem **out)
{
    *out = NULL;
    uint32_t available = zorvAmfReadable(buffer);
    const uint8_t *p = zorvAmfCursor(buffer);
    uint8_t marker = p[0];
    uint32_t remaining = available - 1; /* after the marker */
    AMFDataItem *item = NULL;
    switch (marker) {
        case AMFDataTypeNumber:
        case AMFDataTypeInteger:
            buffer->pos += 1;
            if (remaining < 8)
                return 1;
            buffer->pos += 8;
            item = amfDataItemNewNumber(zorvAmfLoadDouble(p + 1));
            break;
        case AMFDataTypeBoolean:
            buffer->pos += 1;
            if (remaining < 1)
                return 1;
            buffer->pos += 1;
            item = amfDataItemNewBoolean(p[1]);
            break;
        case AMFDataTypeString:
            buffer->pos += 1;
            return readText(buffer, AMFDataTypeString, 2, out);
        case AMFDataTypeLongString:
        case AMFDataTypeXML:
            buffer->pos += 1;
            return readText(buffer, marker, 4, out);
        case AMFDataTypeNull:
            buffer->pos += 1;
            item = amfDataItemNewNull();
            break;
        case AMFDataTypeUndefined:
            buffer->pos += 1;
            item = amfDataItemNewUndefined();
            break;
        case AMFDataTypeDate:
            buffer->pos += 1;
            if (remaining < 10)
                return 1;
            buffer->pos += 10;
            item = amfDataItemNewDate(zorvAmfLoad16(p + 9), zorvAmfLoadDouble(p + 1));
            break;
        case AMFDataTypeReference:
            buffer->pos += 1;
            return 1; /* refused; the marker stays consumed */
        default:
            /* Containers are read elsewhere; MovieClip, Object end, Unsupported,
             * Recordset, Typed object and unknown markers are refused, and the
             * cursor stays on the marker. */
            return 1;
    }
    if (item == NULL)
        return 1;
    *out = item;
    return 0;
}

/* ---- text ---- */

char *amfDataItemToString(AMFDataItem *item)
{
    if (item == NULL)
        return NULL;
    ZorvAmfText text;
    zorvAmfTextBegin(&text);
    char number[64];
    char line[128];
    switch (item->head.objectType) {
        case AMFDataTypeNumber:
            zorvAmfFormatNumber(number, sizeof number, item->scalar.number);
            zorvAmfTextAppend(&text, number);
            break;
        case AMFDataTypeBoolean:
            zorvAmfTextAppend(&text, item->scalar.boolean ? "true" : "false");
            break;
        case AMFDataTypeString:
        case AMFDataTypeLongString:
        case AMFDataTypeXML:
            if (item->scalar.string == NULL) {
                zorvAmfTextAppend(&text, "(NULLSTR)");
            } else {
                zorvAmfTextAppend(&text, "\"");
                zorvAmfTextAppend(&text, item->scalar.string);
                zorvAmfTextAppend(&text, "\"");
            }
            break;
        case AMFDataTypeNull:
            zorvAmfTextAppend(&text, "(NULL)");
            break;
        case AMFDataTypeUndefined:
            zorvAmfTextAppend(&text, "(UNDEFINED)");
            break;
        case AMFDataTypeDate:
            zorvAmfFormatNumber(number, sizeof number, item->scalar.number);
            snprintf(line, sizeof line, "{milliseconds: %s, offset: %d\n}", number, (int)item->size);
            zorvAmfTextAppend(&text, line);
            break;
        case AMFDataTypeInteger:
            snprintf(line, sizeof line, "%d", item->scalar.integer);
            zorvAmfTextAppend(&text, line);
            break;
        default:
            snprintf(line, sizeof line, "(UNKNOWN DATA ITEM TYPE: %d)", item->head.objectType);
            zorvAmfTextAppend(&text, line);
            break;
    }
    return zorvAmfTextEnd(&text);
}

void amfDataItemPrint(AMFDataItem *item)
{
    zorvAmfPrintText(amfDataItemToString(item));
}
