/* AMF0 value lists: message bodies (a bare sequence of values) and strict arrays. */
#include <stdlib.h>
#include <string.h>

#include "amf/amf_internal.h"
#include "amf/amf_read.h"
#include "amf/amf_write.h"

/* Destroys one value through the shared helper; readValues uses it for values it reads but cannot
   keep. */
static void destroyValue(AMFData *value)
{
    zorvAmfDestroyValue(value);
}

static void listReleaseChildren(AMFDataList *list)
{
    /* The thread's cache is fetched once and passed to every release in the loop, not looked up
       per child. */
    ZorvAmfThreadCache *cache = zorvAmfCache();
    /* Stops at count and at the slot table's size, whichever comes first; slots past count were
       never cleared (see listSetUp) and must not be read. */
    for (uint32_t i = 0; i < list->count && i < AMF_DATA_LIST_SLOTS; ++i) {
        zorvAmfDestroyValueIn(cache, list->children[i].child);
    }
    /* With count reset, a second release finds no children and frees nothing. */
    list->count = 0;
}

static void listDestroyOp(AMFData *self)
{
    amfDataListDestroy((AMFDataList *)self);
}
/* For lists in caller memory: frees the children, not the record. */
static void listReleaseOp(AMFData *self)
{
    listReleaseChildren((AMFDataList *)self);
}
static void listPrintOp(AMFData *self)
{
    amfDataArrayPrint((AMFDataList *)self);
}
static char *listToStringOp(AMFData *self)
{
    return amfDataArrayToString((AMFDataList *)self);
}

/* The head is set field by field. The child table is not cleared: every reader
 * of it stops at `count`, and clearing its 400 bytes cost more than the rest of
 * making a list. */
static void listSetUp(AMFDataList *list, uint8_t isArray)
{
    list->count = 0;
    /* Strict arrays and message bodies share the array type; only isArray tells them apart, for
       example in the separator amfDataArrayToString picks. */
    list->head.objectType = AMFDataTypeArray;
    list->head.destroy = listDestroyOp;
    list->head.serialize = zorvAmfListSerializeOp;
    list->head.print = listPrintOp;
    list->head.toString = listToStringOp;
    list->isArray = isArray;
}

static AMFDataList *listNew(uint8_t isArray)
{
    /* Lists made here keep listDestroyOp, so destroying them frees the record as well as the
       children. */
    AMFDataList *list = zorvAmfRecordAlloc(sizeof *list);
    if (list == NULL)
        return NULL;
    listSetUp(list, isArray);
    return list;
}

AMFDataList *amfDataListNew(void)
{
    return listNew(0);
}

AMFDataList *amfDataArrayNew(void)
{
    return listNew(1);
}

void amfDataListInit(AMFDataList *list)
{
    if (list == NULL)
        return;
    listSetUp(list, 0);
    /* Replaces the listDestroyOp that listSetUp set, so destroying a list in caller memory frees
       only its children. */
    list->head.destroy = listReleaseOp;
}

void amfDataArrayInit(AMFDataList *list)
{
    if (list == NULL)
        return;
    listSetUp(list, 1);
    list->head.destroy = listReleaseOp;
}

void amfDataListDestroy(AMFDataList *list)
{
    if (list == NULL)
        return;
    listReleaseChildren(list);
    zorvAmfRecordFree(list);
}

int amfDataListAddChild(AMFDataList *list, AMFData *value)
{
    if (list == NULL || value == NULL)
        return 1;
    /* A refused value is not stored, so the caller still holds it; a stored one is freed with the
       list. */
    if (list->count >= AMF_DATA_LIST_MAX_CHILDREN)
        return 1;
    list->children[list->count++].child = value;
    return 0;
}

uint32_t amfDataListGetCount(const AMFDataList *list)
{
    return list != NULL ? list->count : 0;
}

AMFData *amfDataListGetChild(const AMFDataList *list, uint32_t index)
{
    /* The index must be below both count and the slot table's size. */
    if (list == NULL || index >= list->count || index >= AMF_DATA_LIST_SLOTS)
        return NULL;
    return list->children[index].child;
}

int amfDataListGetString(const AMFDataList *list, uint32_t index, const char **out)
{
    AMFData *child = amfDataListGetChild(list, index);
    /* Only a String child matches: LongString and XML items are refused although they also hold
       text. */
    if (child == NULL || child->objectType != AMFDataTypeString || out == NULL)
        return 1;
    *out = ((AMFDataItem *)child)->scalar.string;
    return 0;
}

int amfDataListGetNumber(const AMFDataList *list, uint32_t index, double *out)
{
    AMFData *child = amfDataListGetChild(list, index);
    if (child == NULL || child->objectType != AMFDataTypeNumber || out == NULL)
        return 1;
    *out = ((AMFDataItem *)child)->scalar.number;
    return 0;
}

