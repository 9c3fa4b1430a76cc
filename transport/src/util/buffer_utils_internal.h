#ifndef ZORV_UTIL_BUFFER_UTILS_INTERNAL_H
#define ZORV_UTIL_BUFFER_UTILS_INTERNAL_H

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* CRC-32/MPEG-2 table (polynomial 0x04C11DB7, MSB first), every entry byte-swapped:
 * bufferUtilsCRC32 keeps its register in that byte order. Internal. */
extern const uint32_t CRC32INIT[256];

ZORV_END_DECLS

#endif
