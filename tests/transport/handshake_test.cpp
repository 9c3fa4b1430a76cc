// Handshake blocks, connect and its login, the stream commands, module calls, data
// events, pings and the re-framed control messages, checked as bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <zorv/amf.h>
#include <zorv/push_publish_session.h>
#include <zorv/system_utils.h>

#include "publish/base64.h"
#include "publish/session_p.h"
#include "session_test_util.h"
#include "support/WireBytes.h"

using namespace sessiontest;
using zorva::testsupport::wire::cat;
using zorva::testsupport::wire::command;
using zorva::testsupport::wire::fromHex;
namespace amf0 = zorva::testsupport::wire::amf0;

namespace {

const Bytes kClientSignature = fromHex(
    "6f9b5b87b6f21e57f3b5f8236ca5e70c7b9d2e3b6a6f2b5b7d5b0a5b7f9d5d0c"
    "8c2c8b1b1e8c5b2c8b3a7e8f7a0f1b9f0e5c5e3f7e6b2f6a3b6b7e7a3c5e5e33");
const Bytes kServerSignature = fromHex(zorva::testsupport::wire::kServerSignatureHex);

// Checks the shape of the two raw handshake blocks and where their random filler comes from. The
// first block is one version byte, then 1536 bytes that begin with the 64-byte client signature.
// The second block is 1536 bytes with no prefix.
TEST(Handshake, BlocksHaveTheirSizesAndSignature)
{
    SessionPtr s = newSession();
    // Seeding the per-session generator makes the filler repeatable, so the next section can
    // compare whole blocks byte for byte.
    pushPublishSessionZORVSetTestRandomSeed(s.get(), 42);
    ASSERT_EQ(pushPublishMessageSendHandhake0(s.get()), 0u);
    ASSERT_EQ(pushPublishMessageSendHandhake1(s.get()), 0u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 2u);
    // 1537 is one version byte followed by a 1536-byte block.
    ASSERT_EQ(q[0].size(), 1537u);
    EXPECT_EQ(q[0][0], 0x03);
    // The end iterator is exclusive, so this takes offsets 1 to 64, the 64 signature bytes right
    // after the version byte.
    EXPECT_EQ(Bytes(q[0].begin() + 1, q[0].begin() + 65), kClientSignature);
    EXPECT_EQ(q[1].size(), 1536u);
    // Raw blocks: no framing, so the Start message is still to come.
    EXPECT_EQ(s->flow.needStart, 1);

    // The filler follows the per-session generator: same seed, same bytes;
    // another seed, other bytes.
    SessionPtr same = newSession();
    pushPublishSessionZORVSetTestRandomSeed(same.get(), 42);
    EXPECT_EQ(0u, pushPublishMessageSendHandhake0(same.get()));
    // The same seed gives the whole block again, filler included, and not just the fixed version
    // byte and signature.
    EXPECT_EQ(queued(same.get())[0], q[0]);
    SessionPtr other = newSession();
    pushPublishSessionZORVSetTestRandomSeed(other.get(), 43);
    EXPECT_EQ(0u, pushPublishMessageSendHandhake0(other.get()));
    Bytes otherBlock = queued(other.get())[0];
    // The comparison starts at offset 65, past the fixed version byte and signature, so any
    // difference it finds lies in the seeded filler.
    EXPECT_NE(Bytes(otherBlock.begin() + 65, otherBlock.end()), Bytes(q[0].begin() + 65, q[0].end()));
    // Two sessions seeded by the OS do not repeat each other.
    SessionPtr a = newSession(), b = newSession();
    // Each of these sessions queues only the second block, so index 0 of its queue is that block.
    EXPECT_EQ(0u, pushPublishMessageSendHandhake1(a.get()));
    EXPECT_EQ(0u, pushPublishMessageSendHandhake1(b.get()));
    EXPECT_NE(queued(a.get())[0], queued(b.get())[0]);
}

// Builds a fake server answer with the server signature at offset 1 and varies the inputs one at a
// time. With the second argument 1 the version reads as 1; the same bytes with 0 give 0; one
// flipped signature bit, the client signature, or a null pointer also give 0.
TEST(Handshake, ServerSignatureTest)
{
    // 3073 is one version byte plus two 1536-byte blocks. The 0x55 filler only pads the space
    // after the signature.
    Bytes answer(3073, 0x55);
    std::copy(kServerSignature.begin(), kServerSignature.end(), answer.begin() + 1);
    EXPECT_EQ(zorvUtilsGetZORVServerVersion(answer.data(), 1), 1u);
    EXPECT_EQ(zorvUtilsGetZORVServerVersion(answer.data(), 0), 0u);
    // Offset 64 is the last of the 64 signature bytes copied to offsets 1 to 64. Flipping a single
    // bit there must be enough to stop the match.
    answer[64] ^= 1;
    EXPECT_EQ(zorvUtilsGetZORVServerVersion(answer.data(), 1), 0u);
    EXPECT_EQ(zorvUtilsGetZORVServerVersion(kClientSignature.data(), 0), 0u);
    // A null answer must yield 0 instead of being read.
    EXPECT_EQ(zorvUtilsGetZORVServerVersion(nullptr, 0), 0u);
}

// The body of a connect command as a hand-written AMF0 sequence.
Bytes connectBody(double id, const std::string &app, const std::string &tcUrl)
{
    // The properties go in a fixed order of eight, because the test compares the serialized bytes
    // exactly and a different order would serialize differently. The flashVer, swfUrl, fpad, codec
    // and pageUrl values here match what an unconfigured session sends, as the golden test below
    // shows.
    return cat({amf0::string("connect"), amf0::number(id),
                amf0::object({{"app", amf0::string(app)},
                              {"flashVer", amf0::string("FMLE/3.0 (compatible; FMSc/1.0)")},
                              {"swfUrl", amf0::string("ZorvaTransportSDK")},
                              {"tcUrl", amf0::string(tcUrl)},
                              {"fpad", amf0::boolean(false)},
                              {"audioCodecs", amf0::number(3191)},
                              {"videoCodecs", amf0::number(252)},
                              {"pageUrl", amf0::string("")}})});
}

// A command (type 20, channel 3, timecode 0) carrying the body on the stream.
Bytes command(const Bytes &body, uint8_t streamId = 0)
{
    // Stream id 0 is the default, for commands that belong to the connection rather than to a
    // published stream.
    return zorva::testsupport::wire::command(streamId, {body});
}

// Covers a session with nothing configured. It checks the exact bytes of the first queued node and
// the pending-reply bookkeeping that the connect leaves behind.
TEST(Connect, EmptySessionGoldenBytes)
{
    SessionPtr s = newSession();
    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 1u);
    // The first framed message of a connection: the 32-byte Start, then connect.
    const Bytes start = {0x28, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00,
                         0x09, 0xC4, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x09, 0xC4};
    Bytes expected = cat({start, command(connectBody(1, "_defapp_", "zorv://localhost:1935/_defapp_"))});
    EXPECT_EQ(q[0], expected);

