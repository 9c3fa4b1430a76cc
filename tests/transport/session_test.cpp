// The push-publish session record: defaults, connection URL, streams, write queue,
// handler lists, states and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zorv/push_publish_session.h>

#include "session_test_util.h"

using namespace sessiontest;

namespace {

TEST(PushPublishSession, NewSetsTheDefaults)
{
    // Each test builds its session with newSession and holds it in a SessionPtr, so the session is
    // released when the test returns. The checks below pin every default a fresh session is
    // expected to start with.
    SessionPtr s = newSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessionState, SESSIONSTATE_HANDSHAKE_SERVER0_SEND);
    EXPECT_EQ(s->sessionError, 0u);
    EXPECT_STREQ(s->sessionErrorDescription, "");
    EXPECT_EQ(s->logLevel, 4u);
    EXPECT_EQ(s->nextFunctionId, 1u);
    EXPECT_EQ(s->inputBufferSize, 65000u);
    EXPECT_EQ(s->inputBuffer, nullptr);
    EXPECT_EQ(s->windowAckSize, 625500u);
    EXPECT_EQ(s->port, 1935u);
    EXPECT_EQ(s->audioCodecs, 3191u);
    EXPECT_EQ(s->videoCodecs, 252u);
    EXPECT_EQ(s->direction, 0u);
    EXPECT_EQ(s->protocol, 0u);
    EXPECT_EQ(s->streamCount, 0u);
    // The AMF context is the one field here that must already be allocated, while the input buffer
    // stays null until Prepare creates it.
    EXPECT_NE(s->amfContext, nullptr);
    EXPECT_EQ(s->flow.needStart, 1);
    EXPECT_EQ(s->flow.sentReport.everyMessages, 250u);
    // Only channel 3 of the send table is sampled, and its timestamp starts at zero.
    EXPECT_EQ(s->sendChannels.channels[3].timestamp, 0u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), nullptr);

    const uint8_t startCode[] = {0, 0, 0, 1};
    const uint8_t avc[3][2] = {{0x09, 0x10}, {0x09, 0x30}, {0x09, 0x50}};
    const uint8_t hevc[3][3] = {{0x46, 0x01, 0x10}, {0x46, 0x01, 0x30}, {0x46, 0x01, 0x50}};
    // The byte tables are compared with memcmp over their full size, so a change to any single
    // byte in the session's copies fails the test.
    EXPECT_EQ(std::memcmp(s->startCode, startCode, 4), 0);
    EXPECT_EQ(std::memcmp(s->avcAUD, avc, sizeof avc), 0);
    EXPECT_EQ(std::memcmp(s->hevcAUD, hevc, sizeof hevc), 0);

    // "onStatus" is the one handler of a new session.
    ASSERT_NE(s->functionHandlers, nullptr);
    EXPECT_STREQ(s->functionHandlers->name, "onStatus");
    // The handler is compared by function address, so the new session must point at exactly this
    // callback and not at a wrapper.
    EXPECT_EQ(s->functionHandlers->handler, &pushPublishMessageReceiveHandleCallbackStream);
    EXPECT_EQ(s->functionHandlers->ctx, nullptr);
    EXPECT_EQ(s->functionHandlers->next, nullptr);
    EXPECT_EQ(s->pendingHandlers, nullptr);
}

struct UrlCase {
    const char *url;
    int result;
    const char *scheme;
    const char *domain;
    uint32_t port;
    const char *app;
    const char *query;
};

// Maps null to a printable marker so EXPECT_STREQ can compare an expected null with an actual null
// and print something readable on a mismatch.
const char *orNull(const char *s)
{
    return s != nullptr ? s : "(null)";
}

