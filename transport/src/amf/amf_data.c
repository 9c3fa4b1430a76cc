/* The serialization context and the reader of one value of any kind. */
#include <stdlib.h>

#include "amf/amf_internal.h"

/* Manages the serialization context around a byte buffer (made fresh, wrapping caller memory, or
   reset in place) and reads one AMF0 value of any kind from it. A public read is bracketed by
   zorvAmfBeginRead and zorvAmfEndRead: the outermost begin sets a byte budget from the readable
   input, and nested readers charge each record against it. zorvAmfReadValue looks at the marker
   byte and sends objects and mixed arrays to the object reader, strict arrays to the array reader,
   and every other marker to the scalar reader, passing the nesting depth down. */
AMFDataContextSerialize *amfDataContextSerializeNew(void)
{
    AMFDataContextSerialize *context = calloc(1, sizeof *context);
    if (context == NULL)
        return NULL;
    context->buffer = byteBufferNew();
    if (context->buffer == NULL) {
        free(context);
        return NULL;
    }
    return context;
}

AMFDataContextSerialize *amfDataContextSerializeWrap(void *bytes, uint32_t len)
{
    AMFDataContextSerialize *context = calloc(1, sizeof *context);
    if (context == NULL)
        return NULL;
    context->buffer = byteBufferWrap(bytes, len);
    /* If the buffer can't be made, the half-built context is freed so the caller gets NULL and
       nothing to clean up. */
    if (context->buffer == NULL) {
        free(context);
        return NULL;
    }
    return context;
}

void amfDataContextSerializeInit(AMFDataContextSerialize *context)
{
    if (context == NULL)
        return;
    /* Only resets the fields: any buffer it held is neither destroyed nor emptied. */
    context->buffer = NULL;
    context->readBudget = 0;
    context->readNesting = 0;
}

void zorvAmfBeginRead(AMFDataContextSerialize *context)
{
    if (context == NULL)
        return;
    /* Only the outermost begin sets the budget; nested begins keep spending the running one. With
       100 readable bytes the budget is AMF_DATA_READ_BUDGET_BASE plus AMF_DATA_READ_BUDGET_FACTOR
       times 100. */
    if (context->readNesting++ == 0) {
        uint64_t readable = zorvAmfReadable(zorvAmfBuffer(context));
        context->readBudget = AMF_DATA_READ_BUDGET_BASE + (uint64_t)AMF_DATA_READ_BUDGET_FACTOR * readable;
    }
}

void zorvAmfEndRead(AMFDataContextSerialize *context)
{
    /* An unmatched end is ignored rather than wrapping the counter below zero. */
    if (context != NULL && context->readNesting > 0)
        context->readNesting--;
}

void amfDataContextSerializeDestroy(AMFDataContextSerialize *context)
{
    if (context == NULL)
        return;
    byteBufferDestroy(context->buffer);
    free(context);
}

void amfDataContextSerializeEmpty(AMFDataContextSerialize *context)
{
    if (context == NULL)
        return;
    byteBufferEmpty(context->buffer);
}

ByteBuffer *amfDataContextSerializeGetByteBuffer(const AMFDataContextSerialize *context)
{
    return context != NULL ? context->buffer : NULL;
}

int32_t amfDataGetObjectType(const AMFData *value)
{
    return value != NULL ? value->objectType : -1;
}

int amfDataIsItem(int32_t type)
{
    switch (type) {
        case AMFDataTypeNumber:
        case AMFDataTypeBoolean:
        case AMFDataTypeString:
        case AMFDataTypeNull:
        case AMFDataTypeUndefined:
        case AMFDataTypeDate:
        case AMFDataTypeLongString:
        case AMFDataTypeXML:
        case AMFDataTypeInteger:
            return 1;
        default:
            return 0;
    }
}

uint32_t zorvAmfPeekUInt(ByteBuffer *buffer, uint32_t n)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (n > 4)
        n = 4;
    /* Fewer bytes than asked shrink the result: if only 0x01 0x02 are available for n = 4, the
       value is 0x0102. */
    uint32_t got = byteBufferPeekBytes(buffer, bytes, n);
    uint32_t value = 0;
    for (uint32_t i = 0; i < got; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

int zorvAmfReadValue(AMFDataContextSerialize *context, AMFData **out, uint32_t depth)
{
    *out = NULL;
    ByteBuffer *buffer = zorvAmfBuffer(context);
    if (zorvAmfReadable(buffer) == 0)
        return 1;
    /* The marker is only peeked: the object reader consumes it itself, while the array case skips
       it before calling its reader. */
    uint8_t marker = zorvAmfCursor(buffer)[0];
    switch (marker) {
        case AMFDataTypeObject:
        case AMFDataTypeMixedArray: {
            if (depth >= AMF_DATA_MAX_DEPTH)
                return 1; /* cursor stays on the marker */
            /* Each container and scalar charges its record size, so a short input can't make an
               unbounded number of records. */
            if (zorvAmfCharge(context, sizeof(AMFDataObj)) != 0)
                return 1;
            AMFDataObj *obj = NULL;
            if (zorvAmfReadObj(context, &obj, depth) != 0)
                return 1;
            *out = &obj->head;
            return 0;
        }
        case AMFDataTypeArray: {
            if (depth >= AMF_DATA_MAX_DEPTH)
                return 1;
            if (zorvAmfCharge(context, sizeof(AMFDataList)) != 0)
                return 1;
            buffer->pos += 1;
            AMFDataList *list = NULL;
            if (zorvAmfReadArray(context, &list, depth) != 0)
                return 1;
            *out = &list->head;
            return 0;
        }
        default: {
            if (zorvAmfCharge(context, sizeof(AMFDataItem)) != 0)
                return 1;
            AMFDataItem *item = NULL;
            if (zorvAmfReadItem(buffer, &item) != 0)
                return 1;
            *out = &item->head;
            return 0;
        }
    }
}

/* A NULL context reaches zorvAmfReadValue with no buffer and fails there with 1. */
int amfDataDeserializeInnerObject(AMFDataContextSerialize *context, AMFData **out)
{
    if (out == NULL)
        return 1;
    zorvAmfBeginRead(context);
    int result = zorvAmfReadValue(context, out, 0);
    zorvAmfEndRead(context);
    return result;
}