    // The connect took id 1 and waits for its result.
    EXPECT_EQ(s->nextFunctionId, 2u);
    // The pending list holds exactly one holder: the connect's id 1, bound to the connect-result
    // handler.
    ASSERT_NE(s->pendingHandlers, nullptr);
    EXPECT_EQ(s->pendingHandlers->functionId, 1u);
    EXPECT_EQ(s->pendingHandlers->handler, &pushPublishMessageReceiveHandleResultConnect);
    EXPECT_EQ(s->pendingHandlers->next, nullptr);
}

// One row per connect configuration. The four text inputs are passed to their setters as they
// stand, so nullptr leaves that setting unset. The two expected fields are the resulting app and
// tcUrl properties.
struct AppCase {
    const char *name;
    const char *application;  // nullptr: unset
    const char *query;        // nullptr: unset
    const char *user;
    const char *password;
    // A nonzero value appends "/_definst_" to the default application, as the "instance" row
    // shows.
    uint8_t appInstance;
    const char *extra;
    // Port 0 drops the ":port" part from tcUrl, as the last row shows.
    uint32_t port;
    const char *expectedApp;
    const char *expectedTcUrl;
};

TEST(Connect, ApplicationQueryAndLogin)
{
    // The rows pin down how the app string is assembled. The configured query comes first, then
    // "authmod=adobe&user=..." (only when both a user and a password are set; a user alone adds
    // nothing), then the extra query. These are joined by '&' after one '?'. For example, "live"
    // with "a=b" and a login gives "live?a=b&authmod=adobe&user=alice".
    const AppCase cases[] = {
        {"instance", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1935, "_defapp_/_definst_",
         "zorv://localhost:1935/_defapp_/_definst_"},
        {"user only", "live", nullptr, "alice", nullptr, 0, nullptr, 1935, "live", "zorv://localhost:1935/live"},
        {"user and password", "live", nullptr, "alice", "pw", 0, nullptr, 1935, "live?authmod=adobe&user=alice",
         "zorv://localhost:1935/live?authmod=adobe&user=alice"},
        {"query and login", "live", "a=b", "alice", "pw", 0, nullptr, 1935, "live?a=b&authmod=adobe&user=alice",
         "zorv://localhost:1935/live?a=b&authmod=adobe&user=alice"},
        {"extra query", "live", "a=b", nullptr, nullptr, 0, "x=1", 1935, "live?a=b&x=1",
         "zorv://localhost:1935/live?a=b&x=1"},
        {"extra alone, no port", "live", nullptr, nullptr, nullptr, 0, "x=1", 0, "live?x=1",
         "zorv://localhost/live?x=1"},
    };
    for (const AppCase &c : cases) {
        SCOPED_TRACE(c.name);
        SessionPtr s = newSession();
        pushPublishSessionZORVSetDstApplicationName(s.get(), c.application);
        pushPublishSessionZORVSetConnectionQueryStr(s.get(), c.query);
        pushPublishSessionZORVSetAuthUserName(s.get(), c.user);
        pushPublishSessionZORVSetAuthPassword(s.get(), c.password);
        pushPublishSessionZORVSetSendAppInstance(s.get(), c.appInstance);
        // Setting port 0 is accepted and returns 0, like any other port.
        EXPECT_EQ(0, pushPublishSessionZORVSetConnectionPort(s.get(), c.port));
        ASSERT_EQ(pushPublishMessageSendConnect(s.get(), c.extra), 0u);
        // The golden test shows the first node starts with the Start message, so this comparison
        // against the command alone relies on onlyMessage leaving that prefix out.
        EXPECT_EQ(onlyMessage(queued(s.get())[0]), command(connectBody(1, c.expectedApp, c.expectedTcUrl)));
    }
}

