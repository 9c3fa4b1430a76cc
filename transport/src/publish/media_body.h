#ifndef ZORV_PUBLISH_MEDIA_BODY_H
#define ZORV_PUBLISH_MEDIA_BODY_H

/* Received media bodies, read by the body's field tests (media_message.c) and by
 * the elementary-stream rebuilds above them (ts/elementary.c). */

#include <stdint.h>

#include <zorv/push_publish_receive.h>

/* The body of a received media message and its length; NULL and 0 when there is
 * none. */
static inline const uint8_t *mediaMessageBody(const PushPublishMessageHolder *holder, uint32_t *length)
{
    if (holder == NULL || holder->bufferPtr == NULL) {
        *length = 0;
        return NULL;
    }
    *length = holder->bufferLen;
    return holder->bufferPtr;
}

#endif
