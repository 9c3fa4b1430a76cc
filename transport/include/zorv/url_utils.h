#ifndef ZORV_URL_UTILS_H
#define ZORV_URL_UTILS_H

#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* Flags of a connection URL's scheme. */
#define ZORV_URL_FLAG_SECURE 1u /* the scheme ends in 's' or 'S' */
#define ZORV_URL_FLAG_ZORVU 2u  /* the scheme begins with "zorvu" or "ZORVU" */
#define ZORV_URL_FLAG_UDP 4u    /* the scheme begins with "udp" or "UDP" */

/* Longest scheme, and longest text after "://", that the split accepts. */
#define ZORV_URL_MAX_PART 1536u

/*
 * Splits "scheme://[user@]host[:port][/...][?...]" into host, port and scheme flags.
 * The host ends at the first '/', '?' or '#' (and at ':' before a port); a user
 * info up to the last '@' is skipped; an IPv6 literal is written "[addr]" and its
 * host is the address without the brackets.
 * The host is copied into host (hostSize bytes, cut to fit, always terminated).
 * The port is the explicit one, else 443 for a secure scheme, else 1935 (1935
 * also when the host is empty). Without "://" the host is empty, the port 1935.
 * Returns 0, or -1 when the URL is refused (port 0): an explicit port that is not
 * 1 to 5 digits of a number from 1 to 65535 (host kept), a "[" without "]", "[]",
 * or text between "]" and ':' (host empty), or a scheme or remainder longer than
 * ZORV_URL_MAX_PART (empty host, flags 0).
 */
ZORV_API ZORV_NODISCARD int urlUtilsConnectionURLToDomainAndPort(const char *url, char *host, uint32_t hostSize,
                                                                 uint32_t *port, uint32_t *flags);

ZORV_END_DECLS

#endif