TEST(Connect, ConfiguredValuesReplaceTheDefaults)
{
    SessionPtr s = newSession();
    // From the URL, app becomes everything after host and port ("live/app?token=1"), and tcUrl
    // becomes the whole URL, scheme and port 8443 included.
    ASSERT_EQ(pushPublishSessionZORVSetConnectionURL(s.get(), "zorvs://media.example:8443/live/app?token=1"), 0);
    pushPublishSessionZORVSetConnectionFlashVersion(s.get(), "FV");
    pushPublishSessionZORVSetConnectionSwfURL(s.get(), "SW");
    pushPublishSessionZORVSetConnectionPageURL(s.get(), "PG");
    // A nonzero fpad setting is sent as the AMF0 boolean true.
    pushPublishSessionZORVSetConnectionFPad(s.get(), 1);
    pushPublishSessionZORVSetConnectionAudioCodecs(s.get(), 1);
    pushPublishSessionZORVSetConnectionVideoCodecs(s.get(), 2);
    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
    const Bytes b = cat({amf0::string("connect"), amf0::number(1),
                         amf0::object({{"app", amf0::string("live/app?token=1")},
                                       {"flashVer", amf0::string("FV")},
                                       {"swfUrl", amf0::string("SW")},
                                       {"tcUrl", amf0::string("zorvs://media.example:8443/live/app?token=1")},
                                       {"fpad", amf0::boolean(true)},
                                       {"audioCodecs", amf0::number(1)},
                                       {"videoCodecs", amf0::number(2)},
                                       {"pageUrl", amf0::string("PG")}})});
    EXPECT_EQ(onlyMessage(queued(s.get())[0]), command(b));
}

// Expected login vector, computed once outside the library with:
//   h1=$(printf '%s' 'aliceNaCls3cret' | openssl dgst -md5 -binary | base64)    -> WiYg3xt7IX+lIbCTMpF4ag==
//   printf '%s' "${h1}srvChalAQIDBA==" | openssl dgst -md5 -binary | base64      -> pPaklb++Slnt8DgDqZph2g==
//   printf '\x01\x02\x03\x04' | base64                                           -> AQIDBA==
constexpr const char *kLoginQuery =
    "?authmod=adobe&user=alice&challenge=AQIDBA==&response=pPaklb++Slnt8DgDqZph2g==&opaque=op1";

// Builds a session with every login input fixed, so the challenge and response in the connect
// query are repeatable. The salt and server challenge feed the two digest steps shown above. The
// fixed four client-challenge bytes appear Base64-encoded as the "challenge=" value.
SessionPtr loginSession()
{
    SessionPtr s = newSession();
    pushPublishSessionZORVSetDstApplicationName(s.get(), "live");
    pushPublishSessionZORVSetAuthUserName(s.get(), "alice");
    pushPublishSessionZORVSetAuthPassword(s.get(), "s3cret");
    pushPublishSessionZORVSetAuthSalt(s.get(), "NaCl");
    pushPublishSessionZORVSetAuthChallenge(s.get(), "srvChal");
    pushPublishSessionZORVSetAuthOpaque(s.get(), "op1");
    const uint8_t challenge[4] = {1, 2, 3, 4};
    // Fixing the challenge sets hasFixedClientChallenge, which a later test clears to fall back to
    // the OS random source.
    pushPublishSessionZORVSetTestClientChallenge(s.get(), challenge);
    return s;
}

TEST(Connect, LoginChallengeResponse)
{
    SessionPtr s = loginSession();
    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
    // The login part follows the configured application directly, and tcUrl repeats the same
    // string after the host prefix.
    std::string app = std::string("live") + kLoginQuery;
    EXPECT_EQ(onlyMessage(queued(s.get())[0]), command(connectBody(1, app, "zorv://localhost:1935/" + app)));

    // Without an opaque value the response ends the query.
    SessionPtr noOpaque = loginSession();
    // Passing nullptr clears the opaque value set by loginSession, so no "&opaque=" part is added.
    pushPublishSessionZORVSetAuthOpaque(noOpaque.get(), nullptr);
    ASSERT_EQ(pushPublishMessageSendConnect(noOpaque.get(), nullptr), 0u);
    std::string app2 = "live?authmod=adobe&user=alice&challenge=AQIDBA==&response=pPaklb++Slnt8DgDqZph2g==";
    EXPECT_EQ(onlyMessage(queued(noOpaque.get())[0]), command(connectBody(1, app2, "zorv://localhost:1935/" + app2)));
}

