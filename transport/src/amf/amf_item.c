/* Scalar AMF0 values: Number, Boolean, the text types, Null, Undefined, Date and
 * the private 32-bit integer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "amf/amf_internal.h"

static int isTextType(int32_t type) {
    return type == AMFDataTypeString || type == AMFDataTypeLongString || type == AMFDataTypeXML;
}

static void itemReleaseText(AMFDataItem *item) {
    if (isTextType(item->head.objectType)) {
        free(item->scalar.string);
        item->scalar.string = NULL;
        item->size = 0;
    }
}

/* Head operations. */
static void itemDestroyOp(AMFData *self) { amfDataItemDestroy((AMFDataItem *)self); }
/* For items in caller memory: frees the text, not the record. */
static void itemReleaseOp(AMFData *self) { itemReleaseText((AMFDataItem *)self); }
static void itemSerializeOp(AMFData *self, AMFDataContextSerialize *context) {
    amfDataItemSerialize((AMFDataItem *)self, context);
}
static void itemPrintOp(AMFData *self) { amfDataItemPrint((AMFDataItem *)self); }
static char *itemToStringOp(AMFData *self) { return amfDataItemToString((AMFDataItem *)self); }

static void itemSetUp(AMFDataItem *item, int32_t type) {
    memset(item, 0, sizeof *item);
    item->head.objectType = type;
    item->head.destroy = itemDestroyOp;
    item->head.serialize = itemSerializeOp;
    item->head.print = itemPrintOp;
    item->head.toString = itemToStringOp;
}

AMFDataItem *amfDataItemNew(int32_t type) {
    AMFDataItem *item = malloc(sizeof *item);
    if (item == NULL) return NULL;
    itemSetUp(item, type);
    return item;
}

void amfDataItemInit(AMFDataItem *item, int32_t type) {
    if (item == NULL) return;
    itemSetUp(item, type);
    item->head.destroy = itemReleaseOp;
}

AMFDataItem *amfDataItemNewNumber(double value) {
    AMFDataItem *item = amfDataItemNew(AMFDataTypeNumber);
    if (item != NULL) item->scalar.number = value;
    return item;
}

AMFDataItem *amfDataItemNewBoolean(int value) {
    AMFDataItem *item = amfDataItemNew(AMFDataTypeBoolean);
    if (item != NULL) item->scalar.boolean = (uint8_t)(value & 0xFF);
    return item;
}

static AMFDataItem *newText(int32_t type, const void *bytes, uint32_t len) {
    AMFDataItem *item = amfDataItemNew(type);
    if (item == NULL) return NULL;
    size_t need = (size_t)len + 1;
    if (need == 0) return item; /* cannot be represented: no text */
    char *text = calloc(need, 1);
    if (text == NULL) return item;
    if (bytes != NULL && len > 0) memcpy(text, bytes, len);
    item->scalar.string = text;
    item->size = len;
    return item;
}

AMFDataItem *amfDataItemNewString(const void *bytes, uint32_t len) {
    return newText(AMFDataTypeString, bytes, len);
}

AMFDataItem *amfDataItemNewChars(const char *text) {
    if (text == NULL) return NULL;
    size_t len = strlen(text);
    if (len > UINT32_MAX - 1) return NULL;
    return newText(AMFDataTypeString, text, (uint32_t)len);
}

AMFDataItem *amfDataItemNewLongString(const void *bytes, uint32_t len) {
    return newText(AMFDataTypeLongString, bytes, len);
}

AMFDataItem *amfDataItemNewXML(const void *bytes, uint32_t len) {
    return newText(AMFDataTypeXML, bytes, len);
}

AMFDataItem *amfDataItemNewDate(uint32_t timeZoneOffset, double timeValue) {
    AMFDataItem *item = amfDataItemNew(AMFDataTypeDate);
    if (item == NULL) return NULL;
    item->scalar.number = timeValue;
    item->size = timeZoneOffset;
    return item;
}

AMFDataItem *amfDataItemNewNull(void) { return amfDataItemNew(AMFDataTypeNull); }

AMFDataItem *amfDataItemNewUndefined(void) { return amfDataItemNew(AMFDataTypeUndefined); }

int amfDataItemIsNull(const AMFDataItem *item) {
    return item != NULL && item->head.objectType == AMFDataTypeNull;
}

int amfDataItemIsUndefined(const AMFDataItem *item) {
    return item != NULL && item->head.objectType == AMFDataTypeUndefined;
}

