#ifndef ZORV_TESTSERVER_SERVER_H
#define ZORV_TESTSERVER_SERVER_H

// The server's state, shared by its two halves: the poll loop, the sockets and
// the public calls (TestServer.cpp), and the protocol: the handshake, the
// messages and commands, and the streams' media (Protocol.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

#include "Internal.h"

namespace zorva::testserver {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChannelControl = 2;
constexpr uint32_t kChannelCommand = 3;
constexpr uint32_t kTypeUserControl = 4;
constexpr uint32_t kTypeWindowAckSize = 5;
constexpr uint32_t kTypeSetPeerBandwidth = 6;
constexpr uint32_t kTypeAudio = 8;
constexpr uint32_t kTypeVideo = 9;
constexpr uint32_t kTypeDataAmf3 = 15;
constexpr uint32_t kTypeCommandAmf3 = 17;
constexpr uint32_t kTypeDataAmf0 = 18;
constexpr uint32_t kTypeCommandAmf0 = 20;
constexpr uint32_t kWindowAckSize = 2500000;
// Stream ids 1..11 map to channels 4..38 (3i + 4.. with i = id - 1).
constexpr uint32_t kMaxStreamsPerConnection = 11;
// The longest message a header can carry plus its header: more unparsed input
// than this is a broken peer.
constexpr size_t kMaxPendingInput = (1u << 24) + 64;
constexpr size_t kReadChunk = 65536;
// Challenges handed out and not yet answered; the oldest are dropped beyond this.
constexpr size_t kMaxOpenChallenges = 256;
// The group of pictures kept for the join burst: a longer one is not kept (until
// the next key frame), so a stream without key frames cannot grow it for good.
constexpr size_t kMaxGroupBytes = 32u << 20;

inline uint32_t audioChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 4;
}
inline uint32_t videoChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 5;
}
inline uint32_t dataChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 6;
}

