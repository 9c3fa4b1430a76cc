/* The raw handshake blocks, the server signature test and the session's random
 * sources. */

#include <zorv/push_publish_session.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "publish/session_p.h"

/* The first handshake block is one lead byte followed by these bytes, which queueBlock copies
   verbatim and in full. */
const uint8_t zorvHandshakeSignatureClientVersion1[ZORV_HANDSHAKE_SIGNATURE_SIZE] = {
    0x6f, 0x9b, 0x5b, 0x87, 0xb6, 0xf2, 0x1e, 0x57, 0xf3, 0xb5, 0xf8, 0x23, 0x6c, 0xa5, 0xe7, 0x0c,
    0x7b, 0x9d, 0x2e, 0x3b, 0x6a, 0x6f, 0x2b, 0x5b, 0x7d, 0x5b, 0x0a, 0x5b, 0x7f, 0x9d, 0x5d, 0x0c,
    0x8c, 0x2c, 0x8b, 0x1b, 0x1e, 0x8c, 0x5b, 0x2c, 0x8b, 0x3a, 0x7e, 0x8f, 0x7a, 0x0f, 0x1b, 0x9f,
    0x0e, 0x5c, 0x5e, 0x3f, 0x7e, 0x6b, 0x2f, 0x6a, 0x3b, 0x6b, 0x7e, 0x7a, 0x3c, 0x5e, 0x5e, 0x33,
};

/* zorvUtilsGetZORVServerVersion compares received bytes against the whole of this table, so one
   differing byte makes its result 0. */
const uint8_t zorvHandshakeSignatureServerVersion1[ZORV_HANDSHAKE_SIGNATURE_SIZE] = {
    0xc8, 0x1f, 0x4a, 0x6e, 0x0d, 0x52, 0xb9, 0x7f, 0x4e, 0x1a, 0x8c, 0x3d, 0x6b, 0x0f, 0x29, 0xe7,
    0xa5, 0xc1, 0xd8, 0x4f, 0x3b, 0x6e, 0x0a, 0x92, 0xd7, 0xc5, 0xf1, 0x8b, 0x4e, 0x3a, 0x6d, 0x09,
    0xc2, 0xf7, 0xb1, 0x5e, 0x8a, 0x4d, 0x3c, 0x60, 0xf9, 0xb2, 0xe7, 0xa1, 0xd5, 0xc8, 0x4f, 0x36,
    0xb0, 0xe9, 0xa2, 0xd7, 0xc1, 0xf5, 0x8b, 0x4e, 0x3a, 0x0d, 0x6c, 0x92, 0xf7, 0xb1, 0xe5, 0xd4,
};

/* ---- random sources ---- */

/* Fills the bytes from the kernel's random source. 0, or 1 when it fails. */
static int osRandom(void *bytes, size_t n)
{
    /* getrandom may return fewer bytes than asked, so the loop advances by what it got until n
       reaches 0. An interrupted call (EINTR) is retried; any other error gives 1 and can leave the
       bytes partly filled. */
    uint8_t *out = bytes;
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        out += got;
        n -= (size_t)got;
    }
    return 0;
}