TEST(Connect, ClientChallengeComesFromTheOsRandomSource)
{
    // Two sessions without a fixed challenge send different challenges.
    std::string seen[2];
    for (auto &text : seen) {
        SessionPtr s = loginSession();
        // Clearing the flag makes the connect ignore the fixed {1,2,3,4} bytes and draw fresh
        // ones.
        s->hasFixedClientChallenge = 0;
        ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
        Bytes m = onlyMessage(queued(s.get())[0]);
        std::string all(m.begin(), m.end());
        size_t at = all.find("&challenge=");
        ASSERT_NE(at, std::string::npos);
        // "&challenge=" is 11 characters long, so the value starts at at+11. Four bytes encode to
        // 8 Base64 characters: two 3-byte groups, the second padded.
        text = all.substr(at + 11, 8);
        // The two '=' of that padding sit at at+17 and at+18, the last two of the 8 characters.
        EXPECT_EQ(all.substr(at + 17, 2), "==");  // 4 bytes in Base64
    }
    // The two draws are independent, so equal challenges would mean the random source was not
    // used.
    EXPECT_NE(seen[0], seen[1]);
}

TEST(Connect, VerboseLogRedactsTheQuery)
{
    SessionPtr s = loginSession();
    pushPublishSessionZORVSetConnectionQueryStr(s.get(), "token=T0PSECRET&flag");
    // The capture is opened only after the session is configured, so it holds just the connect's
    // log output.
    LogCapture log(2);
    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), "key=EXTRAVALUE"), 0u);
    std::string text = log.all();
    EXPECT_NE(text.find("Sending message with the following properties:"), std::string::npos);
    // Each query value becomes "***" while its name is kept. An item with no '=', such as "flag",
    // is replaced whole, so "token=T0PSECRET&flag" logs as "token=***&***". The extra query is
    // redacted the same way.
    EXPECT_NE(text.find("live?token=***&***&authmod=adobe&user=***&challenge=***&response=***&opaque=***&key=***"),
              std::string::npos)
        << text;
    // The password is checked as well, even though it never appears in the query.
    for (const char *secret : {"T0PSECRET", "alice", "AQIDBA", "pPaklb", "op1", "EXTRAVALUE", "s3cret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The wire carries the real values.
    Bytes m = onlyMessage(queued(s.get())[0]);
    std::string wire(m.begin(), m.end());
    // The redaction applies to the log only: the queued connect carries every value unchanged.
    EXPECT_NE(wire.find("live?token=T0PSECRET&flag&authmod=adobe&user=alice&challenge="), std::string::npos);
    EXPECT_NE(wire.find("&opaque=op1&key=EXTRAVALUE"), std::string::npos);
}

TEST(Connect, LongInputsAreSentWhole)
{
    // No fixed work buffer limits the application, query or login texts.
    std::string app(3000, 'a'), query(3000, 'q'), user(1500, 'u');
    SessionPtr s = newSession();
    pushPublishSessionZORVSetDstApplicationName(s.get(), app.c_str());
    pushPublishSessionZORVSetConnectionQueryStr(s.get(), query.c_str());
    pushPublishSessionZORVSetAuthUserName(s.get(), user.c_str());
    pushPublishSessionZORVSetAuthPassword(s.get(), "pw");
    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
    // The expected app is 3000 + 1 + 3000 + 20 + 1500 = 7,521 characters. The 20 are
    // "&authmod=adobe&user=". tcUrl adds the host prefix to that.
    std::string expectedApp = app + "?" + query + "&authmod=adobe&user=" + user;
    EXPECT_EQ(onlyMessage(queued(s.get())[0]),
              command(connectBody(1, expectedApp, "zorv://localhost:1935/" + expectedApp)));
}

// Name and transaction id of a framed command, and its header stream id.
struct Command {
    // The command name, read from AMF item 0.
    std::string name;
    // The transaction id, read from AMF item 1 as a double, just as it is serialized.
    double id;
    // The stream id taken from the message header, not from the body.
    uint32_t streamId;
    // How many AMF items the body holds. PlayArguments uses it to tell whether the optional
    // arguments were sent.
    uint32_t count;
};

// Parses one framed message. The header size comes from the flag byte. The stream id is the
// header's last byte, or its last four bytes read big-endian when flag bit 0x10 is set. Everything
// after the header is deserialized as an AMF list.
Command decode(const Bytes &framed)
{
    uint8_t flags = framed[0];
    size_t headerSize = zorvSessionGetHeaderSize(flags);
    Command c{};
    c.streamId = (flags & 0x10) ? (framed[headerSize - 4] << 24 | framed[headerSize - 3] << 16 |
                                   framed[headerSize - 2] << 8 | framed[headerSize - 1])
                                : framed[headerSize - 1];
    Bytes body(framed.begin() + static_cast<long>(headerSize), framed.end());
    // The context and the list are destroyed in the reverse order of their creation.
    AMFDataContextSerialize *ctx = amfDataContextSerializeWrap(body.data(), static_cast<uint32_t>(body.size()));
    AMFDataList *list = nullptr;
    EXPECT_EQ(0, amfDataListDeserialize(ctx, &list));
    const char *name = nullptr;
    EXPECT_EQ(0, amfDataListGetString(list, 0, &name));
    // The name is copied into a std::string before the list is destroyed, so the returned Command
    // holds its own copy. A missing name becomes "".
    c.name = name != nullptr ? name : "";
    EXPECT_EQ(0, amfDataListGetNumber(list, 1, &c.id));
    c.count = amfDataListGetCount(list);
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(ctx);
    return c;
}

// Collects every command queued so far, in sending order. Byte 1 is the message type, and only
// type 20 (commands) is kept, so pings (type 4) and data events (type 18) are skipped. Draining
// afterwards leaves the queue empty for whatever the caller sends next.
std::vector<Command> decodeAll(PushPublishSessionZORV *s)
{
    std::vector<Command> out;
    for (const Bytes &node : queued(s)) {
        for (const Bytes &m : framedMessages(node)) {
            if (m[1] == 20) {
                out.push_back(decode(m));
            }
        }
    }
    drain(s);
    return out;
}

// Follows one id counter through a full publish. Only the commands that await a reply take ids:
// connect 1, createStream 2, publish 4. The ping between them takes 3, even though it has no
// handler and no pending holder. Closing the stream sends FCUnpublish, closeStream and
// deleteStream, all with id 0.
TEST(Commands, IdsAcrossAPublishSequence)
{
    SessionPtr s = newSession();
    uint32_t i = pushPublishSessionZORVAddStream(s.get());
    PushPublishStream *st = pushPublishSessionZORVGetStream(s.get(), i);
    systemUtilsCopyString(&st->name, "cam");
    st->sendFCPublish = 1;
    st->sendFCAnnounce = 1;

    ASSERT_EQ(pushPublishMessageSendConnect(s.get(), nullptr), 0u);
    ASSERT_EQ(pushPublishMessageSendReleaseStream(s.get(), i), 0u);
    ASSERT_EQ(pushPublishMessageSendFCPublish(s.get(), i), 0u);
    ASSERT_EQ(pushPublishMessageSendFCAnnounce(s.get(), i), 0u);
    ASSERT_EQ(pushPublishMessageSendCreateStream(s.get(), i), 0u);
    EXPECT_EQ(pushPublishMessageSendPing(s.get(), nullptr, nullptr), 3u);  // pings draw on the same counter
    // No server reply is simulated, so the stream id that createStream would receive is set by
    // hand before publish.
    st->serverStreamId = 1;
    ASSERT_EQ(pushPublishMessageSendPublish(s.get(), i), 0u);
    ASSERT_EQ(pushPublishSessionZORVCloseStream(s.get(), i), 0u);

    auto cmds = decodeAll(s.get());
    const std::vector<std::tuple<std::string, double, uint32_t>> expected = {
        {"connect", 1, 0},     {"releaseStream", 0, 0}, {"FCPublish", 0, 0},
        {"FCAnnounce", 0, 0},  {"createStream", 2, 0},  {"publish", 4, 1},
        {"FCUnpublish", 0, 0}, {"closeStream", 0, 1},   {"deleteStream", 0, 0},
    };
    ASSERT_EQ(cmds.size(), expected.size());
    for (size_t k = 0; k < cmds.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(cmds[k].name, std::get<0>(expected[k]));
        EXPECT_EQ(cmds[k].id, std::get<1>(expected[k]));
        EXPECT_EQ(cmds[k].streamId, std::get<2>(expected[k]));
    }
    // Pending: connect (1), createStream (2), publish (4) with their handlers.
    const std::pair<uint32_t, PushPublishFunctionHandler> pending[] = {
        {1, &pushPublishMessageReceiveHandleResultConnect},
        {2, &pushPublishMessageReceiveHandleResultCreateStream},
        {4, &pushPublishMessageReceiveHandleResultStreamPublish}};
    // Holders are linked in sending order, oldest first, and only the three reply-awaiting
    // commands appear.
    PushPublishFunctionHolder *h = s->pendingHandlers;
    for (auto &[id, handler] : pending) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->functionId, id);
        EXPECT_EQ(h->handler, handler);
        h = h->next;
    }
    EXPECT_EQ(h, nullptr);
    // The next id is 5, one past the publish's 4.
    EXPECT_EQ(pushPublishSessionZORVGetNextFunctionId(s.get()), 5u);
}