inline bool isStartCode(const std::string& code)
{
    const std::string_view tail = ".Start";
    return code.size() >= tail.size() && code.compare(code.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool isAudioConfig(const std::vector<uint8_t>& body)
{
    return body.size() >= 2 && (body[0] >> 4) == 10 && body[1] == 0;
}

inline bool isVideoConfig(const std::vector<uint8_t>& body)
{
    return body.size() >= 2 && ((body[0] & 0x0F) == 7 || (body[0] & 0x0F) == 12) && body[1] == 0;
}

inline bool isVideoKeyFrame(const std::vector<uint8_t>& body)
{
    return !body.empty() && (body[0] >> 4) == 1 && !isVideoConfig(body);
}

// A media timecode moved by a connection's shift, kept within the wire's 32 bits.
inline uint64_t shiftedTimecode(uint64_t timecode, int64_t shift)
{
    const int64_t moved = static_cast<int64_t>(std::min<uint64_t>(timecode, INT64_MAX / 2)) + shift;
    return static_cast<uint64_t>(std::clamp<int64_t>(moved, 0, UINT32_MAX));
}

// "@setDataFrame", "onMetaData", {...} -> "onMetaData", {...}: the bytes after the
// first value, when that value is the String "@setDataFrame".
inline std::optional<std::vector<uint8_t>> stripSetDataFrame(const std::vector<uint8_t>& body)
{
    static const std::string_view name = "@setDataFrame";
    if (body.size() < 3 + name.size() || body[0] != 0x02) {
        return std::nullopt;
    }
    const size_t n = (static_cast<size_t>(body[1]) << 8) | body[2];
    if (n != name.size() || std::memcmp(body.data() + 3, name.data(), n) != 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(3 + n), body.end());
}

struct StreamSlot {
    enum class Role { None, Publisher, Player };
    std::string name;
    Role role = Role::None;
    bool waitingForKeyFrame = true;
};

struct Outgoing {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
};

struct Connection {
    enum class Phase { Block0, Block1, Messages };

    uint64_t id = 0;
    int fd = -1;
    Phase phase = Phase::Block0;
    std::vector<uint8_t> input;
    size_t inputStart = 0;  // bytes of `input` already consumed
    std::deque<Outgoing> output;
    size_t outputOffset = 0;  // bytes of output.front() already sent
    bool closeWhenFlushed = false;
    bool closed = false;
    bool connected = false;
    ZORVSession_data flow{};
    ZORVChannelStates sendChannels{};
    ZORVChannelStates receiveChannels{};
    uint32_t nextStreamId = 1;
    std::map<uint32_t, StreamSlot> streams;
    ConnectionInfo info;
    // Send rate limit: a token bucket refilled at `rate` bytes a second, at most
    // a tenth of a second's worth; nothing is sent before rateReadyAt.
    uint64_t rate = 0;
    double tokens = 0;
    Clock::time_point refilled{};
    Clock::time_point rateReadyAt{};
    SentCounts summarized;  // counts at the last summary line
};

// A stream as the server knows it: who publishes it, and what a late player
// needs before the live media.
struct StreamState {
    uint64_t publisher = 0;  // connection id; 0 none
    uint32_t publisherStreamId = 0;
    std::optional<std::pair<uint64_t, std::vector<uint8_t>>> metadata;  // timecode, "onMetaData" body
    std::optional<std::pair<uint64_t, std::vector<uint8_t>>> audioConfig;
    std::optional<std::pair<uint64_t, std::vector<uint8_t>>> videoConfig;
    // The audio and video since the last key frame (from it), in order, for the
    // join burst; empty before the first key frame and while a group is too long.
    // Kept whether or not a burst is on now: the knob may be turned on, for all
    // players or for one connection, after the group began.
    struct Cached {
        uint32_t type;
        uint64_t timecode;
        std::vector<uint8_t> body;
    };
    std::vector<Cached> group;
    size_t groupBytes = 0;
    // Received from the publisher since the last summary line.
    uint64_t audioIn = 0, videoIn = 0, bytesIn = 0;
};

// Knobs of one connection; unset ones leave the global knob alone.
struct ConnectionKnobs {
    bool stalled = false;
    bool reading = true;
    std::optional<uint64_t> rate;
    std::optional<bool> joinBurst;
    int64_t timecodeShift = 0;
};

struct Config {
    ConnectRule connectRule;
    std::string user;
    std::string password;
    std::string salt;  // random when the fixed one is empty
    std::string fixedSalt, fixedChallenge, fixedOpaque;
    std::string publishCode, publishDescription;
    std::string playCode, playDescription;
    bool createStreamFails = false;
    std::map<std::string, FunctionReply> functionReplies;
    std::chrono::milliseconds answerDelay{0};
    bool stalled = false;
    bool reading = true;
    bool joinBurst = false;
    CloseMode closeMode = CloseMode::Graceful;
    std::function<bool(const RecordedMessage&)> closeAfter;
    bool relay = true;
    bool verbose = false;
    std::map<uint64_t, ConnectionKnobs> connectionKnobs;

    // What holds for one connection: the global knobs with its own on top; the
    // rate is its own or else `defaultRate`.
    struct Effective {
        bool reading;
        bool stalled;
        uint64_t rate;
        bool joinBurst;
        int64_t timecodeShift;
    };
    Effective knobsFor(uint64_t connection, uint64_t defaultRate) const
    {
        const auto own = connectionKnobs.find(connection);
        if (own == connectionKnobs.end()) {
            return {reading, stalled, defaultRate, joinBurst, 0};
        }
        return {reading && own->second.reading, stalled || own->second.stalled, own->second.rate.value_or(defaultRate),
                own->second.joinBurst.value_or(joinBurst), own->second.timecodeShift};
    }
};

struct TestServer::Impl {
    explicit Impl(Options o) : options(std::move(o))
    {
        config.user = options.user;
        config.password = options.password;
        config.relay = options.relay;
        config.verbose = options.verbose;
        config.joinBurst = options.joinBurst;
        config.salt = auth::randomToken(6);
    }

    Options options;
    uint16_t boundPort = 0;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;  // touched by start/stop only

    mutable Mutex configMutex;
    Config config ZORVA_GUARDED_BY(configMutex);

    Mutex actionMutex;
    std::vector<std::function<void()>> actions ZORVA_GUARDED_BY(actionMutex);

    mutable Mutex recordMutex;
    mutable std::condition_variable_any recordChanged;
    std::deque<RecordedMessage> recorded ZORVA_GUARDED_BY(recordMutex);
    // Messages recorded before recorded.front(): dropped past the limit or cleared.
    uint64_t firstRecorded ZORVA_GUARDED_BY(recordMutex) = 0;
    std::map<uint64_t, ConnectionInfo> infos ZORVA_GUARDED_BY(recordMutex);
    uint64_t accepted ZORVA_GUARDED_BY(recordMutex) = 0;
    uint64_t events ZORVA_GUARDED_BY(recordMutex) = 0;

    mutable Mutex sentMutex;
    std::map<uint64_t, SentCounts> sent ZORVA_GUARDED_BY(sentMutex);

    // Owned by the server's thread.
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::map<std::string, StreamState> streams;
    std::deque<std::pair<std::string, std::string>> openChallenges;  // opaque, challenge
    uint64_t nextConnectionId = 1;
    std::mt19937_64 filler{std::random_device{}()};

    // ---- helpers ----

    Config snapshotConfig() const;

    [[gnu::format(printf, 2, 3)]] void log(const char* format, ...);

    void post(std::function<void()> action);

    void wake();

    void publishInfo(const Connection& c);

    void record(RecordedMessage message);

    template <class F>
    void countSent(uint64_t connection, F&& update)
    {
        Lock lock(sentMutex);
        update(sent[connection]);
    }

    // ---- output ----

    void queueRaw(Connection& c, std::vector<uint8_t> bytes, bool answer);

    // Frames one message with the compact header: [Start] [received report]
    // header payload [sent report].
    void queueMessage(Connection& c, uint32_t channel, uint32_t type, uint32_t streamId, uint64_t timecode,
                      const std::vector<uint8_t>& payload, bool answer);

    void queueCommand(Connection& c, uint32_t streamId, const std::vector<uint8_t>& body, bool answer = true);

    void queueStatus(Connection& c, uint32_t streamId, const std::string& code, const std::string& description,
                     const std::string& details);

    // ---- closing ----

    void closeNow(Connection& c, CloseMode mode);

    CloseMode closeMode() const;

    // ---- streams ----

    template <class F>
    void forEachPlayer(const std::string& name, F&& f)
    {
        for (auto& [id, c] : connections) {
            if (c->closed) {
                continue;
            }
            for (auto& [streamId, slot] : c->streams) {
                if (slot.role == StreamSlot::Role::Player && slot.name == name) {
                    f(*c, streamId, slot);
                }
            }
        }
    }

    void unpublish(const std::string& name);

    // One message to one player, its timecode moved by the connection's shift
    // (read by the caller, once for everything it sends).
    void sendMedia(Connection& c, uint32_t streamId, StreamSlot& slot, uint32_t type, uint64_t timecode,
                   const std::vector<uint8_t>& body, int64_t timecodeShift);

    // The connections whose media timecodes are moved, with their shifts.
    std::map<uint64_t, int64_t> timecodeShifts() const;

    // Media of a stream, from its publisher or from the test: cache what late
    // players need, then hand it to the players.
    void distribute(const std::string& name, uint32_t type, uint64_t timecode, std::vector<uint8_t> body);

    // ---- handshake ----

    void handleHandshake(Connection& c);

    // ---- messages ----

    // Parses and handles every whole message in the input, until the
    // connection closes or is to close.
    void handleMessages(Connection& c);

    void dispatch(Connection& c, const RecordedMessage& m);

    void handleCommand(Connection& c, const RecordedMessage& m);

    void handleConnect(Connection& c, const RecordedMessage& m, double id);

    // The adobe challenge login. true when the connect may go on; otherwise the
    // rejection is queued and the connection closes once it is sent.
    bool checkLogin(Connection& c, const Config& cfg, double id);

    void handleCreateStream(Connection& c, double id);

    void handlePublish(Connection& c, uint32_t streamId, const std::string& name);

    void handlePlay(Connection& c, uint32_t streamId, const std::string& name);

    void endStream(Connection& c, uint32_t streamId, bool remove);

    void answerCall(Connection& c, const std::string& name, double id);

    // ---- the loop ----

    void accept();

    void readFrom(Connection& c);

    // The send rate of a connection changed: start its bucket full.
    static void applyRate(Connection& c, uint64_t rate, Clock::time_point now);

    void writeTo(Connection& c, Clock::time_point now);

    static size_t bytesWaiting(const Connection& c);

    // One line per stream with a publisher or players: what came in from the
    // publisher and went out to each player since the last line.
    void summarize(double seconds);

    void runActions();

    void loop();
};

}  // namespace zorva::testserver

#endif