uint64_t pushPublishRandomSeed(void)
{
    uint64_t seed = 0;
    if (osRandom(&seed, sizeof seed) != 0) {
        /* Only the handshake filler depends on it, which carries no secret. */
        struct timespec now;
        /* Fallback seed: monotonic time in nanoseconds (e.g. 3 s and 5 ns give 3000000005), xor'ed
           with the stack address of seed as a further varying input. */
        clock_gettime(CLOCK_MONOTONIC, &now);
        seed = ((uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec) ^ (uint64_t)(uintptr_t)&seed;
    }
    /* Zero is replaced because the xor-shift steps of nextRandom map a zero state to zero forever. */
    return seed != 0 ? seed : 0x9E3779B97F4A7C15ull;
}

static uint64_t nextRandom(PushPublishSessionZORV *session)
{
    /* Xor-shift update of the 64-bit state. The state is stored before the multiply, so the
       multiply changes only the returned value, not the sequence. */
    uint64_t x = session->randomState;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    session->randomState = x;
    return x * 0x2545F4914F6CDD1Dull;
}

void pushPublishRandomFill(PushPublishSessionZORV *session, uint8_t *bytes, size_t n)
{
    size_t i = 0;
    while (i < n) {
        uint64_t value = nextRandom(session);
        /* Each 64-bit value yields up to 8 bytes, most significant first, and a trailing partial
           word uses only its top bytes. For example, n = 10 takes all 8 bytes of one value and the
           top 2 of the next. */
        for (int k = 0; k < 8 && i < n; k++, i++) {
            bytes[i] = (uint8_t)(value >> (56 - 8 * k));
        }
    }
}

int pushPublishClientChallengeBytes(PushPublishSessionZORV *session, uint8_t *bytes, size_t n)
{
    /* The fixed challenge is used only when one was set and the request matches its size exactly.
       Any other size, or none set, draws from the kernel source and returns its 0 or 1. */
    if (session->hasFixedClientChallenge && n == sizeof session->fixedClientChallenge) {
        memcpy(bytes, session->fixedClientChallenge, n);
        return 0;
    }
    return osRandom(bytes, n);
}

void pushPublishSessionZORVSetTestClientChallenge(PushPublishSessionZORV *session, const uint8_t bytes[4])
{
    /* A NULL session or NULL bytes change nothing. Once set, the fixed challenge stays in force
       for every later exact-size request on this session. */
    if (session != NULL && bytes != NULL) {
        memcpy(session->fixedClientChallenge, bytes, sizeof session->fixedClientChallenge);
        session->hasFixedClientChallenge = 1;
    }
}

void pushPublishSessionZORVSetTestRandomSeed(PushPublishSessionZORV *session, uint64_t seed)
{
    if (session != NULL) {
        /* A zero seed is replaced as in pushPublishRandomSeed, so a test can never freeze the
           generator at zero. */
        session->randomState = seed != 0 ? seed : 0x9E3779B97F4A7C15ull;
    }
}

/* ---- handshake blocks ---- */

static uint32_t queueBlock(PushPublishSessionZORV *session, uint32_t size, int withSignature)
{
    /* With withSignature set, size must be at least 1 + ZORV_HANDSHAKE_SIGNATURE_SIZE, as the lead
       byte and signature are written before the filler. Returns 1 when either allocation fails, 0
       once queued. */
    uint8_t *block = malloc(size);
    if (block == NULL) {
        return 1;
    }
    uint32_t offset = 0;
    if (withSignature) {
        block[0] = 0x03;
        memcpy(block + 1, zorvHandshakeSignatureClientVersion1, ZORV_HANDSHAKE_SIGNATURE_SIZE);
        offset = 1 + ZORV_HANDSHAKE_SIGNATURE_SIZE;
    }
    /* Everything after the header is filler from the session generator. With the signature that
       starts at 1 + ZORV_HANDSHAKE_SIGNATURE_SIZE; without it, at 0. */
    pushPublishRandomFill(session, block + offset, size - offset);
    /* On success the block belongs to the message. It is freed here only when the message could
       not be made. */
    PushPublishMessage *message = pushPublishMessageNew(block, size);
    if (message == NULL) {
        free(block);
        return 1;
    }
    pushPublishSessionAddMessage(session, message);
    return 0;
}

uint32_t pushPublishMessageSendHandhake0(PushPublishSessionZORV *session)
{
    /* A NULL session queues nothing and returns 0. */
    if (session == NULL) {
        return 0;
    }
    /* Handshake 0 carries the lead byte and signature; handshake 1 below is filler only. */
    return queueBlock(session, ZORV_HANDSHAKE0_SIZE, 1);
}

uint32_t pushPublishMessageSendHandhake1(PushPublishSessionZORV *session)
{
    if (session == NULL) {
        return 0;
    }
    return queueBlock(session, ZORV_HANDSHAKE1_SIZE, 0);
}

uint32_t zorvUtilsGetZORVServerVersion(const uint8_t *bytes, uint32_t position)
{
    if (bytes == NULL) {
        return 0;
    }
    /* The caller must make ZORV_HANDSHAKE_SIGNATURE_SIZE bytes readable from bytes + position. The
       result is 1 only for a full match with the server table, else 0. */
    return memcmp(bytes + position, zorvHandshakeSignatureServerVersion1, ZORV_HANDSHAKE_SIGNATURE_SIZE) == 0 ? 1 : 0;
}