TEST(PushPublishSession, ConnectionUrlIsSplit)
{
    // Each row gives a URL, the expected return (0 accepted, 1 refused) and the parts the session
    // should then hold. Scheme case matters: "zorvs", "ZORVS" and "RTMPS" get port 443, while
    // "Zorvs" and "rTmps" fall back to 1935. A trailing "?" yields an empty query rather than
    // null, and a lone "/" yields an empty application name.
    const UrlCase cases[] = {
        {"zorvs://h:8443/live/app?token=1", 0, "zorvs", "h", 8443, "live/app", "token=1"},
        {"rtmp://h/app", 0, "rtmp", "h", 1935, "app", nullptr},
        {"RTMPS://h/app", 0, "RTMPS", "h", 443, "app", nullptr},
        {"zorvs://h/app", 0, "zorvs", "h", 443, "app", nullptr},
        {"ZORVS://h/app", 0, "ZORVS", "h", 443, "app", nullptr},
        {"Zorvs://h/app", 0, "Zorvs", "h", 1935, "app", nullptr},
        {"rTmps://h/app", 0, "rTmps", "h", 1935, "app", nullptr},
        {"zorv://h:65535/a?", 0, "zorv", "h", 65535, "a", ""},
        {"zorv://h:1/", 0, "zorv", "h", 1, "", nullptr},
        // Only the scheme is taken without a "/" after the host part.
        {"zorv://h:99", 0, "zorv", nullptr, 1935, nullptr, nullptr},
        // Refused: nothing stored.
        {"h/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:0/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:65536/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:4294968231/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:abc/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:-1/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
        {"zorv://h:80x/app", 1, nullptr, nullptr, 1935, nullptr, nullptr},
    };
    // A fresh session per row means a refused URL shows the plain defaults: null texts and port
    // 1935.
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        SessionPtr s = newSession();
        // Ports 0 and 65536 are refused, and so is 4294968231, which would wrap modulo 2^32 to
        // 935, a valid port, if it were read into 32 bits; the expected 1 shows the overflow is
        // caught.
        EXPECT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), c.url), c.result);
        EXPECT_STREQ(orNull(pushPublishSessionZORVGetConnectionTcURLPrefix(s.get())), orNull(c.scheme));
        EXPECT_STREQ(orNull(pushPublishSessionZORVGetConnectionDomain(s.get())), orNull(c.domain));
        EXPECT_EQ(pushPublishSessionZORVGetConnectionPort(s.get()), c.port);
        EXPECT_STREQ(orNull(pushPublishSessionZORVGetDstApplicationName(s.get())), orNull(c.app));
        EXPECT_STREQ(orNull(pushPublishSessionZORVGetConnectionQueryStr(s.get())), orNull(c.query));
    }
}

TEST(PushPublishSession, ConnectionUrlKeepsOldValuesWhereTheNewUrlIsSilent)
{
    SessionPtr s = newSession();
    // This first URL sets a query, and the later calls check which fields survive.
    ASSERT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), "zorv://a:1000/one?q=1"), 0);
    // No query: the old one stays.
    ASSERT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), "zorvs://b/two"), 0);
    EXPECT_STREQ(s->domain, "b");
    // The port is not kept like the query: the secure scheme without an explicit port resets it to
    // 443, replacing 1000.
    EXPECT_EQ(s->port, 443u);
    EXPECT_STREQ(s->dstApplicationName, "two");
    EXPECT_STREQ(s->queryStr, "q=1");
    // A refused URL changes nothing at all.
    EXPECT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), "rtmp://c:70000/three?q=2"), 1);
    EXPECT_STREQ(s->tcUrlPrefix, "zorvs");
    EXPECT_STREQ(s->domain, "b");
    EXPECT_STREQ(s->dstApplicationName, "two");
    // No host part end: only the scheme changes.
    EXPECT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), "rtmp://c"), 0);
    EXPECT_STREQ(s->tcUrlPrefix, "rtmp");
    EXPECT_STREQ(s->domain, "b");
    // With a valid session, a null URL is refused with 1, whereas a null session returns 0 (see
    // NullSessionIsTolerated).
    EXPECT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), nullptr), 1);
}

