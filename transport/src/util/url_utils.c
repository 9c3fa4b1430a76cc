#include <zorv/url_utils.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "util/zorv_locale.h"

#define URL_DEFAULT_PORT 1935u
#define URL_SECURE_PORT 443u

static void copyHost(char *host, uint32_t hostSize, const char *text, size_t length)
{
    if (host == NULL || hostSize == 0) {
        return;
    }
    if (length > hostSize - 1) {
        length = hostSize - 1;
    }
    memcpy(host, text, length);
    host[length] = '\0';
}

/* The port after ':' as a decimal number (leading blanks and a sign allowed, the
 * digits end at the first non-digit). 0 when it is not a number from 1 to 65535. */
static uint32_t parsePort(const char *text)
{
    char *end = NULL;
    errno = 0;
    long value = zorvStrtolC(text, &end, 10);
    if (end == text || errno == ERANGE || value < 1 || value > 65535) {
        return 0;
    }
    return (uint32_t)value;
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
    copyHost(host, hostSize, "", 0);
    *port = URL_DEFAULT_PORT;
    *flags = 0;
    if (url == NULL) {
        return 0;
    }
    const char *separator = strstr(url, "://");
    if (separator == NULL) {
        return 0;
    }
    size_t schemeLength = (size_t)(separator - url);
    const char *rest = separator + 3;
    if (schemeLength > ZORV_URL_MAX_PART || strnlen(rest, ZORV_URL_MAX_PART + 1) > ZORV_URL_MAX_PART) {
        *port = 0;
        return -1;
    }

    uint32_t defaultPort = URL_DEFAULT_PORT;
    if (schemeLength > 0) {
        char last = url[schemeLength - 1];
        uint32_t secure = (last == 's' || last == 'S') ? ZORV_URL_FLAG_SECURE : 0;
        defaultPort = secure ? URL_SECURE_PORT : URL_DEFAULT_PORT;
        if (schemeLength >= 5 && (strncmp(url, "zorvu", 5) == 0 || strncmp(url, "ZORVU", 5) == 0)) {
            *flags = secure | ZORV_URL_FLAG_ZORVU;
        } else if (schemeLength >= 3 && (strncmp(url, "udp", 3) == 0 || strncmp(url, "UDP", 3) == 0)) {
            *flags = ZORV_URL_FLAG_UDP;
        } else {
            *flags = secure;
        }
    }

    const char *slash = strchr(rest, '/');
    size_t authorityLength = slash != NULL ? (size_t)(slash - rest) : strlen(rest);
    if (authorityLength == 0) {
        return 0;
    }
    const char *colon = memchr(rest, ':', authorityLength);
    if (colon == NULL) {
        copyHost(host, hostSize, rest, authorityLength);
        *port = defaultPort;
        return 0;
    }
    copyHost(host, hostSize, rest, (size_t)(colon - rest));
    *port = parsePort(colon + 1);
    return *port != 0 ? 0 : -1;
}
