#ifndef ZORV_AMF_READ_H
#define ZORV_AMF_READ_H

/* The readers' quick path for the scalars that make up nearly every message
 * (Number, Boolean, String, Null, Undefined and the private integer), inline in
 * the loops that read object entries and body values. Anything else, and any
 * scalar the quick path does not finish, goes through the general readers, which
 * read it or fail exactly as before. Not part of the library's interface. */

#include "amf/amf_internal.h"
#include "amf/amf_write.h"

/* Whether the quick path reads values with this marker. */
static inline int zorvAmfIsQuickScalar(uint32_t marker)
{
    return marker <= AMFDataTypeString || marker == AMFDataTypeNull || marker == AMFDataTypeUndefined ||
           marker == AMFDataTypeInteger;
}

/* Reads the value whose marker (one zorvAmfIsQuickScalar accepts) is at p, with
 * `available` bytes readable from p on. Returns the bytes it took and the value
 * in *out; 0 when the value is cut short or memory runs out, and then nothing is
 * made and the caller's general reader takes over. The read budget is the
 * caller's to charge. */
static inline uint32_t zorvAmfReadQuickScalar(const uint8_t *p, uint32_t available, AMFData **out)
{
    AMFDataItem *item;
    uint32_t marker = p[0];
    if (marker == AMFDataTypeString) {
        if (available < 3)
            return 0;
        uint32_t len = zorvAmfLoad16(p + 1);
        if (len > available - 3)
            return 0;
        item = zorvAmfRecordAlloc(sizeof *item + len + 1);
        if (item == NULL)
            return 0;
        zorvAmfItemSetUp(item, AMFDataTypeString);
        char *text = (char *)(item + 1);
        zorvAmfCopy((uint8_t *)text, p + 3, len);
        text[len] = '\0';
        item->scalar.string = text;
        item->size = len;
        *out = &item->head;
        return 3 + len;
    }
    uint32_t taken = marker == AMFDataTypeBoolean                                  ? 2
                     : marker == AMFDataTypeNumber || marker == AMFDataTypeInteger ? 9
                                                                                   : 1;
    if (available < taken)
        return 0;
    item = zorvAmfRecordAlloc(sizeof *item);
    if (item == NULL)
        return 0;
    if (taken == 9) {
        zorvAmfItemSetUp(item, AMFDataTypeNumber);
        item->scalar.number = zorvAmfLoadDouble(p + 1);
    } else {
        zorvAmfItemSetUp(item, (int32_t)marker);
        if (taken == 2)
            item->scalar.boolean = p[1];
    }
    *out = &item->head;
    return taken;
}

#endif