TEST(PushPublishSession, LongUrlPartsAreKeptWhole)
{
    // Far beyond any fixed work buffer: stored whole, nothing overflows.
    std::string host(5000, 'h');
    std::string app(3000, 'a');
    std::string query(4000, 'q');
    // The URL is split on ":" before the port, "/" before the application and "?" before the
    // query, so each part must come back at its full length.
    std::string url = "zorv://" + host + ":1936/" + app + "?" + query;
    SessionPtr s = newSession();
    ASSERT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), url.c_str()), 0);
    EXPECT_EQ(std::string(s->domain), host);
    EXPECT_EQ(s->port, 1936u);
    EXPECT_EQ(std::string(s->dstApplicationName), app);
    EXPECT_EQ(std::string(s->queryStr), query);
}

TEST(PushPublishSession, SettersCopyAndReplaceTexts)
{
    SessionPtr s = newSession();
    std::string text = "live";
    pushPublishSessionZORVSetDstApplicationName(s.get(), text.c_str());
    // Changing the caller's string after the call shows the setter stored its own copy.
    text[0] = 'X';
    EXPECT_STREQ(s->dstApplicationName, "live");
    // Passing the stored pointer back in must still leave "live", so the setter cannot release the
    // old text before copying the new one.
    pushPublishSessionZORVSetDstApplicationName(s.get(), s->dstApplicationName);  // itself
    EXPECT_STREQ(s->dstApplicationName, "live");
    // A null argument clears the field to null rather than storing an empty string.
    pushPublishSessionZORVSetDstApplicationName(s.get(), nullptr);
    EXPECT_EQ(s->dstApplicationName, nullptr);

    pushPublishSessionZORVSetAuthPassword(s.get(), "pw1");
    pushPublishSessionZORVSetAuthPassword(s.get(), "pw2");
    EXPECT_STREQ(s->authPassword, "pw2");

    // 65536 is refused and the port keeps its 1935 default.
    EXPECT_EQ(pushPublishSessionZORVSetConnectionPort(s.get(), 65536), 1);
    EXPECT_EQ(s->port, 1935u);
    // Unlike URL parsing, which refuses port 0, the direct setter accepts it.
    EXPECT_EQ(pushPublishSessionZORVSetConnectionPort(s.get(), 0), 0);
    EXPECT_EQ(s->port, 0u);
    // A size of 0 is refused, leaving the 65000 default.
    EXPECT_EQ(pushPublishSessionZORVSetInputBufferSize(s.get(), 0), 1);
    EXPECT_EQ(s->inputBufferSize, 65000u);
    EXPECT_EQ(pushPublishSessionZORVSetInputBufferSize(s.get(), 4096), 0);
    EXPECT_EQ(s->inputBufferSize, 4096u);

    // The log level is process-wide, so it is saved here and restored at the end to keep other
    // tests unaffected.
    int oldLevel = ZORVGetLogLevel();
    // The session setter updates both the session's own level and the global one.
    pushPublishSessionZORVSetLogLevel(s.get(), 3);
    EXPECT_EQ(s->logLevel, 3u);
    EXPECT_EQ(ZORVGetLogLevel(), 3);
    ZORVSetLogLevel(oldLevel);
}

