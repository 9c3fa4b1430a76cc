/*
 * Splits a connection URL into scheme, host without user info, port, path and query, each a
 * pointer and length into the original string, with nothing copied. A host copy, a port and flags
 * are then derived from those parts. urlUtilsSplit stops at the first problem but keeps the fields
 * it had already filled, and urlUtilsConnectionURLToDomainAndPort relies on that to copy the host
 * even when the port is bad.
 */
#include <zorv/url_utils.h>

#include <stddef.h>
#include <string.h>

#include "util/url_utils_internal.h"

#define URL_DEFAULT_PORT 1935u
#define URL_SECURE_PORT 443u
#define URL_PORT_DIGITS_MAX 5u

/* A port: 1 to 5 decimal digits (nothing else), of a value from 1 to 65535. */
static int readPort(const char *text, size_t length, uint32_t *port)
{
    /* Returns 0 on success and 1 otherwise. Five digits keep the value at most 99999, so it can't
       overflow; leading zeros pass, so "00080" is 80, while "0" and "65536" fail. */
    if (length == 0 || length > URL_PORT_DIGITS_MAX) {
        return 1;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return 1;
        }
        value = value * 10 + (uint32_t)(text[i] - '0');
    }
    if (value < 1 || value > 65535) {
        return 1;
    }
    *port = value;
    return 0;
}

UrlSplitResult urlUtilsSplit(const char *url, UrlParts *parts)
{
    /* Zeroed parts mean absent: NULL pointers, zero lengths, and port 0 for no port. */
    memset(parts, 0, sizeof *parts);
    const char *separator = url != NULL ? strstr(url, "://") : NULL;
    if (separator == NULL) {
        return URL_SPLIT_NO_SCHEME;
    }
    parts->scheme = url;
    parts->schemeLength = (size_t)(separator - url);
    parts->rest = separator + 3;

    const char *authority = parts->rest;
    /* The authority ends at the first '/', '?' or '#'; an authority that ends at '#' has neither
       path nor query. */
    const size_t authorityLength = strcspn(authority, "/?#");
    const char *end = authority + authorityLength;
    if (*end == '/') {
        parts->path = end + 1;
        /* The path leaves out its leading '/' and runs to '?', so a fragment stays in the path, or
           after a query in the query. */
        parts->pathLength = strcspn(parts->path, "?");
    }
    const char *question = *end == '?' ? end : (parts->path != NULL ? parts->path + parts->pathLength : NULL);
    if (question != NULL && *question == '?') {
        parts->query = question + 1;
        parts->queryLength = strlen(parts->query);
    }

    /* The user info ends at the last '@' of the authority. */
    const char *host = authority;
    for (const char *at = authority; at < end; at++) {
        if (*at == '@') {
            host = at + 1;
        }
    }

    const char *portText = NULL;
    if (host < end && *host == '[') {
        const char *close = memchr(host, ']', (size_t)(end - host));
        /* Refused: no ']', empty brackets "[]", or anything after ']' other than ':'. "[::1]:8080"
           gives host ::1 and port 8080. */
        if (close == NULL || close == host + 1 || (close + 1 < end && close[1] != ':')) {
            return URL_SPLIT_BAD_HOST;
        }
        parts->host = host + 1;
        parts->hostLength = (size_t)(close - host - 1);
        parts->hostBracketed = 1;
        portText = close + 1 < end ? close + 1 : NULL;
    } else {
        const char *colon = memchr(host, ':', (size_t)(end - host));
        parts->host = host;
        parts->hostLength = (size_t)((colon != NULL ? colon : end) - host);
        portText = colon;
    }
    if (portText != NULL && readPort(portText + 1, (size_t)(end - portText - 1), &parts->port) != 0) {
        return URL_SPLIT_BAD_PORT;
    }
    return URL_SPLIT_OK;
}

static void copyHost(char *host, uint32_t hostSize, const char *text, size_t length)
{
    if (host == NULL || hostSize == 0) {
        return;
    }
    /* The copy is truncated to fit and always NUL-terminated. */
    if (length > hostSize - 1) {
        length = hostSize - 1;
    }
    memcpy(host, text, length);
    host[length] = '\0';
}

int urlUtilsConnectionURLToDomainAndPort(const char *url, char *host, uint32_t hostSize, uint32_t *port,
                                         uint32_t *flags)
{
    uint32_t localPort;
    uint32_t localFlags;
    if (port == NULL) {
        port = &localPort;
    }
    if (flags == NULL) {
        flags = &localFlags;
    }
    /* Defaults before parsing: empty host, port 1935, no flags. */
    copyHost(host, hostSize, "", 0);
    *port = URL_DEFAULT_PORT;
    *flags = 0;
    UrlParts parts;
    const UrlSplitResult split = urlUtilsSplit(url, &parts);
    if (split == URL_SPLIT_NO_SCHEME) {
        /* A URL without "://" is not an error: the defaults come back with 0. */
        return 0;
    }
    /* The scheme or the rest is longer than ZORV_URL_MAX_PART. strnlen stops one past the limit
       instead of scanning the whole string, and the flags stay 0. */
    if (parts.schemeLength > ZORV_URL_MAX_PART || strnlen(parts.rest, ZORV_URL_MAX_PART + 1) > ZORV_URL_MAX_PART) {
        *port = 0;
        return -1;
    }

    /* Any scheme ending in 's' is secure here, not only the four the session's
     * split names: this split also reads the "zorvu" and "udp" families, whose
     * secure forms ("zorvus", "udps") default to 443 as well. */
    uint32_t defaultPort = URL_DEFAULT_PORT;
    const char *scheme = parts.scheme;
    const size_t schemeLength = parts.schemeLength;
    if (schemeLength > 0) {
        char last = scheme[schemeLength - 1];
        uint32_t secure = (last == 's' || last == 'S') ? ZORV_URL_FLAG_SECURE : 0;
        defaultPort = secure ? URL_SECURE_PORT : URL_DEFAULT_PORT;
        /* Families match on a prefix that is all lowercase or all uppercase: "zorvus" gets the
           secure and zorvu flags, while a mixed "Zorvu" falls to the plain case. The udp family
           keeps only its own flag, even for "udps". */
        if (schemeLength >= 5 && (strncmp(scheme, "zorvu", 5) == 0 || strncmp(scheme, "ZORVU", 5) == 0)) {
            *flags = secure | ZORV_URL_FLAG_ZORVU;
        } else if (schemeLength >= 3 && (strncmp(scheme, "udp", 3) == 0 || strncmp(scheme, "UDP", 3) == 0)) {
            *flags = ZORV_URL_FLAG_UDP;
        } else {
            *flags = secure;
        }
    }

    /* The flags are already set, so a bad host or port still reports the scheme's flags, with port
       0. */
    if (split == URL_SPLIT_BAD_HOST) {
        *port = 0;
        return -1;
    }
    copyHost(host, hostSize, parts.host, parts.hostLength);
    if (split == URL_SPLIT_BAD_PORT) {
        *port = 0;
        return -1;
    }
    if (parts.port != 0) {
        *port = parts.port;
    } else {
        /* Without a host there is no connection to make: the port stays 1935 whatever the scheme. */
        *port = parts.hostLength > 0 ? defaultPort : URL_DEFAULT_PORT;
    }
    return 0;
}