TEST(Commands, StreamCommandGoldenBytes)
{
    SessionPtr s = newSession();
    uint32_t i = pushPublishSessionZORVAddStream(s.get());
    PushPublishStream *st = pushPublishSessionZORVGetStream(s.get(), i);
    systemUtilsCopyString(&st->name, "cam");
    systemUtilsCopyString(&st->howToPublish, "live");
    st->serverStreamId = 1;
    EXPECT_EQ(0u, pushPublishMessageSendConnect(s.get(), nullptr));  // takes id 1 and the Start message
    // Draining removes the connect node, so the queue holds only the three commands below.
    drain(s.get());

    ASSERT_EQ(pushPublishMessageSendPublish(s.get(), i), 0u);
    ASSERT_EQ(pushPublishMessageSendReleaseStream(s.get(), i), 0u);
    ASSERT_EQ(pushPublishMessageSendDeleteStream(s.get(), i), 0u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 3u);

    const Bytes publish =
        cat({amf0::string("publish"), amf0::number(2), amf0::kNull, amf0::string("cam"), amf0::string("live")});
    // publish takes id 2 because connect already took 1. It is sent on serverStreamId 1 and
    // carries the stream name and howToPublish after the null.
    EXPECT_EQ(onlyMessage(q[0]), command(publish, 1));

    const Bytes release = cat({amf0::string("releaseStream"), amf0::number(0), amf0::kNull, amf0::string("cam")});
    EXPECT_EQ(onlyMessage(q[1]), command(release));

    const Bytes del = cat({amf0::string("deleteStream"), amf0::number(0), amf0::kNull, amf0::number(1)});
    // deleteStream travels on stream 0 and names the server stream id 1 as a number argument.
    EXPECT_EQ(onlyMessage(q[2]), command(del));
}