TEST(PushPublishSession, AuthGettersAlwaysTerminateWithinTheBuffer)
{
    SessionPtr s = newSession();
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // The getters return the full stored length and copy at most size-1 characters plus a
    // terminator. With no salt set, the result is 0 and an empty string.
    EXPECT_EQ(pushPublishSessionZORVGetAuthSalt(s.get(), buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");

    pushPublishSessionZORVSetAuthSalt(s.get(), "0123456789");
    pushPublishSessionZORVSetAuthChallenge(s.get(), "chal");
    pushPublishSessionZORVSetAuthOpaque(s.get(), "opaque-value");
    pushPublishSessionZORVSetRedirectURL(s.get(), "zorv://other/app");
    char guard[16];
    std::memset(guard, 'G', sizeof guard);
    // The salt is 10 characters and the buffer holds 8, so 7 characters and a terminator are
    // written while 10 is still returned.
    EXPECT_EQ(pushPublishSessionZORVGetAuthSalt(s.get(), buffer, sizeof buffer), 10u);  // cut: 10 >= 8
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(pushPublishSessionZORVGetAuthChallenge(s.get(), buffer, sizeof buffer), 4u);
    EXPECT_STREQ(buffer, "chal");
    // A size of 1 leaves room only for the terminator, yet the full length of 12 is reported.
    EXPECT_EQ(pushPublishSessionZORVGetAuthOpaque(s.get(), buffer, 1), 12u);
    EXPECT_STREQ(buffer, "");
    // The redirect URL is 16 characters. With size 5, "zorv" and a terminator land in guard[0..4],
    // and guard[5] still holds 'G', so nothing was written past the given size.
    EXPECT_EQ(pushPublishSessionZORVGetRedirectURL(s.get(), guard, 5), 16u);
    EXPECT_EQ(std::string(guard, 6), std::string("zorv\0G", 6));
    // A null buffer with size 0 serves as a length query.
    EXPECT_EQ(pushPublishSessionZORVGetRedirectURL(s.get(), nullptr, 0), 16u);
    // A null session reports length 0, and the buffer must still read as empty.
    EXPECT_EQ(pushPublishSessionZORVGetRedirectURL(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(PushPublishSession, StreamsTakeSlotsUpToEleven)
{
    SessionPtr s = newSession();
    // Slots are handed out in order, so the nth call returns index n-1, from 0 through 10.
    for (uint32_t i = 0; i < 11; i++) {
        EXPECT_EQ(pushPublishSessionZORVAddStream(s.get()), i);
    }
    // The twelfth call finds no free slot, and the count stays at 11.
    EXPECT_EQ(pushPublishSessionZORVAddStream(s.get()), PUSH_PUBLISH_NO_STREAM);
    EXPECT_EQ(pushPublishSessionZORVGetStreamCount(s.get()), 11u);
    EXPECT_EQ(pushPublishSessionZORVGetStream(s.get(), 11), nullptr);

    // The last slot is inspected to check that a new stream's defaults are filled in at every
    // index, not only at the first.
    PushPublishStream *st = pushPublishSessionZORVGetStream(s.get(), 10);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state, STREAMSTATE_START);
    EXPECT_EQ(st->index, 10);
    EXPECT_EQ(st->serverStreamId, 0u);
    EXPECT_EQ(st->sendFCPublish, 0);
    EXPECT_EQ(st->sendFCSubscribe, 0);
    EXPECT_EQ(st->sendFCAnnounce, 0);
    EXPECT_EQ(st->sendReleaseStream, 1);
    EXPECT_EQ(st->needMetaData, 1);
    EXPECT_EQ(st->needVideoConfig, 1);
    EXPECT_EQ(st->needAudioConfig, 1);
    EXPECT_EQ(st->playStart, 0.0);
    EXPECT_EQ(st->playLen, -1.0);
    EXPECT_EQ(st->videoCodecId, -1);
    EXPECT_EQ(st->audioCodecId, -1);
    EXPECT_EQ(st->aacObjectType, 2u);

    SessionPtr play = newSession();
    // The direction must be set before AddStream, because the stream's FCSubscribe flag is chosen
    // when the slot is created: 1 for play, 0 for the default publish direction.
    pushPublishSessionZORVSetDirection(play.get(), PushPublishDirectionPlay);
    uint32_t index = pushPublishSessionZORVAddStream(play.get());
    EXPECT_EQ(pushPublishSessionZORVGetStream(play.get(), index)->sendFCSubscribe, 1);
}

TEST(PushPublishSession, StreamIndexForServerId)
{
    SessionPtr s = newSession();
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(s.get()));
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(s.get()));
    // Only stream 1 gets a server id; stream 0 keeps its default of 0.
    s->streams[1].serverStreamId = 7;
    EXPECT_EQ(pushPublishSessionZORVStreamIndexForServerId(s.get(), 7), 1u);
    // Both streams hold 0 at this point, yet 0 matches neither, so a zero id is treated as
    // unassigned.
    EXPECT_EQ(pushPublishSessionZORVStreamIndexForServerId(s.get(), 0), PUSH_PUBLISH_NO_STREAM);
    EXPECT_EQ(pushPublishSessionZORVStreamIndexForServerId(s.get(), 8), PUSH_PUBLISH_NO_STREAM);
}

PushPublishMessage *queueBytes(PushPublishSessionZORV *s, std::initializer_list<uint8_t> bytes)
{
    // The bytes are copied into a malloc'd block that goes to the new message. The test never
    // frees either one and leaves both to the session's queue.
    auto *copy = static_cast<uint8_t *>(malloc(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), copy);
    PushPublishMessage *m = pushPublishMessageNew(copy, static_cast<uint32_t>(bytes.size()));
    pushPublishSessionAddMessage(s, m);
    return m;
}

TEST(PushPublishSession, WriteQueueDrainsInOrder)
{
    SessionPtr s = newSession();
    PushPublishMessage *a = queueBytes(s.get(), {1, 2, 3, 4});
    PushPublishMessage *b = queueBytes(s.get(), {5, 6});
    // Pending is the sum of unsent bytes in the queue: 4 + 2 = 6.
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesPending(s.get()), 6u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), a);

    // After 3 of a's 4 bytes, one byte remains, and the write pointer sits on the fourth byte,
    // whose value is 4.
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(s.get(), a, 3), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWriteLen(s.get(), a), 1u);
    EXPECT_EQ(*pushPublishSessionZORVGetMessagesToWritePtr(s.get(), a), 4);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesPending(s.get()), 3u);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesWritten(s.get()), 3u);

    // More than remains is refused and changes nothing.
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(s.get(), a, 2), 1u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWriteLen(s.get(), a), 1u);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesWritten(s.get()), 3u);

    // Completing the second message while the first is queued: error 2, both stay.
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(s.get(), b, 2), 1u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), SESSIONERROR_WRITE_ORDER);
    EXPECT_STREQ(pushPublishSessionZORVGetSessionErrorDescription(s.get()), "Write message out of order.");
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), a);
    EXPECT_EQ(a->next, b);

    // Writing a's last byte removes it, which makes b both head and tail.
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(s.get(), a, 1), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), b);
    EXPECT_EQ(s->writeQueueTail, b);
    // Only 4 bytes were ever credited to a (3 + 1), so reaching 6 means b's 2 bytes from the
    // out-of-order call were counted. A zero increment then removes the already complete b and
    // empties the queue, clearing the tail.
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(s.get(), b, 0), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), nullptr);
    EXPECT_EQ(s->writeQueueTail, nullptr);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesWritten(s.get()), 6u);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesPending(s.get()), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetTotalBytesRead(s.get()), 0u);

    // A queue left behind is freed by Destroy (the leak checker watches).
    queueBytes(s.get(), {9});
}

