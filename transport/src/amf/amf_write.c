/* Writing AMF0 values: scalars, message bodies and strict arrays, and the
 * dispatch from a container to its children (objects are in amf_obj.c). */
#include "amf/amf_write.h"

/* ---- scalars ---- */

static void writeText(ByteBuffer *buffer, uint32_t marker, uint32_t lengthWidth, const AMFDataItem *item)
{
    /* A NULL string is written as length 0 with no bytes, whatever size holds. */
    uint32_t len = item->scalar.string != NULL ? item->size : 0;
    zorvAmfPutByte(buffer, marker);
    /* Width 2 is the String header's 16-bit length; Long string and XML take 32 bits. */
    if (lengthWidth == 2) {
        zorvAmfPutU16(buffer, len);
    } else {
        zorvAmfPutU32(buffer, len);
    }
    if (len > 0)
        zorvAmfPutBytes(buffer, item->scalar.string, len);
}

/* Used when the buffer's memory lacks room for the whole scalar; it writes the same bytes as
   zorvAmfPutScalar, one field at a time through the byte buffer's own put calls. */
void zorvAmfWriteItemSlow(ByteBuffer *buffer, const AMFDataItem *item)
{
    int32_t type = item->head.objectType;
    switch (type) {
        case AMFDataTypeNumber:
            zorvAmfPutByte(buffer, AMFDataTypeNumber);
            zorvAmfPutDouble(buffer, item->scalar.number);
            break;
        case AMFDataTypeBoolean:
            zorvAmfPutByte(buffer, AMFDataTypeBoolean);
            zorvAmfPutByte(buffer, item->scalar.boolean);
            break;
        case AMFDataTypeString:
            /* A Long string from 65536 bytes on. */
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
            zorvAmfPutByte(buffer, AMFDataTypeDate);
            zorvAmfPutDouble(buffer, item->scalar.number);
            /* A Date takes 11 bytes: the marker, an 8-byte time and a 16-bit field from the low
               bits of size. */
            zorvAmfPutU16(buffer, item->size & 0xFFFF);
            break;
        case AMFDataTypeInteger:
            zorvAmfPutByte(buffer, AMFDataTypeInteger);
            /* The integer goes out as an 8-byte double after the Integer marker; the quick reader
               reads those 9 bytes back as a Number. */
            zorvAmfPutDouble(buffer, (double)item->scalar.integer);
            break;
        default: /* Null, Undefined and any other type: the marker alone */
            zorvAmfPutByte(buffer, (uint32_t)type);
            break;
    }
}

void amfDataItemSerialize(AMFDataItem *item, AMFDataContextSerialize *context)
{
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (item == NULL || buffer == NULL)
        return;
    zorvAmfWriteItem(buffer, item);
}

void zorvAmfItemSerializeOp(AMFData *self, AMFDataContextSerialize *context)
{
    amfDataItemSerialize((AMFDataItem *)self, context);
}

/* ---- any value ---- */

/* The children of a list that are written: those with a serialize operation. */
static int writable(const AMFData *child)
{
    /* writeNestedList counts with this same test, so the count it announces matches the values
       written. */
    return child != NULL && child->serialize != NULL;
}

/* Writes the list's children one after another; our scalars in place. */
static void writeChildren(AMFDataContextSerialize *context, AMFDataList *list)
{
    ByteBuffer *buffer = context->buffer;
    if (buffer == NULL)
        return;
    ZorvAmfCursor c;
    zorvAmfCursorLoad(&c, buffer);
    /* Children past AMF_DATA_LIST_SLOTS are neither counted nor written. */
    uint32_t count = list->count < AMF_DATA_LIST_SLOTS ? list->count : AMF_DATA_LIST_SLOTS;
    for (uint32_t i = 0; i < count; ++i) {
        AMFData *child = list->children[i].child;
        if (!writable(child))
            continue;
        /* Our own scalars go straight into memory; a result of 0 means too little room, and the
           child then goes through the general writers below. */
        if (child->serialize == zorvAmfItemSerializeOp && c.room != 0) {
            uint32_t n = zorvAmfPutScalar(c.p, c.room, (AMFDataItem *)child);
            if (n != 0) {
                zorvAmfCursorSkip(&c, n);
                continue;
            }
        }
        /* Other writers use the buffer's own cursor, so the local position is stored first and
           reloaded after. The context's buffer is read again because it may have changed; a NULL
           buffer ends the write. */
        zorvAmfCursorStore(buffer, &c);
        if (child->serialize == zorvAmfObjSerializeOp) {
            zorvAmfWriteObj(context, buffer, (AMFDataObj *)child);
        } else {
            zorvAmfWriteValue(context, child);
        }
        buffer = context->buffer;
        if (buffer == NULL)
            return;
        zorvAmfCursorLoad(&c, buffer);
    }
    /* Keeps the bytes written in place since the last store. */
    zorvAmfCursorStore(buffer, &c);
}

/* A list inside an object or another list: 0A, the count, the values. */
static void writeNestedList(AMFDataContextSerialize *context, ByteBuffer *buffer, AMFDataList *list)
{
    uint32_t count = list->count < AMF_DATA_LIST_SLOTS ? list->count : AMF_DATA_LIST_SLOTS;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i)
        written += (uint32_t)writable(list->children[i].child);
    zorvAmfPutByte(buffer, AMFDataTypeArray);
    /* The count is computed first because it comes before the values: 5 children, 2 of them
       without serialize, give a count of 3. */
    zorvAmfPutU32(buffer, written); /* the values that follow */
    writeChildren(context, list);
}

void zorvAmfWriteValue(AMFDataContextSerialize *context, AMFData *value)
{
    ByteBuffer *buffer = context->buffer;
    if (buffer == NULL)
        return;
    void (*serialize)(AMFData *, AMFDataContextSerialize *) = value->serialize;
    /* Dispatch compares the serialize pointer with our own operations; any other head runs its own
       serialize. */
    if (serialize == zorvAmfItemSerializeOp) {
        zorvAmfWriteItem(buffer, (AMFDataItem *)value);
    } else if (serialize == zorvAmfObjSerializeOp) {
        zorvAmfWriteObj(context, buffer, (AMFDataObj *)value);
    } else if (serialize == zorvAmfListSerializeOp) {
        writeNestedList(context, buffer, (AMFDataList *)value);
    } else {
        serialize(value, context);
    }
}

/* ---- lists ---- */

void zorvAmfListSerializeOp(AMFData *self, AMFDataContextSerialize *context)
{
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (buffer == NULL)
        return;
    /* As a child value, a list carries the 0A marker and its count. */
    writeNestedList(context, buffer, (AMFDataList *)self);
}

void amfDataListSerialize(AMFDataList *list, AMFDataContextSerialize *context)
{
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (list == NULL || buffer == NULL)
        return;
    /* Only the values, one after another, with no marker or count, as in a message body. */
    writeChildren(context, list);
}
