#ifndef ZORV_PUBLISH_SESSION_P_H
#define ZORV_PUBLISH_SESSION_P_H

/* Internals of the push-publish session shared by its source files, and the
 * setters that let tests fix what is otherwise random. */

#include <stddef.h>
#include <stdint.h>

#include <zorv/push_publish_session.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A seed for the filler generator from the OS random source (never 0). */
uint64_t pushPublishRandomSeed(void);
/* Fills n bytes from the session's filler generator (xorshift64*). Not for
 * secrets: the handshake filler only. */
void pushPublishRandomFill(PushPublishSessionZORV *session, uint8_t *bytes, size_t n);
/* Fills n bytes from the OS random source (or the challenge a test fixed, for 4
 * bytes). 0, or 1 when the source failed. */
int pushPublishClientChallengeBytes(PushPublishSessionZORV *session, uint8_t *bytes, size_t n);

/* Test only: the login's client challenge bytes from now on. */
void pushPublishSessionZORVSetTestClientChallenge(PushPublishSessionZORV *session, const uint8_t bytes[4]);
/* Test only: reseeds the filler generator (0 is replaced by a fixed non-zero seed). */
void pushPublishSessionZORVSetTestRandomSeed(PushPublishSessionZORV *session, uint64_t seed);

#ifdef __cplusplus
}
#endif

#endif