TEST(Commands, PlayArguments)
{
    // A play body has 4 items (name, id, null, stream name) when start is 0 and length is -1. Any
    // other start, negative ones included, or any other length adds both values as a pair, for 6
    // items.
    struct Case {
        double start, len;
        uint32_t count;
    } cases[] = {{0, -1, 4}, {0, 10, 6}, {5, -1, 6}, {-2, -1, 6}};
    for (const Case &c : cases) {
        SessionPtr s = newSession();
        pushPublishSessionZORVSetDirection(s.get(), PushPublishDirectionPlay);
        uint32_t i = pushPublishSessionZORVAddStream(s.get());
        PushPublishStream *st = pushPublishSessionZORVGetStream(s.get(), i);
        st->playStart = c.start;
        st->playLen = c.len;
        st->serverStreamId = 3;
        ASSERT_EQ(pushPublishMessageSendPlay(s.get(), i), 0u);
        auto cmds = decodeAll(s.get());
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].name, "play");
        EXPECT_EQ(cmds[0].count, c.count) << c.start << " " << c.len;
        EXPECT_EQ(cmds[0].streamId, 3u);
        // No connect is sent here, so the play's holder is the first in the list.
        EXPECT_EQ(s->pendingHandlers->handler, &pushPublishMessageReceiveHandleResultStreamPlay);
    }

    // A playing session closes with FCUnsubscribe (its flag is on by default).
    SessionPtr s = newSession();
    pushPublishSessionZORVSetDirection(s.get(), PushPublishDirectionPlay);
    uint32_t i = pushPublishSessionZORVAddStream(s.get());
    // The commands decoded below show that closing after FCSubscribe sends FCUnsubscribe first,
    // then closeStream and deleteStream.
    EXPECT_EQ(0u, pushPublishMessageSendFCSubscribe(s.get(), i));
    EXPECT_EQ(0u, pushPublishSessionZORVCloseStream(s.get(), i));
    auto cmds = decodeAll(s.get());
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].name, "FCSubscribe");
    EXPECT_EQ(cmds[1].name, "FCUnsubscribe");
    EXPECT_EQ(cmds[2].name, "closeStream");
    EXPECT_EQ(cmds[3].name, "deleteStream");
}

TEST(Commands, StreamIndexOutOfRangeSendsNothing)
{
    SessionPtr s = newSession();
    using Sender = uint32_t (*)(PushPublishSessionZORV *, uint32_t);
    const Sender senders[] = {
        pushPublishMessageSendReleaseStream, pushPublishMessageSendFCPublish,    pushPublishMessageSendFCAnnounce,
        pushPublishMessageSendFCSubscribe,   pushPublishMessageSendCreateStream, pushPublishMessageSendPublish,
        pushPublishMessageSendPlay,          pushPublishMessageSendFCUnpublish,  pushPublishMessageSendFCUnsubscribe,
        pushPublishMessageSendCloseStream,   pushPublishMessageSendDeleteStream, pushPublishSessionZORVCloseStream};
    for (Sender send : senders) {
        // The senders also return 0 on success, so the return value alone proves nothing. The
        // queue and id checks below are what show that nothing was sent.
        EXPECT_EQ(send(s.get(), 0), 0u);
    }
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), nullptr);
    // No id is consumed either: the counter still holds its starting value 1.
    EXPECT_EQ(s->nextFunctionId, 1u);
}

// Matches the handler signature and does nothing. Tests use it only to compare handler pointers
// stored in pending holders.
uint32_t noopHandler(PushPublishSessionZORV *, AMFObj *, AMFDataList *, uint32_t, uint32_t, uint8_t, void *, uint64_t)
{
    return 0;
}

