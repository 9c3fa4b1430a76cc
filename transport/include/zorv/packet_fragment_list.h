#ifndef ZORV_PACKET_FRAGMENT_LIST_H
#define ZORV_PACKET_FRAGMENT_LIST_H

/*
 * A scatter list of byte ranges: how the transport-stream writers describe a frame
 * (start codes, parameter sets, NAL units, ADTS headers, AAC frames) so that its
 * pieces are copied into packets without first being joined.
 *
 * The list owns its table of records, never the bytes they point at. It grows to
 * ((count + 1) / 20) * 20 + 20 records whenever an addition would exceed its
 * capacity; when that growth fails the list is emptied (table freed, capacity and
 * count 0) and the addition is dropped.
 *
 * Every function accepts a NULL list and then does nothing (or answers 0).
 */

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* One byte range, not owned. */
typedef struct PacketFragment {
    const uint8_t *data;
    uint32_t size;
} PacketFragment;

typedef struct PacketFragmentList {
    PacketFragment *items;
    uint32_t capacity;
    uint32_t count;
} PacketFragmentList;

/* An empty list, or NULL when memory runs out. */
ZORV_API ZORV_NODISCARD PacketFragmentList *packetFragmentListNew(void);
/* Frees the table and the list, not the bytes. */
ZORV_API void packetFragmentListDestroy(PacketFragmentList *list);

ZORV_API uint32_t packetFragmentListGetCount(const PacketFragmentList *list);
/* The sum of the sizes (saturating at 0xFFFFFFFF). */
ZORV_API uint32_t packetFragmentListGetTotalSize(const PacketFragmentList *list);

/* Appends a copy of the record. 0, or 1 when the list could not grow (it is then
 * empty) or the list or fragment is NULL. */
ZORV_API ZORV_NODISCARD uint32_t packetFragmentListAddItem(PacketFragmentList *list, const PacketFragment *fragment);
/* Inserts a copy before index, or appends when index >= count. Results as AddItem. */
ZORV_API ZORV_NODISCARD uint32_t packetFragmentListInsertItem(PacketFragmentList *list, uint32_t index,
                                                              const PacketFragment *fragment);
/* 1 when removed, 0 for an index out of range. */
ZORV_API uint32_t packetFragmentListRemoveItem(PacketFragmentList *list, uint32_t index);
/* 1 and the record in *fragment, or 0 for an index out of range. */
ZORV_API ZORV_NODISCARD uint32_t packetFragmentListGetItem(const PacketFragmentList *list, uint32_t index,
                                                           PacketFragment *fragment);

ZORV_END_DECLS

#endif