TEST(PushPublishSession, HandlersAreKeptInOrder)
{
    SessionPtr s = newSession();
    int ctx = 0;
    // The same name may be registered twice. Each registration is appended after the built-in
    // onStatus entry in call order, and only a null name is refused.
    ASSERT_EQ(pushPublishSessionAddFunctionCallback(s.get(), "onCall", nullptr, &ctx), 0u);
    ASSERT_EQ(pushPublishSessionAddFunctionCallback(s.get(), "onCall", nullptr, nullptr), 0u);
    EXPECT_EQ(pushPublishSessionAddFunctionCallback(s.get(), nullptr, nullptr, nullptr), 1u);
    PushPublishFunctionHolder *h = s->functionHandlers;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "onStatus");
    ASSERT_NE(h->next, nullptr);
    EXPECT_STREQ(h->next->name, "onCall");
    EXPECT_EQ(h->next->ctx, &ctx);
    // Named handlers carry function id 0; ids are carried by pending entries.
    EXPECT_EQ(h->next->functionId, 0u);
    ASSERT_NE(h->next->next, nullptr);
    EXPECT_EQ(h->next->next->next, nullptr);

    // Pending callbacks are keyed by function id, have no name, keep the extra value as given and
    // are appended in call order.
    ASSERT_EQ(pushPublishSessionAddPendingCallback(s.get(), 5, nullptr, &ctx, 77), 0u);
    ASSERT_EQ(pushPublishSessionAddPendingCallback(s.get(), 6, nullptr, nullptr, 0), 0u);
    ASSERT_NE(s->pendingHandlers, nullptr);
    EXPECT_EQ(s->pendingHandlers->functionId, 5u);
    EXPECT_EQ(s->pendingHandlers->extra, 77u);
    EXPECT_EQ(s->pendingHandlers->name, nullptr);
    EXPECT_EQ(s->pendingHandlers->next->functionId, 6u);
}