int amfDataListGetObj(const AMFDataList *list, uint32_t index, AMFDataObj **out)
{
    AMFData *child = amfDataListGetChild(list, index);
    if (child == NULL || out == NULL)
        return 1;
    /* Objects and ECMA arrays both come back as AMFDataObj; any other child type, strict arrays
       included, is refused. */
    if (child->objectType != AMFDataTypeObject && child->objectType != AMFDataTypeMixedArray)
        return 1;
    *out = (AMFDataObj *)child;
    return 0;
}

/* Reads `count` values into list: the first 49 are kept, later ones read and
 * freed. With `bounded` 0 it reads until the buffer is exhausted. */
static int readValues(AMFDataContextSerialize *context, AMFDataList *list, uint32_t count, int bounded, uint32_t depth)
{
    ByteBuffer *buffer = zorvAmfBuffer(context);
    /* With bounded 0 the condition is always true, so the loop ends only at the return once the
       buffer is empty. */
    for (uint32_t i = 0; !bounded || i < count; ++i) {
        uint32_t available = zorvAmfReadable(buffer);
        if (available == 0)
            return bounded ? 1 : 0;
        AMFData *value = NULL;
        const uint8_t *p = zorvAmfCursor(buffer);
        if (zorvAmfIsQuickScalar(p[0])) {
            /* The scalar's charge, as the general path makes it. */
            if (zorvAmfCharge(context, sizeof(AMFDataItem)) != 0)
                return 1;
            uint32_t taken = zorvAmfReadQuickScalar(p, available, &value);
            /* A zero from the quick reader means it made no value and moved nothing;
               zorvAmfReadItem then reads from the same cursor and consumes the marker itself. */
            if (taken != 0) {
                buffer->pos += taken;
            } else {
                AMFDataItem *item = NULL;
                if (zorvAmfReadItem(buffer, &item) != 0)
                    return 1;
                value = &item->head;
            }
        } else if (zorvAmfReadValue(context, &value, depth) != 0) {
            return 1;
        }
        /* Values beyond the limit are still parsed, so the cursor moves past them, and are then
           destroyed while reading goes on. */
        if (list->count < AMF_DATA_LIST_MAX_CHILDREN) {
            list->children[list->count++].child = value;
        } else {
            destroyValue(value);
        }
    }
    return 0;
}

int zorvAmfReadArray(AMFDataContextSerialize *context, AMFDataList **out, uint32_t depth)
{
    *out = NULL;
    ByteBuffer *buffer = zorvAmfBuffer(context);
    uint32_t available = zorvAmfReadable(buffer);
    if (available < 4)
        return 1;
    uint32_t count = zorvAmfLoad32(zorvAmfCursor(buffer));
    /* The count field stays consumed even when the check below refuses it. */
    buffer->pos += 4;
    /* Every value takes at least one byte. */
    if (count > available - 4)
        return 1;
    /* Example: with 10 bytes after the count field, a count of 11 is refused before any value is
       read. */
    AMFDataList *list = amfDataArrayNew();
    if (list == NULL)
        return 1;
    if (readValues(context, list, count, 1, depth + 1) != 0) {
        /* Destroying the list also frees every value read before the failure; *out stays NULL. */
        amfDataListDestroy(list);
        return 1;
    }
    *out = list;
    return 0;
}

int amfDataArrayDeserialize(AMFDataContextSerialize *context, AMFDataList **out)
{
    if (out == NULL)
        return 1;
    zorvAmfBeginRead(context);
    int result = zorvAmfReadArray(context, out, 0);
    /* The read is closed whatever the result. */
    zorvAmfEndRead(context);
    return result;
}

int amfDataListDeserialize(AMFDataContextSerialize *context, AMFDataList **out)
{
    if (out == NULL)
        return 1;
    /* *out is set before the checks, so with a NULL context the caller gets the new empty list
       together with 1. */
    AMFDataList *list = amfDataListNew();
    *out = list;
    if (list == NULL)
        return 1;
    if (context == NULL)
        return 1;
    zorvAmfBeginRead(context);
    /* On a failing value the partly filled list stays in *out while 1 is returned. */
    int result = readValues(context, list, 0, 0, 0);
    zorvAmfEndRead(context);
    return result;
}

char *amfDataArrayToString(AMFDataList *list)
{
    if (list == NULL)
        return NULL;
    ZorvAmfText text;
    zorvAmfTextBegin(&text);
    const char *separator = list->isArray ? "," : ",\n";
    /* Stops early once appending has failed, so no further children are formatted. */
    for (uint32_t i = 0; i < list->count && i < AMF_DATA_LIST_SLOTS && !text.failed; ++i) {
        if (i > 0)
            zorvAmfTextAppend(&text, separator);
        zorvAmfTextAppendIndex(&text, i);
        zorvAmfTextAppendChild(&text, list->children[i].child);
    }
    return zorvAmfTextEnd(&text);
}

void amfDataArrayPrint(AMFDataList *list)
{
    zorvAmfPrintText(amfDataArrayToString(list));
}