TEST(Commands, ModuleCalls)
{
    SessionPtr s = newSession();
    // Only the log lines written during this test are captured, so the last line belongs to the
    // last refused name.
    LogCapture log(5);
    // Reserved names are refused; no id is taken; the argument is released.
    for (const char *name : {"connect", "createStream", "publish", "play"}) {
        // Each reserved name returns 1. The argument item is allocated per call and handed over,
        // and the comment above says the refusal releases it.
        EXPECT_EQ(pushPublishMessageSendModuleFunctionCall(s.get(), name, &amfDataItemNewChars("x")->head, noopHandler,
                                                           nullptr),
                  1u);
    }
    // The message quotes the refused name exactly, and "play" is the last one tried.
    EXPECT_EQ(log.take().back(), "Function name 'play' is a reserved term and cannot be used.\n");
    EXPECT_EQ(s->nextFunctionId, 1u);
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), nullptr);

    // A name differing only in case is sent. Without a handler: id 0.
    ASSERT_EQ(pushPublishMessageSendModuleFunctionCall(s.get(), "Play", nullptr, nullptr, nullptr), 0u);
    int ctx = 0;
    // Having a handler makes this the first call to take an id (1). The context pointer is stored
    // in the holder unchanged.
    ASSERT_EQ(
        pushPublishMessageSendModuleFunctionCall(s.get(), "getInfo", &amfDataItemNewNumber(7)->head, noopHandler, &ctx),
        0u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 2u);
    const Bytes play = cat({amf0::string("Play"), amf0::number(0), amf0::kNull});
    EXPECT_EQ(onlyMessage(q[0]), command(play));
    const Bytes info = cat({amf0::string("getInfo"), amf0::number(1), amf0::kNull, amf0::number(7)});
    EXPECT_EQ(onlyMessage(q[1]), command(info));
    ASSERT_NE(s->pendingHandlers, nullptr);
    EXPECT_EQ(s->pendingHandlers->functionId, 1u);
    EXPECT_EQ(s->pendingHandlers->ctx, &ctx);
    EXPECT_EQ(s->pendingHandlers->handler, &noopHandler);
    EXPECT_EQ(s->pendingHandlers->next, nullptr);
}

TEST(Commands, ModuleResultAnswersOnTheStream)
{
    SessionPtr s = newSession();
    uint32_t i = pushPublishSessionZORVAddStream(s.get());
    pushPublishSessionZORVGetStream(s.get(), i)->serverStreamId = 2;
    EXPECT_EQ(0u, pushPublishMessageSendConnect(s.get(), nullptr));
    drain(s.get());
    // The final argument picks the reply name: 0 gives "_result" and 1 gives "_error". The
    // caller's ids 9 and 10 are echoed; no id is drawn from the counter.
    ASSERT_EQ(pushPublishMessageSendModuleFunctionResult(s.get(), i, 9, &amfDataItemNewChars("ok")->head, 0), 0u);
    ASSERT_EQ(pushPublishMessageSendModuleFunctionResult(s.get(), i, 10, nullptr, 1), 0u);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 2u);
    // The body is the name, the echoed id, a null, a number 0, and then the argument item, if one
    // was given.
    const Bytes ok = cat({amf0::string("_result"), amf0::number(9), amf0::kNull, amf0::number(0), amf0::string("ok")});
    // Replies go out on the stream's server id 2, not on stream 0.
    EXPECT_EQ(onlyMessage(q[0]), command(ok, 2));
    const Bytes err = cat({amf0::string("_error"), amf0::number(10), amf0::kNull, amf0::number(0)});
    EXPECT_EQ(onlyMessage(q[1]), command(err, 2));
    EXPECT_EQ(s->pendingHandlers->functionId, 1u);  // only the connect waits
    EXPECT_EQ(s->pendingHandlers->next, nullptr);
}

TEST(Commands, DataEventsUseTheStreamDataChannel)
{
    SessionPtr s = newSession();
    EXPECT_NE(PUSH_PUBLISH_NO_STREAM, pushPublishSessionZORVAddStream(s.get()));
    // The first stream only moves this one to index 1, whose data events use channel 9.
    uint32_t i = pushPublishSessionZORVAddStream(s.get());  // index 1: data channel 9
    pushPublishSessionZORVGetStream(s.get(), i)->serverStreamId = 5;
    EXPECT_EQ(0u, pushPublishMessageSendConnect(s.get(), nullptr));
    drain(s.get());

    AMFDataList *list = amfDataListNew();
    EXPECT_EQ(0, amfDataListAddChild(list, &amfDataItemNewChars("onCue")->head));
    ASSERT_EQ(pushPublishMessageSendStreamDataEvent(s.get(), i, 1000, list), 0u);
    ASSERT_EQ(pushPublishMessageSendStreamDataEvent(s.get(), i, 1023, list), 0u);
    amfDataListDestroy(list);  // the caller keeps it

    const Bytes body = amf0::string("onCue");
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 2u);
    // A 3-byte delta of 1000 from the channel start, then a 1-byte delta of 23.
    Bytes first = {0x04, 18, 9, 0x00, static_cast<uint8_t>(body.size()), 0x00, 0x03, 0xE8, 5};
    // The body is the AMF0 string "onCue": 1 marker, 2 length and 5 characters make 8 bytes, which
    // fits the low length byte.
    Bytes second = {0x00, 18, 9, 0x00, static_cast<uint8_t>(body.size()), 23, 5};
    EXPECT_EQ(onlyMessage(q[0]), cat({first, body}));
    EXPECT_EQ(onlyMessage(q[1]), cat({second, body}));
}

