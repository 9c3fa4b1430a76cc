#ifndef ZORV_PUBLISH_MEDIA_INTERNAL_H
#define ZORV_PUBLISH_MEDIA_INTERNAL_H

/* Shared between the media setters and the media writers. */

#include <zorv/amf.h>

/* A new copy of a metadata value: a String with text, a Boolean or a Number. NULL
 * for every other value, and when memory runs out. */
AMFDataItem *mediaCopyMetadataValue(const AMFData *value);

/* 1 when the value is one that metadata carries (a String with text, a Boolean or
 * a Number), else 0. */
int mediaIsMetadataValue(const AMFData *value);

#endif
