#ifndef ZORV_UTIL_URL_UTILS_INTERNAL_H
#define ZORV_UTIL_URL_UTILS_INTERNAL_H

/* The one reading of a connection URL in the wire library:
 *
 *   scheme "://" [userinfo "@"] host [":" port] ["/" path] ["?" query]
 *
 * Both the host/port split (urlUtilsConnectionURLToDomainAndPort) and the session's
 * split (pushPublishSessionZORVSetConnectionURL) take their parts from it; what each
 * does with a missing port or application is its own (see there). Internal. */

#include <stddef.h>
#include <stdint.h>

#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

typedef enum UrlSplitResult {
    URL_SPLIT_OK = 0,
    URL_SPLIT_NO_SCHEME, /* NULL, or no "://": nothing in parts is set */
    URL_SPLIT_BAD_HOST,  /* "[" without "]", "[]", or text between "]" and ":" or the end */
    URL_SPLIT_BAD_PORT,  /* ":" not followed by 1 to 5 digits of a value from 1 to 65535 */
} UrlSplitResult;

/* Pointers into the URL; lengths in bytes. The parts that could be read are set
 * also when the result is a failure (the path and query always are). */
typedef struct UrlParts {
    const char *scheme; /* the text before "://" (may be empty) */
    size_t schemeLength;
    const char *rest; /* the text after "://" */
    /* The authority runs from rest to the first '/', '?' or '#'. A user info
     * ("user[:password]@", up to the last '@') is skipped. */
    const char *host; /* an IPv6 literal without its brackets */
    size_t hostLength;
    int hostBracketed; /* the host was written "[...]" */
    uint32_t port;     /* the explicit port, 0 when none was written */
    const char *path;  /* after the '/' that ends the authority, up to the first '?';
                          NULL when the authority does not end at a '/' */
    size_t pathLength;
    const char *query; /* after that '?' (or one ending the authority), to the end;
                          NULL without one */
    size_t queryLength;
} UrlParts;

UrlSplitResult urlUtilsSplit(const char *url, UrlParts *parts);

ZORV_END_DECLS

#endif
