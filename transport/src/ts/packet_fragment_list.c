/* The scatter list of byte ranges the transport-stream writers describe frames in. */
#include <stdlib.h>
#include <string.h>

#include <zorv/packet_fragment_list.h>

#include "publish/session_p.h"

PacketFragmentList *packetFragmentListNew(void)
{
    /* The zeroed record is an empty list: no items, capacity 0. */
    return calloc(1, sizeof(PacketFragmentList));
}

void packetFragmentListDestroy(PacketFragmentList *list)
{
    if (list == NULL) {
        return;
    }
    /* Only the record array is freed; the bytes the fragments point at are not. */
    free(list->items);
    free(list);
}

uint32_t packetFragmentListGetCount(const PacketFragmentList *list)
{
    return list == NULL ? 0 : list->count;
}

uint32_t packetFragmentListGetTotalSize(const PacketFragmentList *list)
{
    if (list == NULL) {
        return 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        total += list->items[i].size;
    }
    /* The sum is kept in 64 bits and saturates at UINT32_MAX. */
    return total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
}

/* Makes room for one more record. On failure the list is emptied. */
static int reserveOne(PacketFragmentList *list)
{
    if (list->count < list->capacity) {
        return 0;
    }
    /* Grows to the next multiple of 20 above count: 0 becomes 20, 20 becomes 40, 39 becomes 40. */
    uint64_t capacity = ((uint64_t)list->count + 1) / 20 * 20 + 20;
    PacketFragment *items = NULL;
    if (capacity <= UINT32_MAX && capacity <= SIZE_MAX / sizeof(PacketFragment)) {
        items = realloc(list->items, (size_t)capacity * sizeof(PacketFragment));
    }
    /* On failure the list is emptied, so callers cannot keep a partly built frame. */
    if (items == NULL) {
        free(list->items);
        list->items = NULL;
        list->capacity = 0;
        list->count = 0;
        return 1;
    }
    list->items = items;
    list->capacity = (uint32_t)capacity;
    return 0;
}

uint32_t packetFragmentListAddItem(PacketFragmentList *list, const PacketFragment *fragment)
{
    if (list == NULL || fragment == NULL || reserveOne(list) != 0) {
        return 1;
    }
    list->items[list->count++] = *fragment;
    return 0;
}

uint32_t packetFragmentListInsertItem(PacketFragmentList *list, uint32_t index, const PacketFragment *fragment)
{
    if (list == NULL || fragment == NULL) {
        return 1;
    }
    /* An index at or past count appends. */
    if (index >= list->count) {
        return packetFragmentListAddItem(list, fragment);
    }
    if (reserveOne(list) != 0) {
        return 1;
    }
    memmove(&list->items[index + 1], &list->items[index], (size_t)(list->count - index) * sizeof(PacketFragment));
    list->items[index] = *fragment;
    list->count++;
    return 0;
}

uint32_t packetFragmentListRemoveItem(PacketFragmentList *list, uint32_t index)
{
    /* Unlike add and insert, this returns 1 when an item was removed and 0 otherwise. */
    if (list == NULL || index >= list->count) {
        return 0;
    }
    memmove(&list->items[index], &list->items[index + 1], (size_t)(list->count - index - 1) * sizeof(PacketFragment));
    list->count--;
    return 1;
}

uint32_t packetFragmentListGetItem(const PacketFragmentList *list, uint32_t index, PacketFragment *fragment)
{
    /* Returns 1 when the index exists; the fragment output is optional. */
    if (list == NULL || index >= list->count) {
        return 0;
    }
    if (fragment != NULL) {
        *fragment = list->items[index];
    }
    return 1;
}