TEST(PushPublishSession, StateChangesAreLoggedWithLabels)
{
    SessionPtr s = newSession();
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(s.get()));
    // Close moves the session through CLOSING to CLOSED, and each step is logged with the text
    // labels of both states.
    LogCapture log(2);
    EXPECT_EQ(pushPublishSessionZORVClose(s.get()), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(s.get()), SESSIONSTATE_CLOSED);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Session state changed from HANDSHAKE_SERVER0_SEND to CLOSING\n");
    EXPECT_EQ(lines[1], "Session state changed from CLOSING to CLOSED\n");

    // Setting a stream to the state it already has returns success and logs nothing.
    EXPECT_EQ(pushPublishSessionZORVStreamSetState(s.get(), 0, STREAMSTATE_START), 0u);  // unchanged: silent
    // An unknown value such as 555 is accepted as the stream's state and appears as UNDEFINED in
    // the log line.
    EXPECT_EQ(pushPublishSessionZORVStreamSetState(s.get(), 0, 555), 0u);
    // Index 1 was never added, so setting its state fails with 1 and reading it returns 0.
    EXPECT_EQ(pushPublishSessionZORVStreamSetState(s.get(), 1, STREAMSTATE_PLAY), 1u);  // no such stream
    EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 0), 555u);
    EXPECT_EQ(pushPublishSessionZORVStreamGetState(s.get(), 1), 0u);
    lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Stream 0 state changed from START to UNDEFINED\n");
}

TEST(PushPublishSession, LabelsCoverTheTables)
{
    // Values outside the table, such as 300 here and 101 for streams, map to "UNDEFINED", just
    // like 0.
    const std::pair<uint32_t, const char *> session[] = {{0, "UNDEFINED"},
                                                         {100, "HANDSHAKE_SERVER0_SEND"},
                                                         {101, "HANDSHAKE_SERVER0_SENT"},
                                                         {102, "HANDSHAKE_SERVER1_SEND"},
                                                         {103, "HANDSHAKE_SERVER1_SENT"},
                                                         {200, "CONNECT_SENT"},
                                                         {201, "CONNECT_AUTH_NEEDAUTH"},
                                                         {202, "CONNECT_AUTH_AUTHFAILED"},
                                                         {203, "CONNECT_AUTH_AUTHREQ"},
                                                         {210, "CONNECT_REDIRECT"},
                                                         {220, "CONNECT_REJECTED"},
                                                         {230, "PUBLISH_DENIED"},
                                                         {299, "CONNECTED"},
                                                         {900, "CLOSING"},
                                                         {999, "CLOSED"},
                                                         {300, "UNDEFINED"}};
    for (auto &[value, label] : session) {
        EXPECT_STREQ(pushPublishSessionSessionStateLabel(value), label);
    }
    const std::pair<uint32_t, const char *> stream[] = {{0, "UNDEFINED"},   {100, "START"},    {200, "PUBLISH"},
                                                        {300, "UNPUBLISH"}, {400, "PLAY"},     {401, "PLAYFAILED"},
                                                        {402, "PLAYSTOP"},  {101, "UNDEFINED"}};
    for (auto &[value, label] : stream) {
        EXPECT_STREQ(pushPublishSessionStreamStateLabel(value), label);
    }
}

