#ifndef ZORV_TS_ELEMENTARY_INTERNAL_H
#define ZORV_TS_ELEMENTARY_INTERNAL_H

/* Shared between the elementary-stream pieces and the transport-stream writer. */

#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_export.h>

#include "publish/session_p.h"

ZORV_BEGIN_DECLS

/* Most NAL units of one rebuilt access unit (the list refuses 50 and more). */
#define NAL_UNIT_LIST_MAX 50u

/* One NAL unit of a rebuilt access unit. The bytes are not owned. */
typedef struct NALUnitEntry {
    uint8_t type;
    const uint8_t *data;
    uint32_t length;
} NALUnitEntry;

typedef struct NALUnitList {
    NALUnitEntry *entries; /* capacity entries, the caller's memory */
    uint32_t count;
    uint32_t capacity;
} NALUnitList;

/* Appends a copy of the entry: 0, or 1 when the list is full. */
uint32_t addNALUnit(NALUnitList *list, const NALUnitEntry *entry);
/* Inserts before index, shifting the rest up: 0, or 1 when index is past the
 * count or the list is full. */
uint32_t insertNALUnit(NALUnitList *list, const NALUnitEntry *entry, uint32_t index);

/*
 * pushPublishMessageH264FrameToElementaryPacketFragmentList for an Annex-B frame
 * that begins with a 4-byte start code, read in place: the same bytes as for the
 * frame with its start codes turned into 4-byte lengths
 * (convertStartCodesToNALLenInPlace), without changing or copying it. Only 4-byte
 * start codes separate units, and only the units before the first slice (types 1
 * to 5) are looked at: an access unit's delimiter and parameter sets precede its
 * slices, so from the first slice's start code on the frame is one fragment, as it
 * is. An empty unit before it ends the walk with the same warning. Results as
 * for the length-prefixed builder: 1 (the list empty) when the list could not grow.
 */
uint32_t tsH264AnnexBFrameToPacketFragmentList(PushPublishSessionZORV *session, const PushPublishStream *stream,
                                               uint32_t frameType, const uint8_t *frame, uint32_t length,
                                               PacketFragmentList *list);

ZORV_END_DECLS

#endif
