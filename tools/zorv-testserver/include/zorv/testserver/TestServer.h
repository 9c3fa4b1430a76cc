#ifndef ZORV_TESTSERVER_TESTSERVER_H
#define ZORV_TESTSERVER_TESTSERVER_H

/*
 * A loopback media server that speaks the zorv streaming protocol, for tests and
 * the demo.
 *
 *     zorva::testserver::TestServer server;            // 127.0.0.1, ephemeral port
 *     ASSERT_TRUE(server.start());
 *     client.connectTo(server.host(), server.port(), "live", "cam", nullptr);
 *     ...
 *     ASSERT_TRUE(server.waitForMessage(
 *         [](const RecordedMessage& m) { return m.name() == "publish"; }, 5s));
 *
 * What it does on one connection:
 * - answers the client's 1537-byte handshake block (0x03, the client signature,
 *   filler) with 3073 bytes: 0x03, the server signature and filler (1536), then
 *   an echo of the client's bytes 1..1536; it then waits for the client's second
 *   block (1536 bytes) before reading framed messages. A first block without the
 *   client signature closes the connection;
 * - connect: accepts ("NetConnection.Connect.Success"), or rejects as the
 *   ConnectRule says, or asks for a login (Options::user set): a connect without
 *   "authmod=adobe&user=..." in its query is refused with "AccessManager.Reject"
 *   (no challenge), one with the user but no response gets the needauth rejection
 *   carrying salt, challenge and opaque and the connection is closed, one with
 *   "challenge=", "response=" and "opaque=" is verified:
 *       response == base64(md5(base64(md5(user + salt + password)) + challenge
 *                               + clientChallenge))
 *   A challenge is good for one attempt. A wrong user or response gets
 *   "reason=authfailed" and the connection is closed;
 * - createStream: "_result" with the next stream id of the connection (1, 2, ...);
 * - publish: onStatus "NetStream.Publish.Start" (or the configured status, e.g.
 *   "NetStream.Publish.Denied"); a name that is already being published gets
 *   "NetStream.Publish.BadName";
 * - play: onStatus "NetStream.Play.Start" (or the configured status), then the
 *   stream's last metadata and decoder configurations, then its media live. A
 *   player receives no inter frame before its first key frame. When the
 *   publisher leaves, players get "NetStream.Play.UnpublishNotify". With the
 *   join burst (Options::joinBurst, setJoinBurst) a joining player also gets, at
 *   once, the audio and video since the stream's last key frame, as servers with a
 *   group-of-pictures cache send it (a clip that is one group arrives whole);
 * - relays a published stream's audio, video and data messages to its players
 *   (Options::relay), "@setDataFrame" metadata relayed as "onMetaData"; pushAudio
 *   and friends feed players from the test instead of a publisher;
 * - answers ping requests (user control event 6) with event 7 and the same id;
 * - answers server module calls that carry a transaction id: by default "_error"
 *   with "NetConnection.Call.Failed"; setFunctionReply chooses "_result" or
 *   "_error" and the result value per name. An answer is
 *   [name, id, Null, Number 0, result] so the result is element 4;
 * - frames every message with the compact header, sends its Start message before
 *   the first and Info reports as the flow-report cadence says, and counts what it
 *   receives into its received report;
 * - records every message it receives (protocol messages included) with its
 *   connection, channel, type, absolute timecode, stream id and body: all of
 *   them by default, the last Options::recordLimit when set (0: none, so that a
 *   long run measures the client, not the server's record);
 * - counts what it sends to each connection (ConnectionInfo::sent), sends to a
 *   connection at most Options::sendBytesPerSecond (or its own setSendRate), and
 *   with Options::verbose logs one summary line per stream every
 *   Options::summaryInterval.
 *
 * Threads: the server runs one thread of its own (a poll loop) between start()
 * and stop(). Every public function may be called from any thread; knobs take
 * effect for the next message the server handles. Predicates handed to the wait
 * functions run on the caller's thread; predicates handed to closeAfter run on
 * the server's thread and must not call back into the server.
 */

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::testserver {

struct AmfProperty;

/* An AMF0 value: the kinds the protocol's commands and events use. */
struct AmfValue {
    enum class Kind { Number, Boolean, String, Null, Undefined, Object, EcmaArray, StrictArray, Date };

    Kind kind = Kind::Null;
    double number = 0;                   /* Number; Date: seconds since 1970 */
    bool boolean = false;                /* Boolean */
    std::string string;                  /* String (long strings and XML are read as String) */
    std::vector<AmfProperty> properties; /* Object, EcmaArray: entries in order */
    std::vector<AmfValue> elements;      /* StrictArray */

    static AmfValue makeNumber(double value);
    static AmfValue makeBoolean(bool value);
    static AmfValue makeString(std::string value);
    static AmfValue makeNull();
    static AmfValue makeObject(std::vector<AmfProperty> properties);
    static AmfValue makeEcmaArray(std::vector<AmfProperty> properties);

    /* The entry of an Object or EcmaArray, or nullptr. */
    const AmfValue* get(std::string_view key) const;
    /* The text of a String entry, or "" when there is none. */
    std::string getString(std::string_view key) const;
    /* The value of a Number entry. */
    std::optional<double> getNumber(std::string_view key) const;

    bool operator==(const AmfValue&) const = default;
};

struct AmfProperty {
    std::string key;
    AmfValue value;
    bool operator==(const AmfProperty&) const = default;
};

/* AMF0 encoding of a value sequence (a message body: no array marker or count). */
std::vector<uint8_t> encodeAmf0(const std::vector<AmfValue>& values);
/* Decodes a message body; std::nullopt when the bytes are not a whole AMF0 value
 * sequence. */
std::optional<std::vector<AmfValue>> decodeAmf0(const uint8_t* bytes, size_t length);

/* One message received by the server. */
struct RecordedMessage {
    uint64_t connection = 0; /* connection id, from 1 in accept order */
    uint32_t channel = 0;
    uint32_t type = 0;       /* message type; 0 for protocol messages */
    uint64_t timecode = 0;   /* absolute ms, after the header's delta rule */
    uint32_t streamId = 0;   /* the header's message stream id */
    bool isProtocol = false; /* a Start or Info message (header flag 0x20) */
    std::vector<uint8_t> body;
    /* The body decoded as AMF0 values for commands (17, 20) and data (15, 18);
     * empty for other types or when the body does not decode. */
    std::vector<AmfValue> values;

    /* Element 0 of values when it is a String ("connect", "@setDataFrame", ...),
     * else "". */
    std::string name() const;
    /* Element 1 of values when it is a Number (a command's transaction id). */
    std::optional<double> transactionId() const;
};

enum class CloseMode {
    Graceful, /* close(): FIN after the queued bytes */
    Reset,    /* SO_LINGER 0, then close(): RST, queued bytes dropped */
};

/* How connect is answered (after a successful login when one is required). */
struct ConnectRule {
    enum class Answer {
        Accept,              /* "_result", "NetConnection.Connect.Success" */
        Reject,              /* "_error", "NetConnection.Connect.Rejected" with `description` */
        AccessManagerReject, /* "_error", Rejected, "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] :
                                " */
        Redirect,            /* "_error", Rejected, ex.code 302 and ex.redirect = `redirectUrl` */
        Fail,                /* "_error", "NetConnection.Connect.Failed" with `description` */
        NoAnswer,            /* connect is recorded and never answered */
    };
    Answer answer = Answer::Accept;
    std::string description;
    std::string redirectUrl;
    /* Applies to this many connects, then the rule returns to Accept; -1: always. */
    int times = -1;
};

/* The answer to a server module call of one name. */
struct FunctionReply {
    bool isError = false;           /* "_error" instead of "_result" */
    std::optional<AmfValue> result; /* element 4 of the answer; none: the answer has 4 elements */
};

/* What the server sent to one connection. Messages count when they are queued
 * (in order, each once), bytes when the socket took them. */
struct SentCounts {
    uint64_t audio = 0;          /* audio messages (type 8) */
    uint64_t video = 0;          /* video messages (type 9), configurations included */
    uint64_t videoKeyFrames = 0; /* of which key frames (not configurations) */
    uint64_t videoHeldBack = 0;  /* inter frames not sent to a player still waiting for a key frame */
    uint64_t data = 0;           /* data messages (types 15, 18) */
    uint64_t other = 0;          /* commands, control and protocol messages */
    uint64_t bytesQueued = 0;    /* bytes queued (handshake answer and framed messages) */
    uint64_t bytesSent = 0;      /* of which the socket took */
};

/* One connection as the server sees it. */
struct ConnectionInfo {
    uint64_t id = 0;
    bool open = true;
    bool handshakeDone = false;
    bool connected = false;             /* connect was accepted */
    std::string app;                    /* "app" of connect */
    std::string tcUrl;                  /* "tcUrl" of connect */
    std::string flashVer;               /* "flashVer" of connect */
    std::vector<std::string> published; /* stream names it publishes */
    std::vector<std::string> playing;   /* stream names it plays */
    SentCounts sent;                    /* filled by connections() */
};

struct Options {
    std::string host = "127.0.0.1"; /* listen address: "127.0.0.1" or "::1" */
    uint16_t port = 0;              /* 0: an ephemeral port */
    std::string user;               /* login required when not empty */
    std::string password;
    bool relay = true;    /* relay published streams to their players */
    bool verbose = false; /* log connections, commands and the stream summaries to stderr */
    /* Received messages kept for messages() and the waits: the most recent this
     * many (0: none). */
    size_t recordLimit = SIZE_MAX;
    /* Bytes a second the server sends to each connection (0: no limit). */
    uint64_t sendBytesPerSecond = 0;
    /* With verbose: one line per stream this often (0: none) with the rates in
     * from its publisher and out to each player, and the bytes waiting. */
    std::chrono::milliseconds summaryInterval{5000};
    /* Players that join get the cached group of pictures at once (setJoinBurst). */
    bool joinBurst = false;
    /* The receive buffer of each connection (SO_RCVBUF, set on the listener), 0:
     * the system's. A small one closes a peer's window soon after setReading(false),
     * so that what it sends stays in its own system: a dead link. */
    int receiveBufferBytes = 0;
};

class TestServer {
public:
    TestServer();
    explicit TestServer(Options options);
    ~TestServer(); /* stop() */

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    /* Binds, listens and starts the server's thread. false when the address can't
     * be bound (the reason goes to stderr). */
    bool start();
    /* Closes every connection and the listener and joins the thread. */
    void stop();

    /* The listen address as given ("127.0.0.1" or "::1") and the bound port. */
    std::string host() const;
    uint16_t port() const;
    /* "zorv://<host>:<port>/<app>", the host in brackets for IPv6: for redirects. */
    std::string url(std::string_view app) const;

    /* ---- answers ---- */

    void setConnectRule(ConnectRule rule);
    /* Login credentials; an empty user turns the login off. */
    void setCredentials(std::string user, std::string password);
    /* Fixes the salt, the challenge and the opaque token of the next needauth
     * rejections. By default the salt is drawn once per server and challenge and
     * opaque fresh for every rejection (Base64 of random bytes). An empty string
     * goes back to the random value. */
    void setAuthValues(std::string salt, std::string challenge, std::string opaque);
    /* The onStatus code (and description) that answers publish: e.g.
     * "NetStream.Publish.Denied". Empty code: back to "NetStream.Publish.Start".
     * Level "status" for codes ending in ".Start", else "error". */
    void setPublishStatus(std::string code, std::string description = {});
    /* The same for play: e.g. "NetStream.Play.StreamNotFound". */
    void setPlayStatus(std::string code, std::string description = {});
    /* createStream answered with "_error" when true. */
    void setCreateStreamFails(bool fails);
    /* The answer to module calls named `name`; std::nullopt: back to the default
     * "_error". */
    void setFunctionReply(const std::string& name, std::optional<FunctionReply> reply);

    /* ---- misbehaviour ---- */

    /* Answers (handshake, results, status, ping replies, function answers) are held
     * back this long before they are sent; later output waits behind them. */
    void setAnswerDelay(std::chrono::milliseconds delay);
    /* While stalled the server sends nothing (it keeps reading and answering into
     * its queues, which are sent when the stall ends). */
    void setStalled(bool stalled);
    /* While not reading the server takes no bytes from any connection, so the
     * peers' send buffers fill; reading resumes where it stopped. */
    void setReading(bool reading);
    /* How the server closes connections (needauth, closeAfter, closeConnections). */
    void setCloseMode(CloseMode mode);
    /* Closes a connection right after the server received (and recorded, and
     * answered) a message for which `match` returns true. One rule at a time;
     * nullptr clears it. */
    void closeAfter(std::function<bool(const RecordedMessage&)> match);
    /* Closes every open connection now (0: all) or the one with the id. */
    void closeConnections(uint64_t connection = 0);
    /* The same with a close mode for these connections only. */
    void closeConnections(uint64_t connection, CloseMode mode);

    /* Knobs of one connection (by id, as in connections(); a knob may be set
     * before the connection is accepted). The global knobs above still apply: a
     * connection is stalled while either knob says so, and read while both allow. */
    void setStalled(uint64_t connection, bool stalled);
    void setReading(uint64_t connection, bool reading);
    /* At most this many bytes a second to the connection from now on (0: no
     * limit). Without a call, Options::sendBytesPerSecond applies. */
    void setSendRate(uint64_t connection, uint64_t bytesPerSecond);
    /* Whether a play that starts from now on gets, right after the stream's
     * metadata and configurations, the audio and video the server holds since the
     * stream's last key frame (from that key frame on, in the order received, with
     * their own timecodes) all at once; the live media follows. A group longer than
     * 32 MiB is not held. For every connection, or for one (which overrides it). */
    void setJoinBurst(bool burst);
    void setJoinBurst(uint64_t connection, bool burst);
    /* From now on the media sent to the connection carries its timecode plus
     * `milliseconds` (kept within 0..2^32-1). A negative shift is a publisher that
     * restarted its clock behind a server that kept the play open: the timecodes
     * jump back, without an unpublish or a new configuration. */
    void setTimecodeShift(uint64_t connection, int64_t milliseconds);

    /* ---- sending to clients ---- */

    /* Media for the players of a stream, as if published: the body is the FLV
     * body (audio: AF 00 config / AF 01 frame; video: 17 00 ... config, 17 01 /
     * 27 01 frames). Configurations and "onMetaData" are kept and sent to players
     * that join later. */
    void pushAudio(const std::string& stream, uint64_t timecode, std::vector<uint8_t> body);
    void pushVideo(const std::string& stream, uint64_t timecode, std::vector<uint8_t> body);
    /* A data message (type 18) to the players of a stream. */
    void pushData(const std::string& stream, uint64_t timecode, const std::vector<AmfValue>& values);
    /* A command (type 20) on channel 3 of a connection: [name, transactionId, Null,
     * args...]; transaction id 0 is a data event for a registered name. */
    void sendCommand(uint64_t connection, const std::string& name, double transactionId, std::vector<AmfValue> args,
                     uint32_t streamId = 0);
    /* A data message (type 18) on the data channel of a connection's stream. */
    void sendData(uint64_t connection, uint32_t streamId, uint64_t timecode, const std::vector<AmfValue>& values);
    /* A ping request (user control event 6) with the id. */
    void sendPing(uint64_t connection, uint32_t pingId);

    /* ---- what was received ---- */

    /* The messages kept (all, or the last Options::recordLimit). */
    std::vector<RecordedMessage> messages() const;
    /* The messages of one connection, or whose name() equals `name`. */
    std::vector<RecordedMessage> messagesOf(uint64_t connection) const;
    std::vector<RecordedMessage> messagesNamed(std::string_view name) const;
    void clearMessages();
    std::vector<ConnectionInfo> connections() const;
    /* What was sent to a connection (zeros for an unknown id). */
    SentCounts sentTo(uint64_t connection) const;
    /* Connections accepted so far. */
    uint64_t connectionCount() const;

    /* Waits until `predicate` holds: it is tried at once and again after every
     * event of the server (a message, a connection opened or closed). true when
     * it held within the time-out. */
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
    /* Waits for a recorded message that `match` accepts (old ones count) and
     * returns the first. */
    std::optional<RecordedMessage> waitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                  std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorva::testserver

#endif