TEST(PushPublishSession, ErrorDescriptions)
{
    SessionPtr s = newSession();
    LogCapture log(5);
    // The description is formatted printf-style, and the log line adds the code as "(error code:
    // 12)".
    pushPublishSetSessionError(s.get(), 12, "Stream creation failed for stream id: %d", -3);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 12u);
    EXPECT_STREQ(pushPublishSessionZORVGetSessionErrorDescription(s.get()), "Stream creation failed for stream id: -3");
    EXPECT_EQ(log.all(), "Stream creation failed for stream id: -3 (error code: 12)\n");

    // Formatted past 1024 characters: the first 1024 are kept.
    std::string longText(1500, 'd');
    // A 1500-character result is cut to its first 1024 characters.
    pushPublishSetSessionError(s.get(), 8, "%s", longText.c_str());
    EXPECT_EQ(std::string(s->sessionErrorDescription), longText.substr(0, 1024));

    // Server texts are stored as they are, never formatted.
    pushPublishSetSessionErrorText(s.get(), 10, "bad %s %n %d");
    EXPECT_STREQ(pushPublishSessionZORVGetSessionErrorDescription(s.get()), "bad %s %n %d");
    pushPublishSetSessionErrorText(s.get(), 10, longText.c_str());
    EXPECT_EQ(std::string(s->sessionErrorDescription), longText.substr(0, 1024));

    pushPublishSessionZORVClearError(s.get());
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 0u);
    EXPECT_STREQ(pushPublishSessionZORVGetSessionErrorDescription(s.get()), "");
    // A null format still sets the code but leaves the description empty.
    pushPublishSetSessionError(s.get(), 3, nullptr);
    EXPECT_EQ(pushPublishSessionZORVGetSessionError(s.get()), 3u);
    EXPECT_STREQ(pushPublishSessionZORVGetSessionErrorDescription(s.get()), "");
}

TEST(PushPublishSession, PrepareQueuesTheFirstHandshakeBlock)
{
    SessionPtr s = newSession();
    // The size set before Prepare becomes the capacity of the input buffer Prepare allocates, here
    // 1000.
    EXPECT_EQ(0, pushPublishSessionZORVSetInputBufferSize(s.get(), 1000));
    // Prepare advances the state from SERVER0_SEND to SERVER0_SENT and queues one 1537-byte
    // message, which is also counted as pending.
    EXPECT_EQ(pushPublishSessionZORVPrepare(s.get()), 0u);
    EXPECT_EQ(s->sessionState, SESSIONSTATE_HANDSHAKE_SERVER0_SENT);
    ASSERT_NE(s->inputBuffer, nullptr);
    EXPECT_EQ(s->inputBuffer->capacity, 1000u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].size(), 1537u);
    EXPECT_EQ(s->totalBytesPending, 1537u);

    // Transport-stream output: connected at once, every stream publishing with a
    // packetizer state (freed by Destroy), nothing queued before the first frame.
    SessionPtr ts = newSession();
    // With the MPEGTS protocol there is no handshake. Prepare marks the session connected and
    // every existing stream publishing, each with its own tsSession.
    pushPublishSessionZORVSetProtocol(ts.get(), PUSH_PUBLISH_PROTOCOL_MPEGTS);
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(ts.get()));
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(ts.get()));
    EXPECT_EQ(pushPublishSessionZORVPrepare(ts.get()), 0u);
    EXPECT_EQ(ts->sessionState, SESSIONSTATE_CONNECTED);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(pushPublishSessionZORVStreamGetState(ts.get(), i), STREAMSTATE_PUBLISH);
        EXPECT_NE(ts->streams[i].tsSession, nullptr);
    }
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(ts.get()), nullptr);

    // Other protocol values: only the buffer.
    SessionPtr other = newSession();
    // Protocol 7 matches neither branch, so Prepare only allocates the input buffer and leaves the
    // state and queue untouched.
    pushPublishSessionZORVSetProtocol(other.get(), 7);
    EXPECT_EQ(pushPublishSessionZORVPrepare(other.get()), 0u);
    EXPECT_NE(other->inputBuffer, nullptr);
    EXPECT_EQ(other->sessionState, SESSIONSTATE_HANDSHAKE_SERVER0_SEND);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(other.get()), nullptr);
}