TEST(Control, PingGoldenBytes)
{
    SessionPtr s = newSession();
    EXPECT_EQ(0u, pushPublishMessageSendConnect(s.get(), nullptr));
    drain(s.get());
    LogCapture log(2);
    int ctx = 0;
    int64_t before = systemUtilsCurrentTimeMillis();
    uint32_t id = pushPublishMessageSendPing(s.get(), noopHandler, &ctx);
    // The connect already took id 1, so the ping gets 2.
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(log.take().front(), "Sending ping id 2\n");
    // The header is flags 0x08, type 4, channel 2, length 6, a 4-byte timecode 0, then stream 0.
    // The 6-byte body is a two-byte value 6 followed by the ping id 2 in four bytes.
    Bytes expected = {0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(onlyMessage(queued(s.get())[0]), expected);
    // Pending behind the connect, with the send time as extra.
    PushPublishFunctionHolder *h = s->pendingHandlers->next;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->functionId, 2u);
    EXPECT_EQ(h->ctx, &ctx);
    // extra holds the send time in milliseconds, so it must fall between the times read before and
    // after the send.
    EXPECT_GE(static_cast<int64_t>(h->extra), before);
    EXPECT_LE(static_cast<int64_t>(h->extra), systemUtilsCurrentTimeMillis());
}

TEST(Control, WrapReframesChunkMessages)
{
    SessionPtr s = newSession();
    EXPECT_EQ(0u, pushPublishMessageSendConnect(s.get(), nullptr));
    drain(s.get());
    // An acknowledgement in chunk form: channel 2, timestamp 0x010203, length 4,
    // type 3, stream 0, then the byte count.
    const uint8_t ack[] = {0x02, 0x01, 0x02, 0x03, 0x00, 0x00, 0x04, 0x03,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x8A, 0x5C};
    // 12 bytes hold the header but none of the 4 declared body bytes, so nothing is queued.
    EXPECT_EQ(pushPublishMessageSendWrap(s.get(), ack, 12), 0u);  // too short
    EXPECT_EQ(pushPublishSessionZORVGetMessagesToWrite(s.get()), nullptr);
    uint32_t queuedBytes = pushPublishMessageSendWrap(s.get(), ack, sizeof ack);
    auto q = queued(s.get());
    ASSERT_EQ(q.size(), 1u);
    // The return value is the number of bytes queued for this message, so it equals the node's
    // size.
    EXPECT_EQ(queuedBytes, q[0].size());
    // Re-framed with flags 0x08, type 3, channel 2, length 4, the 4-byte timestamp 0x00010203,
    // stream 0, and then the same 4-byte body.
    Bytes expected = {0x08, 0x03, 0x02, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x09, 0x8A, 0x5C};
    EXPECT_EQ(onlyMessage(q[0]), expected);
    // The chunk's timestamp is absolute even where a delta would fit; byte 0 keeps
    // its low 6 bits as the channel.
    const uint8_t ping[] = {0xC2, 0x01, 0x02, 0x08, 0x00, 0x00, 0x06, 0x04, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07};
    // A nonzero return means bytes were queued. The exact count is checked in the ack case above.
    ASSERT_NE(pushPublishMessageSendWrap(s.get(), ping, sizeof ping), 0u);
    // The 3-byte chunk timestamp 0x010208 becomes the 4-byte 0x00010208 under flags 0x08. The
    // ack's node is index 0, so this one is index 1.
    Bytes expectedPing = {0x08, 0x04, 0x02, 0x00, 0x06, 0x00, 0x01, 0x02,
                          0x08, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(onlyMessage(queued(s.get())[1]), expectedPing);
}

TEST(Base64, EncodesAndDecodes)
{
    // The vectors cover 0, 1 and 2 padding characters, plus the two symbols '+' and '/' for the
    // bytes 0xFB 0xFF.
    const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xfb\xff", "+/8="}};
    for (auto &[plain, encoded] : vectors) {
        // Starting n at 99 shows that each call really writes the length back.
        uint32_t n = 99;
        char *text = base64(plain.data(), static_cast<uint32_t>(plain.size()), &n);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), encoded);
        EXPECT_EQ(n, encoded.size());
        free(text);
        // Decoding is skipped for the empty vector, the only one shorter than 2 characters.
        if (encoded.size() >= 2) {
            uint8_t *bytes = unbase64(encoded.c_str(), static_cast<uint32_t>(encoded.size()), &n);
            ASSERT_NE(bytes, nullptr) << encoded;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), n), plain);
            free(bytes);
        }
    }
    // The bad inputs are a lone character, a character outside the alphabet, too much padding, a
    // length not a multiple of 4, a padded group missing one '=', and padding at the start. Each
    // must return nullptr and set n to 0.
    for (const char *bad : {"Z", "Zm9v!", "Z===", "Zm9vY", "Zg=", "=Zg="}) {
        uint32_t n = 99;
        EXPECT_EQ(unbase64(bad, static_cast<uint32_t>(std::strlen(bad)), &n), nullptr) << bad;
        EXPECT_EQ(n, 0u);
    }
}

}  // namespace