double amfDataItemGetNumber(const AMFDataItem *item) {
    if (item == NULL) return 0;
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

int amfDataItemGetBoolean(const AMFDataItem *item) {
    if (item == NULL) return 0;
    switch (item->head.objectType) {
        case AMFDataTypeBoolean:
            return item->scalar.boolean;
        case AMFDataTypeString:
        case AMFDataTypeLongString: {
            const char *text = item->scalar.string;
            if (text == NULL || text[0] == '\0') return 0;
            char c = text[0];
            return c == 'T' || c == 't' || c == 'Y' || c == 'y';
        }
        default:
            return 0;
    }
}

const char *amfDataItemGetString(const AMFDataItem *item) {
    if (item == NULL || !isTextType(item->head.objectType)) return NULL;
    return item->scalar.string;
}

void amfDataItemDestroy(AMFDataItem *item) {
    if (item == NULL) return;
    itemReleaseText(item);
    free(item);
}

/* ---- writer ---- */

static void writeText(ByteBuffer *buffer, uint32_t marker, uint32_t lengthWidth, const AMFDataItem *item) {
    uint32_t len = item->scalar.string != NULL ? item->size : 0;
    byteBufferPutByte(buffer, marker);
    byteBufferPutUInt(buffer, len, lengthWidth);
    if (len > 0) byteBufferPutBytes(buffer, item->scalar.string, len);
}

void amfDataItemSerialize(AMFDataItem *item, AMFDataContextSerialize *context) {
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (item == NULL || buffer == NULL) return;
    int32_t type = item->head.objectType;
    switch (type) {
        case AMFDataTypeNumber:
            byteBufferPutByte(buffer, AMFDataTypeNumber);
            byteBufferPutDouble(buffer, item->scalar.number);
            break;
        case AMFDataTypeBoolean:
            byteBufferPutByte(buffer, AMFDataTypeBoolean);
            byteBufferPutByte(buffer, item->scalar.boolean);
            break;
        case AMFDataTypeString:
            if (item->scalar.string != NULL && item->size >= 65536) {
                writeText(buffer, AMFDataTypeLongString, 4, item);
            } else {
                writeText(buffer, AMFDataTypeString, 2, item);
            }
            break;
        case AMFDataTypeLongString:
        case AMFDataTypeXML:
            writeText(buffer, (uint32_t)type, 4, item);
            break;
        case AMFDataTypeDate:
            byteBufferPutByte(buffer, AMFDataTypeDate);
            byteBufferPutDouble(buffer, item->scalar.number);
            byteBufferPutUInt(buffer, item->size & 0xFFFF, 2);
            break;
        case AMFDataTypeInteger:
            byteBufferPutByte(buffer, AMFDataTypeInteger);
            byteBufferPutDouble(buffer, (double)item->scalar.integer);
            break;
        default: /* Null, Undefined and any other type: the marker alone */
            byteBufferPutByte(buffer, (uint32_t)type);
            break;
    }
}

/* ---- reader ---- */

/* A text value whose length field is `width` bytes; the marker is consumed. On a
 * shortfall the cursor stays after the marker and nothing is allocated. */
static int readText(ByteBuffer *buffer, int32_t type, uint32_t width, AMFDataItem **out) {
    uint32_t remaining = byteBufferGetRemaining(buffer);
    if (remaining < width) return 1;
    uint32_t len = zorvAmfPeekUInt(buffer, width);
    if (len > remaining - width) return 1;
    AMFDataItem *item = newText(type, NULL, len);
    if (item == NULL) return 1;
    if (item->scalar.string == NULL) {
        amfDataItemDestroy(item);
        return 1;
    }
    byteBufferIncPos(buffer, width);
    byteBufferGetBytes(buffer, item->scalar.string, len);
    *out = item;
    return 0;
}

int amfDataItemDeserialize(AMFDataContextSerialize *context, AMFDataItem **out) {
    if (out == NULL) return 1;
    *out = NULL;
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (byteBufferGetRemaining(buffer) == 0) return 1;
    uint8_t marker = 0;
    byteBufferGetBytes(buffer, &marker, 1);
    uint32_t remaining = byteBufferGetRemaining(buffer);
    AMFDataItem *item = NULL;
    switch (marker) {
        case AMFDataTypeNumber:
        case AMFDataTypeInteger: {
            double value = 0;
            if (byteBufferGetDouble(buffer, &value) != 8) return 1;
            item = amfDataItemNewNumber(value);
            break;
        }
        case AMFDataTypeBoolean: {
            uint8_t value = 0;
            if (remaining < 1) return 1;
            byteBufferGetBytes(buffer, &value, 1);
            item = amfDataItemNewBoolean(value);
            break;
        }
        case AMFDataTypeString:
            return readText(buffer, AMFDataTypeString, 2, out);
        case AMFDataTypeLongString:
        case AMFDataTypeXML:
            return readText(buffer, marker, 4, out);
        case AMFDataTypeNull:
            item = amfDataItemNewNull();
            break;
        case AMFDataTypeUndefined:
            item = amfDataItemNewUndefined();
            break;
        case AMFDataTypeDate: {
            if (remaining < 10) return 1;
            double value = 0;
            uint32_t offset = 0;
            byteBufferGetDouble(buffer, &value);
            byteBufferGetUInt(buffer, &offset, 2);
            item = amfDataItemNewDate(offset, value);
            break;
        }
        case AMFDataTypeReference:
            return 1; /* refused; the marker stays consumed */
        default:
            /* Containers are read elsewhere; MovieClip, Object end, Unsupported,
             * Recordset, Typed object and unknown markers are refused. */
            byteBufferSetPos(buffer, byteBufferGetPos(buffer) - 1);
            return 1;
    }
    if (item == NULL) return 1;
    *out = item;
    return 0;
}

/* ---- text ---- */

char *amfDataItemToString(AMFDataItem *item) {
    if (item == NULL) return NULL;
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

void amfDataItemPrint(AMFDataItem *item) { zorvAmfPrintText(amfDataItemToString(item)); }