TEST(PushPublishSession, ChannelBookkeeping)
{
    SessionPtr s = newSession();
    ZORVHeader h;
    zorvHeaderInit(&h);
    h.channelId = 5;
    h.messageType = 9;
    h.length = 300;
    h.streamId = 1;
    // An absolute header sets the channel's timestamp to 1000 outright.
    h.isAbsolute = 1;
    h.timestamp = 1000;
    AMFObj *out = pushPublishMessagesUpdateReqAMFObj(s.get(), &h);
    ASSERT_EQ(out, &s->sendChannels.channels[5]);
    EXPECT_EQ(out->timestamp, 1000u);
    h.isAbsolute = 0;
    // A relative header adds its delta to the stored value, 1000 + 23 = 1023, on the send side
    // only.
    h.timestamp = 23;
    EXPECT_EQ(pushPublishMessagesUpdateReqAMFObj(s.get(), &h)->timestamp, 1023u);
    EXPECT_EQ(s->receiveChannels.channels[5].timestamp, 0u);
    // The receive table is kept separately, so the same relative 23 starts from 0 there, giving
    // 23, and the length of 300 is copied too.
    AMFObj *in = pushPublishMessagesUpdateRespAMFObj(s.get(), &h);
    ASSERT_EQ(in, &s->receiveChannels.channels[5]);
    EXPECT_EQ(in->timestamp, 23u);
    EXPECT_EQ(in->length, 300u);
    // Channel 40 gets null from both updates, so it lies outside both channel tables, while 5 lies
    // inside.
    h.channelId = 40;
    EXPECT_EQ(pushPublishMessagesUpdateReqAMFObj(s.get(), &h), nullptr);
    EXPECT_EQ(pushPublishMessagesUpdateRespAMFObj(s.get(), &h), nullptr);
}

TEST(PushPublishSession, NullSessionIsTolerated)
{
    // Every call must return without touching memory when given a null session.
    EXPECT_EQ(pushPublishSessionZORVPrepare(nullptr), 0u);
    EXPECT_EQ(pushPublishSessionZORVClose(nullptr), 0u);
    // With a null session, AddStream returns 0, a valid index, rather than PUSH_PUBLISH_NO_STREAM.
    EXPECT_EQ(pushPublishSessionZORVAddStream(nullptr), 0u);
    // Setters report 1 for a null session, while getters return 0 or null.
    EXPECT_EQ(pushPublishSessionZORVSetSessionState(nullptr, 200), 1u);
    EXPECT_EQ(pushPublishSessionZORVStreamSetState(nullptr, 0, 200), 1u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionState(nullptr), 0u);
    EXPECT_EQ(pushPublishSessionZORVGetSessionErrorDescription(nullptr), nullptr);
    EXPECT_EQ(pushPublishSessionZORVGetStream(nullptr, 0), nullptr);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(nullptr), nullptr);
    EXPECT_EQ(pushPublishSessionZORVIncrementMessageBytesWritten(nullptr, nullptr, 1), 0u);
    // With a null session, SetConnectionURL returns 0, whereas a null URL on a real session
    // returns 1.
    EXPECT_EQ(pushPublishSessionZORVSetConnectionURL(nullptr, "zorv://h/a"), 0);
    EXPECT_EQ(pushPublishMessageSendConnect(nullptr, nullptr), 0u);
    EXPECT_EQ(pushPublishMessageSendPing(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pushPublishMessageSendHandhake0(nullptr), 0u);
    pushPublishSessionZORVSetAuthUserName(nullptr, "u");
    pushPublishSetSessionError(nullptr, 1, "x");
    pushPublishSessionZORVDestroy(nullptr);
}

}  // namespace
