// The test server: one thread, one poll loop over the listener, a wake-up
// eventfd and the connections. Connection state belongs to that thread; the
// public functions either change the knobs (under configMutex) or post work to
// the thread (under actionMutex); what was received is kept under recordMutex,
// what was sent to each connection under sentMutex.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

#include "Internal.h"

namespace zorva::testserver {

namespace {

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

uint32_t audioChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 4;
}
uint32_t videoChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 5;
}
uint32_t dataChannel(uint32_t streamId)
{
    return 3 * (streamId - 1) + 6;
}

bool isStartCode(const std::string& code)
{
    const std::string_view tail = ".Start";
    return code.size() >= tail.size() && code.compare(code.size() - tail.size(), tail.size(), tail) == 0;
}

bool isAudioConfig(const std::vector<uint8_t>& body)
{
    return body.size() >= 2 && (body[0] >> 4) == 10 && body[1] == 0;
}

bool isVideoConfig(const std::vector<uint8_t>& body)
{
    return body.size() >= 2 && ((body[0] & 0x0F) == 7 || (body[0] & 0x0F) == 12) && body[1] == 0;
}

bool isVideoKeyFrame(const std::vector<uint8_t>& body)
{
    return !body.empty() && (body[0] >> 4) == 1 && !isVideoConfig(body);
}

// A media timecode moved by a connection's shift, kept within the wire's 32 bits.
uint64_t shiftedTimecode(uint64_t timecode, int64_t shift)
{
    const int64_t moved = static_cast<int64_t>(std::min<uint64_t>(timecode, INT64_MAX / 2)) + shift;
    return static_cast<uint64_t>(std::clamp<int64_t>(moved, 0, UINT32_MAX));
}

// "@setDataFrame", "onMetaData", {...} -> "onMetaData", {...}: the bytes after the
// first value, when that value is the String "@setDataFrame".
std::optional<std::vector<uint8_t>> stripSetDataFrame(const std::vector<uint8_t>& body)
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

}  // namespace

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

    Config snapshotConfig() const
    {
        Lock lock(configMutex);
        return config;
    }

    [[gnu::format(printf, 2, 3)]] void log(const char* format, ...)
    {
        bool verbose;
        {
            Lock lock(configMutex);
            verbose = config.verbose;
        }
        if (!verbose) {
            return;
        }
        va_list args;
        va_start(args, format);
        std::fprintf(stderr, "zorv-testserver: ");
        std::vfprintf(stderr, format, args);
        std::fprintf(stderr, "\n");
        va_end(args);
    }

    void post(std::function<void()> action)
    {
        {
            Lock lock(actionMutex);
            actions.push_back(std::move(action));
        }
        wake();
    }

    void wake()
    {
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            ssize_t ignored = ::write(wakeFd, &one, sizeof one);
            (void)ignored;
        }
    }

    void publishInfo(const Connection& c)
    {
        Lock lock(recordMutex);
        infos[c.id] = c.info;
        ++events;
        recordChanged.notify_all();
    }

    void record(RecordedMessage message)
    {
        Lock lock(recordMutex);
        if (options.recordLimit > 0) {
            recorded.push_back(std::move(message));
        } else {
            ++firstRecorded;
        }
        while (recorded.size() > options.recordLimit) {
            recorded.pop_front();
            ++firstRecorded;
        }
        ++events;
        recordChanged.notify_all();
    }

    template <class F>
    void countSent(uint64_t connection, F&& update)
    {
        Lock lock(sentMutex);
        update(sent[connection]);
    }

    // ---- output ----

    void queueRaw(Connection& c, std::vector<uint8_t> bytes, bool answer)
    {
        countSent(c.id, [&](SentCounts& n) { n.bytesQueued += bytes.size(); });
        auto due = Clock::now();
        if (answer) {
            Lock lock(configMutex);
            due += config.answerDelay;
        }
        if (!c.output.empty() && c.output.back().due > due) {
            due = c.output.back().due;  // keep the order
        }
        c.output.push_back({due, std::move(bytes)});
    }

    // Frames one message with the compact header: [Start] [received report]
    // header payload [sent report].
    void queueMessage(Connection& c, uint32_t channel, uint32_t type, uint32_t streamId, uint64_t timecode,
                      const std::vector<uint8_t>& payload, bool answer)
    {
        if (c.closed || payload.size() >= (1u << 24)) {
            return;
        }
        ByteBuffer* out = byteBufferNewLen(0);
        if (out == nullptr) {
            return;
        }
        zorvSessionSendStart(&c.flow, out);
        ZORVHeader header;
        zorvHeaderInit(&header);
        header.messageType = type;
        header.channelId = channel;
        header.length = static_cast<uint32_t>(payload.size());
        header.streamId = streamId;
        AMFObj* record = zorvChannelStatesGet(&c.sendChannels, channel);
        zorvHeaderSetTimecode(&header, record, timecode);
        if (zorvSessionWriteData(&c.flow, out, &header, payload.data(), header.length) == 0) {
            log("connection %llu: message of type %u on channel %u could not be framed",
                static_cast<unsigned long long>(c.id), type, channel);
            byteBufferDestroy(out);
            return;
        }
        if (record != nullptr) {
            amfObjUpdateFromHeader(record, &header);
        }
        zorvSessionSendStop(&c.flow, out);
        const uint8_t* bytes = byteBufferGetBuffer(out);
        std::vector<uint8_t> framed(bytes, bytes + byteBufferGetLimit(out));
        byteBufferDestroy(out);
        countSent(c.id, [&](SentCounts& n) {
            if (type == kTypeAudio) {
                ++n.audio;
            } else if (type == kTypeVideo) {
                ++n.video;
                n.videoKeyFrames += !isVideoConfig(payload) && !payload.empty() && (payload[0] >> 4) == 1;
            } else if (type == kTypeDataAmf0 || type == kTypeDataAmf3) {
                ++n.data;
            } else {
                ++n.other;
            }
        });
        queueRaw(c, std::move(framed), answer);
    }

    void queueCommand(Connection& c, uint32_t streamId, const std::vector<uint8_t>& body, bool answer = true)
    {
        queueMessage(c, kChannelCommand, kTypeCommandAmf0, streamId, 0, body, answer);
    }

    void queueStatus(Connection& c, uint32_t streamId, const std::string& code, const std::string& description,
                     const std::string& details)
    {
        const std::string level =
            isStartCode(code) || code.find("Notify") != std::string::npos || code == "NetStream.Unpublish.Success"
                ? "status"
                : "error";
        queueCommand(c, streamId, wire::onStatus(level, code, description, details, static_cast<double>(c.id)));
    }

    // ---- closing ----

    void closeNow(Connection& c, CloseMode mode)
    {
        if (c.closed) {
            return;
        }
        if (mode == CloseMode::Reset) {
            struct linger lingerOption {};
            lingerOption.l_onoff = 1;
            lingerOption.l_linger = 0;
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
        }
        ::close(c.fd);
        c.fd = -1;
        c.closed = true;
        c.output.clear();
        {
            Lock lock(configMutex);
            config.connectionKnobs.erase(c.id);
        }
        log("connection %llu closed%s", static_cast<unsigned long long>(c.id),
            mode == CloseMode::Reset ? " (reset)" : "");
        for (auto& [streamId, slot] : c.streams) {
            if (slot.role == StreamSlot::Role::Publisher) {
                unpublish(slot.name);
            }
        }
        c.streams.clear();
        c.info.open = false;
        c.info.published.clear();
        c.info.playing.clear();
        publishInfo(c);
    }

    CloseMode closeMode() const
    {
        Lock lock(configMutex);
        return config.closeMode;
    }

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

    void unpublish(const std::string& name)
    {
        auto it = streams.find(name);
        if (it == streams.end() || it->second.publisher == 0) {
            return;
        }
        it->second = StreamState{};
        forEachPlayer(name, [&](Connection& c, uint32_t streamId, StreamSlot&) {
            queueStatus(c, streamId, "NetStream.Play.UnpublishNotify", name + " is now unpublished.", name);
        });
    }

    void sendMedia(Connection& c, uint32_t streamId, StreamSlot& slot, uint32_t type, uint64_t timecode,
                   const std::vector<uint8_t>& body)
    {
        {
            Lock lock(configMutex);
            timecode = shiftedTimecode(timecode, config.knobsFor(c.id, 0).timecodeShift);
        }
        if (type == kTypeVideo) {
            if (!isVideoConfig(body) && slot.waitingForKeyFrame) {
                if (!isVideoKeyFrame(body)) {
                    countSent(c.id, [](SentCounts& n) { ++n.videoHeldBack; });
                    return;  // no inter frame before the first key frame
                }
                slot.waitingForKeyFrame = false;
            }
            queueMessage(c, videoChannel(streamId), type, streamId, timecode, body, false);
        } else if (type == kTypeAudio) {
            queueMessage(c, audioChannel(streamId), type, streamId, timecode, body, false);
        } else {
            queueMessage(c, dataChannel(streamId), type, streamId, timecode, body, false);
        }
    }

    // Media of a stream, from its publisher or from the test: cache what late
    // players need, then hand it to the players.
    void distribute(const std::string& name, uint32_t type, uint64_t timecode, std::vector<uint8_t> body)
    {
        StreamState& state = streams[name];
        if (type == kTypeAudio && isAudioConfig(body)) {
            state.audioConfig = std::make_pair(timecode, body);
        } else if (type == kTypeVideo && isVideoConfig(body)) {
            state.videoConfig = std::make_pair(timecode, body);
        } else if (type == kTypeAudio || type == kTypeVideo) {
            const bool key = type == kTypeVideo && isVideoKeyFrame(body);
            if (key) {
                state.group.clear();
                state.groupBytes = 0;
            }
            if (key || !state.group.empty()) {
                if (state.groupBytes + body.size() > kMaxGroupBytes) {
                    state.group.clear();
                    state.groupBytes = 0;
                } else {
                    state.group.push_back({type, timecode, body});
                    state.groupBytes += body.size();
                }
            }
        } else if (type == kTypeDataAmf0) {
            if (auto stripped = stripSetDataFrame(body)) {
                body = std::move(*stripped);
            }
            auto values = decodeAmf0(body.data(), body.size());
            if (values && !values->empty() && values->front().kind == AmfValue::Kind::String &&
                values->front().string == "onMetaData") {
                state.metadata = std::make_pair(timecode, body);
            }
        }
        forEachPlayer(name, [&](Connection& c, uint32_t streamId, StreamSlot& slot) {
            sendMedia(c, streamId, slot, type, timecode, body);
        });
    }

    // ---- handshake ----

    void handleHandshake(Connection& c)
    {
        const size_t available = c.input.size() - c.inputStart;
        const uint8_t* at = c.input.data() + c.inputStart;
        if (c.phase == Connection::Phase::Block0 && available >= wire::kClientBlock0Size) {
            if (!wire::isClientBlock0(at)) {
                log("connection %llu: first handshake block without the client signature",
                    static_cast<unsigned long long>(c.id));
                closeNow(c, closeMode());
                return;
            }
            uint8_t random[1472];
            for (auto& b : random) {
                b = static_cast<uint8_t>(filler());
            }
            queueRaw(c, wire::handshakeAnswer(at, random), true);
            c.inputStart += wire::kClientBlock0Size;
            c.phase = Connection::Phase::Block1;
            return;
        }
        if (c.phase == Connection::Phase::Block1 && available >= wire::kClientBlock1Size) {
            c.inputStart += wire::kClientBlock1Size;
            c.phase = Connection::Phase::Messages;
            c.info.handshakeDone = true;
            publishInfo(c);
        }
    }

    // ---- messages ----

    // Parses and handles every whole message in the input, until the
    // connection closes or is to close.
    void handleMessages(Connection& c)
    {
        while (!c.closed && !c.closeWhenFlushed) {
            if (c.phase != Connection::Phase::Messages) {
                const auto before = c.phase;
                handleHandshake(c);
                if (c.closed || c.phase == before) {
                    return;
                }
                continue;
            }
            const size_t available = c.input.size() - c.inputStart;
            if (available == 0) {
                return;
            }
            ByteBuffer* buffer = byteBufferWrap(c.input.data() + c.inputStart, static_cast<uint32_t>(available));
            if (buffer == nullptr) {
                return;
            }
            ZORVHeader header;
            const bool gotHeader = zorvSessionParseHeader(&header, buffer) == 0;
            const uint32_t headerSize = byteBufferGetPos(buffer);
            byteBufferDestroy(buffer);
            if (!gotHeader || available - headerSize < header.length) {
                return;  // wait for more bytes
            }
            if (header.channelId >= ZORV_CHANNEL_COUNT) {
                log("connection %llu: message on channel %u; closing", static_cast<unsigned long long>(c.id),
                    header.channelId);
                closeNow(c, closeMode());
                return;
            }
            const uint8_t* payload = c.input.data() + c.inputStart + headerSize;
            AMFObj* channel = zorvChannelStatesGet(&c.receiveChannels, header.channelId);
            amfObjUpdateFromHeader(channel, &header);

            RecordedMessage message;
            message.connection = c.id;
            message.channel = header.channelId;
            message.type = header.messageType;
            message.timecode = channel->timestamp;
            message.streamId = header.streamId;
            message.isProtocol = header.isProtocol != 0;
            message.body.assign(payload, payload + header.length);
            c.inputStart += headerSize + header.length;

            if (message.isProtocol) {
                ByteBuffer* body = byteBufferWrap(message.body.data(), static_cast<uint32_t>(message.body.size()));
                zorvSessionHandleProtocolMessage(&c.flow, &header, body);
                byteBufferDestroy(body);
            } else {
                zorvSessionHandleMessage(&c.flow, &header);
                if (message.type == kTypeCommandAmf0 || message.type == kTypeCommandAmf3 ||
                    message.type == kTypeDataAmf0 || message.type == kTypeDataAmf3) {
                    if (auto values = decodeAmf0(message.body.data(), message.body.size())) {
                        message.values = std::move(*values);
                    }
                }
            }
            record(message);
            if (!message.isProtocol) {
                dispatch(c, message);
            }
            std::function<bool(const RecordedMessage&)> closeAfter;
            {
                Lock lock(configMutex);
                closeAfter = config.closeAfter;
            }
            if (!c.closed && closeAfter && closeAfter(message)) {
                c.closeWhenFlushed = true;
            }
        }
    }

    void dispatch(Connection& c, const RecordedMessage& m)
    {
        switch (m.type) {
            case kTypeUserControl:
                if (m.body.size() >= 6 && m.body[0] == 0 && m.body[1] == 6) {
                    queueMessage(c, kChannelControl, kTypeUserControl, 0, 0, wire::pingReply(&m.body[2]), true);
                }
                break;
            case kTypeCommandAmf0:
            case kTypeCommandAmf3:
                handleCommand(c, m);
                break;
            case kTypeAudio:
            case kTypeVideo:
            case kTypeDataAmf0:
            case kTypeDataAmf3: {
                auto slot = c.streams.find(m.streamId);
                if (slot == c.streams.end() || slot->second.role != StreamSlot::Role::Publisher) {
                    break;
                }
                bool relay;
                {
                    Lock lock(configMutex);
                    relay = config.relay;
                }
                if (relay) {
                    StreamState& stream = streams[slot->second.name];
                    stream.audioIn += m.type == kTypeAudio;
                    stream.videoIn += m.type == kTypeVideo;
                    stream.bytesIn += m.body.size();
                    distribute(slot->second.name, m.type, m.timecode, m.body);
                }
                break;
            }
            default:
                break;  // acknowledgements, window sizes and the rest are only recorded
        }
    }

    void handleCommand(Connection& c, const RecordedMessage& m)
    {
        const std::string name = m.name();
        const double id = m.transactionId().value_or(0);
        if (name.empty()) {
            return;
        }
        log("connection %llu: %s (id %g, stream %u)", static_cast<unsigned long long>(c.id), name.c_str(), id,
            m.streamId);
        if (name == "connect") {
            handleConnect(c, m, id);
            return;
        }
        if (!c.connected) {
            log("connection %llu: %s before connect; closing", static_cast<unsigned long long>(c.id), name.c_str());
            closeNow(c, closeMode());
            return;
        }
        const std::string streamName =
            m.values.size() > 3 && m.values[3].kind == AmfValue::Kind::String ? m.values[3].string : std::string();
        if (name == "createStream") {
            handleCreateStream(c, id);
        } else if (name == "publish") {
            handlePublish(c, m.streamId, streamName);
        } else if (name == "play") {
            handlePlay(c, m.streamId, streamName);
        } else if (name == "closeStream") {
            endStream(c, m.streamId, false);
        } else if (name == "deleteStream") {
            if (m.values.size() > 3 && m.values[3].kind == AmfValue::Kind::Number && m.values[3].number >= 1 &&
                m.values[3].number <= kMaxStreamsPerConnection) {
                endStream(c, static_cast<uint32_t>(m.values[3].number), true);
            }
        } else if (name == "FCUnpublish") {
            for (auto& [streamId, slot] : c.streams) {
                if (slot.role == StreamSlot::Role::Publisher && slot.name == streamName) {
                    endStream(c, streamId, false);
                    break;
                }
            }
        } else if (name == "releaseStream" || name == "FCPublish" || name == "FCAnnounce" || name == "FCSubscribe" ||
                   name == "FCUnsubscribe" || name == "_result" || name == "_error" || name == "onStatus") {
            // Announcements and answers: recorded, nothing to say back.
        } else if (id != 0) {
            answerCall(c, name, id);
        }
    }

    void handleConnect(Connection& c, const RecordedMessage& m, double id)
    {
        if (c.connected) {
            return;
        }
        const AmfValue* object = m.values.size() > 2 ? &m.values[2] : nullptr;
        if (object != nullptr) {
            c.info.app = object->getString("app");
            c.info.tcUrl = object->getString("tcUrl");
            c.info.flashVer = object->getString("flashVer");
            publishInfo(c);
        }
        Config cfg = snapshotConfig();
        if (!cfg.user.empty() && !checkLogin(c, cfg, id)) {
            return;
        }
        ConnectRule rule = cfg.connectRule;
        {
            Lock lock(configMutex);
            if (config.connectRule.times > 0 && --config.connectRule.times == 0) {
                config.connectRule = ConnectRule{};
            }
        }
        using A = ConnectRule::Answer;
        switch (rule.answer) {
            case A::Accept: {
                std::vector<uint8_t> window{
                    static_cast<uint8_t>(kWindowAckSize >> 24), static_cast<uint8_t>(kWindowAckSize >> 16),
                    static_cast<uint8_t>(kWindowAckSize >> 8), static_cast<uint8_t>(kWindowAckSize)};
                queueMessage(c, kChannelControl, kTypeWindowAckSize, 0, 0, window, true);
                std::vector<uint8_t> peer = window;
                peer.push_back(2);  // dynamic limit
                queueMessage(c, kChannelControl, kTypeSetPeerBandwidth, 0, 0, peer, true);
                queueCommand(c, 0, wire::connectSuccess(id));
                c.connected = true;
                c.info.connected = true;
                publishInfo(c);
                break;
            }
            case A::Reject:
                queueCommand(
                    c, 0,
                    wire::connectError(id, "NetConnection.Connect.Rejected",
                                       rule.description.empty() ? "Connection rejected." : rule.description, {}));
                c.closeWhenFlushed = true;
                break;
            case A::AccessManagerReject:
                queueCommand(
                    c, 0,
                    wire::connectError(id, "NetConnection.Connect.Rejected",
                                       "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ", {}));
                c.closeWhenFlushed = true;
                break;
            case A::Redirect:
                queueCommand(c, 0,
                             wire::connectError(id, "NetConnection.Connect.Rejected",
                                                rule.description.empty() ? "Connection redirected." : rule.description,
                                                rule.redirectUrl));
                c.closeWhenFlushed = true;
                break;
            case A::Fail:
                queueCommand(
                    c, 0,
                    wire::connectError(id, "NetConnection.Connect.Failed",
                                       rule.description.empty() ? "Connection failed." : rule.description, {}));
                c.closeWhenFlushed = true;
                break;
            case A::NoAnswer:
                break;
        }
    }

    // The adobe challenge login. true when the connect may go on; otherwise the
    // rejection is queued and the connection closes once it is sent.
    bool checkLogin(Connection& c, const Config& cfg, double id)
    {
        const auto pairs = auth::parseQuery(c.info.app);
        const std::string* authmod = auth::findQueryValue(pairs, "authmod");
        const std::string* user = auth::findQueryValue(pairs, "user");
        const std::string* response = auth::findQueryValue(pairs, "response");
        const std::string* clientChallenge = auth::findQueryValue(pairs, "challenge");
        const std::string* opaque = auth::findQueryValue(pairs, "opaque");
        auto reject = [&](const std::string& description) {
            queueCommand(c, 0, wire::connectError(id, "NetConnection.Connect.Rejected", description, {}));
            c.closeWhenFlushed = true;
        };
        if (authmod == nullptr || *authmod != "adobe" || user == nullptr) {
            log("connection %llu: login required", static_cast<unsigned long long>(c.id));
            reject("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
            return false;
        }
        if (response == nullptr) {
            const std::string salt = cfg.fixedSalt.empty() ? cfg.salt : cfg.fixedSalt;
            const std::string challenge = cfg.fixedChallenge.empty() ? auth::randomToken(6) : cfg.fixedChallenge;
            const std::string token = cfg.fixedOpaque.empty() ? auth::randomToken(9) : cfg.fixedOpaque;
            std::erase_if(openChallenges, [&](const auto& entry) { return entry.first == token; });
            openChallenges.emplace_back(token, challenge);
            if (openChallenges.size() > kMaxOpenChallenges) {
                openChallenges.pop_front();
            }
            log("connection %llu: login challenge sent", static_cast<unsigned long long>(c.id));
            reject("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&salt=" + salt +
                   "&challenge=" + challenge + "&opaque=" + token);
            return false;
        }
        // A challenge answers one attempt: take it out whatever the outcome.
        std::optional<std::string> challenge;
        if (opaque != nullptr) {
            for (auto it = openChallenges.begin(); it != openChallenges.end(); ++it) {
                if (it->first == *opaque) {
                    challenge = it->second;
                    openChallenges.erase(it);
                    break;
                }
            }
        }
        const std::string salt = cfg.fixedSalt.empty() ? cfg.salt : cfg.fixedSalt;
        bool good = challenge.has_value() && clientChallenge != nullptr;
        if (good) {
            const std::string expected =
                auth::expectedResponse(cfg.user, cfg.password, salt, *challenge, *clientChallenge);
            // Both comparisons run, so the time taken says nothing about which failed.
            const bool userOk = auth::equalConstantTime(*user, cfg.user);
            const bool responseOk = auth::equalConstantTime(*response, expected);
            good = userOk && responseOk;
        }
        if (!good) {
            log("connection %llu: login refused", static_cast<unsigned long long>(c.id));
            reject("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed");
            return false;
        }
        log("connection %llu: login accepted", static_cast<unsigned long long>(c.id));
        return true;
    }

    void handleCreateStream(Connection& c, double id)
    {
        bool fails;
        {
            Lock lock(configMutex);
            fails = config.createStreamFails;
        }
        if (fails || c.nextStreamId > kMaxStreamsPerConnection) {
            queueCommand(c, 0, wire::callFailed(id, "Stream could not be created."));
            return;
        }
        const uint32_t streamId = c.nextStreamId++;
        c.streams[streamId] = StreamSlot{};
        queueCommand(c, 0, wire::createStreamResult(id, streamId));
    }

    void handlePublish(Connection& c, uint32_t streamId, const std::string& name)
    {
        auto slot = c.streams.find(streamId);
        if (slot == c.streams.end() || name.empty() || slot->second.role != StreamSlot::Role::None) {
            queueStatus(c, streamId, "NetStream.Publish.BadName", "Invalid stream.", name);
            return;
        }
        std::string code, description;
        {
            Lock lock(configMutex);
            code = config.publishCode;
            description = config.publishDescription;
        }
        if (!code.empty() && !isStartCode(code)) {
            queueStatus(c, streamId, code, description.empty() ? code : description, name);
            return;
        }
        StreamState& state = streams[name];
        if (state.publisher != 0) {
            queueStatus(c, streamId, "NetStream.Publish.BadName", name + " is already publishing.", name);
            return;
        }
        state = StreamState{};
        state.publisher = c.id;
        state.publisherStreamId = streamId;
        slot->second.role = StreamSlot::Role::Publisher;
        slot->second.name = name;
        c.info.published.push_back(name);
        publishInfo(c);
        queueStatus(c, streamId, code.empty() ? "NetStream.Publish.Start" : code,
                    description.empty() ? name + " is now published." : description, name);
        forEachPlayer(name, [&](Connection& player, uint32_t playerStream, StreamSlot& playerSlot) {
            playerSlot.waitingForKeyFrame = true;
            queueStatus(player, playerStream, "NetStream.Play.PublishNotify", name + " is now published.", name);
        });
    }

    void handlePlay(Connection& c, uint32_t streamId, const std::string& name)
    {
        auto slot = c.streams.find(streamId);
        if (slot == c.streams.end() || name.empty() || slot->second.role != StreamSlot::Role::None) {
            queueStatus(c, streamId, "NetStream.Play.Failed", "Invalid stream.", name);
            return;
        }
        std::string code, description;
        {
            Lock lock(configMutex);
            code = config.playCode;
            description = config.playDescription;
        }
        if (!code.empty() && !isStartCode(code)) {
            queueStatus(c, streamId, code, description.empty() ? code : description, name);
            return;
        }
        slot->second.role = StreamSlot::Role::Player;
        slot->second.name = name;
        slot->second.waitingForKeyFrame = true;
        c.info.playing.push_back(name);
        publishInfo(c);
        queueStatus(c, streamId, code.empty() ? "NetStream.Play.Start" : code,
                    description.empty() ? "Started playing " + name + "." : description, name);
        auto it = streams.find(name);
        if (it == streams.end()) {
            return;
        }
        const StreamState& state = it->second;
        if (state.metadata) {
            sendMedia(c, streamId, slot->second, kTypeDataAmf0, state.metadata->first, state.metadata->second);
        }
        if (state.audioConfig) {
            sendMedia(c, streamId, slot->second, kTypeAudio, state.audioConfig->first, state.audioConfig->second);
        }
        if (state.videoConfig) {
            sendMedia(c, streamId, slot->second, kTypeVideo, state.videoConfig->first, state.videoConfig->second);
        }
        bool burst;
        {
            Lock lock(configMutex);
            burst = config.knobsFor(c.id, 0).joinBurst;
        }
        if (burst) {
            for (const auto& m : state.group) {
                sendMedia(c, streamId, slot->second, m.type, m.timecode, m.body);
            }
        }
    }

    void endStream(Connection& c, uint32_t streamId, bool remove)
    {
        auto slot = c.streams.find(streamId);
        if (slot == c.streams.end()) {
            return;
        }
        const std::string name = slot->second.name;
        if (slot->second.role == StreamSlot::Role::Publisher) {
            unpublish(name);
            queueStatus(c, streamId, "NetStream.Unpublish.Success", name + " is now unpublished.", name);
            std::erase(c.info.published, name);
        } else if (slot->second.role == StreamSlot::Role::Player) {
            std::erase(c.info.playing, name);
        }
        if (remove) {
            c.streams.erase(slot);
        } else {
            slot->second = StreamSlot{};
        }
        publishInfo(c);
    }

    void answerCall(Connection& c, const std::string& name, double id)
    {
        std::optional<FunctionReply> reply;
        {
            Lock lock(configMutex);
            auto it = config.functionReplies.find(name);
            if (it != config.functionReplies.end()) {
                reply = it->second;
            }
        }
        if (!reply) {
            queueCommand(c, 0, wire::callFailed(id, "Method not found (" + name + ")."));
            return;
        }
        std::vector<AmfValue> values{AmfValue::makeString(reply->isError ? "_error" : "_result"),
                                     AmfValue::makeNumber(id), AmfValue::makeNull(), AmfValue::makeNumber(0)};
        if (reply->result) {
            values.push_back(*reply->result);
        }
        queueCommand(c, 0, encodeValues(values));
    }

    // ---- the loop ----

    void accept()
    {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // EAGAIN, or a connection that went away before accept
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->id = nextConnectionId++;
            c->fd = fd;
            c->info.id = c->id;
            zorvSessionInit(&c->flow);
            zorvChannelStatesInit(&c->sendChannels);
            zorvChannelStatesInit(&c->receiveChannels);
            log("connection %llu accepted", static_cast<unsigned long long>(c->id));
            {
                Lock lock(recordMutex);
                ++accepted;
            }
            publishInfo(*c);
            connections.emplace(c->id, std::move(c));
        }
    }

    void readFrom(Connection& c)
    {
        uint8_t chunk[kReadChunk];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            log("connection %llu: peer %s", static_cast<unsigned long long>(c.id), n == 0 ? "closed" : "failed");
            closeNow(c, CloseMode::Graceful);
            return;
        }
        if (c.inputStart > 0 && c.inputStart >= c.input.size() / 2) {
            c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(c.inputStart));
            c.inputStart = 0;
        }
        c.input.insert(c.input.end(), chunk, chunk + n);
        handleMessages(c);
        if (!c.closed && c.input.size() - c.inputStart > kMaxPendingInput) {
            log("connection %llu: oversized message; closing", static_cast<unsigned long long>(c.id));
            closeNow(c, closeMode());
        }
    }

    // The send rate of a connection changed: start its bucket full.
    static void applyRate(Connection& c, uint64_t rate, Clock::time_point now)
    {
        if (rate == c.rate) {
            return;
        }
        c.rate = rate;
        c.tokens = static_cast<double>(rate) / 10;
        c.refilled = now;
        c.rateReadyAt = {};
    }

    void writeTo(Connection& c, Clock::time_point now)
    {
        while (!c.closed && !c.output.empty() && c.output.front().due <= now) {
            Outgoing& front = c.output.front();
            size_t length = front.bytes.size() - c.outputOffset;
            if (c.rate > 0) {
                const double burst = std::max(static_cast<double>(c.rate) / 10, 1.0);
                c.tokens = std::min(burst, c.tokens + std::chrono::duration<double>(now - c.refilled).count() *
                                                          static_cast<double>(c.rate));
                c.refilled = now;
                // Wait for enough tokens for the rest of this message, or a full
                // bucket, so that the bytes do not leave one at a time.
                const double wanted = std::min(burst, static_cast<double>(length));
                if (c.tokens < wanted) {
                    c.rateReadyAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              (wanted - c.tokens) / static_cast<double>(c.rate)));
                    return;
                }
                length = std::min(length, static_cast<size_t>(c.tokens));
            }
            const ssize_t n = ::send(c.fd, front.bytes.data() + c.outputOffset, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return;
                }
                log("connection %llu: send failed", static_cast<unsigned long long>(c.id));
                closeNow(c, CloseMode::Graceful);
                return;
            }
            if (c.rate > 0) {
                c.tokens -= static_cast<double>(n);
            }
            countSent(c.id, [n](SentCounts& counts) { counts.bytesSent += static_cast<uint64_t>(n); });
            c.outputOffset += static_cast<size_t>(n);
            if (c.outputOffset == front.bytes.size()) {
                c.output.pop_front();
                c.outputOffset = 0;
            }
        }
    }

    static size_t bytesWaiting(const Connection& c)
    {
        size_t total = 0;
        for (const auto& o : c.output) {
            total += o.bytes.size();
        }
        return total - c.outputOffset;
    }

    // One line per stream with a publisher or players: what came in from the
    // publisher and went out to each player since the last line.
    void summarize(double seconds)
    {
        std::map<std::string, std::string> lines;
        for (auto& [name, state] : streams) {
            if (state.publisher == 0) {
                continue;
            }
            char text[160];
            std::snprintf(text, sizeof text, "in from %llu: %.1f video/s %.1f audio/s %.0f kbit/s",
                          static_cast<unsigned long long>(state.publisher),
                          static_cast<double>(state.videoIn) / seconds, static_cast<double>(state.audioIn) / seconds,
                          static_cast<double>(state.bytesIn) * 8 / 1000 / seconds);
            lines[name] = text;
            state.audioIn = state.videoIn = state.bytesIn = 0;
        }
        for (auto& [id, c] : connections) {
            SentCounts now;
            {
                Lock lock(sentMutex);
                now = sent[id];
            }
            for (const auto& [streamId, slot] : c->streams) {
                if (slot.role != StreamSlot::Role::Player) {
                    continue;
                }
                char text[200];
                std::snprintf(
                    text, sizeof text, "; out to %llu: %.1f video/s %.1f audio/s %.0f kbit/s, %zu bytes waiting",
                    static_cast<unsigned long long>(id), static_cast<double>(now.video - c->summarized.video) / seconds,
                    static_cast<double>(now.audio - c->summarized.audio) / seconds,
                    static_cast<double>(now.bytesSent - c->summarized.bytesSent) * 8 / 1000 / seconds,
                    bytesWaiting(*c));
                std::string& line = lines[slot.name];
                if (line.empty()) {
                    line = "no publisher";
                }
                line += text;
            }
            c->summarized = now;
        }
        for (const auto& [name, line] : lines) {
            log("stream %s: %s", name.c_str(), line.c_str());
        }
    }

    void runActions()
    {
        uint64_t count;
        while (::read(wakeFd, &count, sizeof count) > 0) {
        }
        std::vector<std::function<void()>> pending;
        {
            Lock lock(actionMutex);
            pending.swap(actions);
        }
        for (auto& action : pending) {
            action();
        }
    }

    void loop()
    {
        std::vector<pollfd> fds;
        std::vector<Connection*> polled;
        auto lastSummary = Clock::now();
        while (!stopping.load()) {
            Config cfg = snapshotConfig();
            const auto now = Clock::now();
            fds.clear();
            polled.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            int timeoutMs = -1;
            auto wakeAt = [&](Clock::time_point at) {
                const auto wait = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
                if (timeoutMs < 0 || wait < timeoutMs) {
                    timeoutMs = static_cast<int>(wait);
                }
            };
            const bool summaries = cfg.verbose && options.summaryInterval.count() > 0;
            if (summaries) {
                wakeAt(lastSummary + options.summaryInterval);
            }
            for (auto& [id, c] : connections) {
                const auto knobs = cfg.knobsFor(id, options.sendBytesPerSecond);
                applyRate(*c, knobs.rate, now);
                short events = 0;
                if (knobs.reading && !c->closeWhenFlushed) {
                    events |= POLLIN;
                }
                if (!knobs.stalled && !c->output.empty()) {
                    const auto due = std::max(c->output.front().due, c->rateReadyAt);
                    if (due <= now) {
                        events |= POLLOUT;
                    } else {
                        wakeAt(due);
                    }
                }
                // A descriptor with nothing to wait for is left out (fd -1), so
                // that a hang-up does not spin the loop while reading is off.
                fds.push_back({events != 0 ? c->fd : -1, events, 0});
                polled.push_back(c.get());
            }
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
                break;
            }
            if (fds[0].revents & POLLIN) {
                runActions();
            }
            if (fds[1].revents & POLLIN) {
                accept();
            }
            cfg = snapshotConfig();
            for (size_t i = 0; i < polled.size(); ++i) {
                Connection& c = *polled[i];
                const short revents = fds[i + 2].revents;
                const bool reading = cfg.knobsFor(c.id, options.sendBytesPerSecond).reading;
                if (!c.closed && reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
                    readFrom(c);
                }
            }
            const auto later = Clock::now();
            for (auto& [id, c] : connections) {
                const auto knobs = cfg.knobsFor(id, options.sendBytesPerSecond);
                // A rate set before the actions just run (a push that follows it)
                // holds for what they queued: take it from this later snapshot.
                applyRate(*c, knobs.rate, later);
                if (!knobs.stalled && c->rateReadyAt <= later) {
                    writeTo(*c, later);
                }
                if (!c->closed && c->closeWhenFlushed && c->output.empty()) {
                    closeNow(*c, cfg.closeMode);
                }
            }
            std::erase_if(connections, [](const auto& entry) { return entry.second->closed; });
            if (summaries && later - lastSummary >= options.summaryInterval) {
                summarize(std::chrono::duration<double>(later - lastSummary).count());
                lastSummary = later;
            }
        }
    }
};

// ---- TestServer ----

TestServer::TestServer() : TestServer(Options{})
{
}

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options)))
{
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start()
{
    Impl& s = *impl_;
    if (s.running) {
        return true;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, s.options.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(s.options.port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, s.options.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(s.options.port);
        length = sizeof *v6;
    } else {
        std::fprintf(stderr, "zorv-testserver: '%s' is not an IPv4 or IPv6 address\n", s.options.host.c_str());
        return false;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zorv-testserver: socket: %s\n", std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s.options.receiveBufferBytes > 0) {
        /* Before listen(): accepted connections take it, and the window they offer with it. */
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.options.receiveBufferBytes, sizeof s.options.receiveBufferBytes);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "zorv-testserver: bind %s:%u: %s\n", s.options.host.c_str(), s.options.port,
                     std::strerror(errno));
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    s.boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wakeFd < 0) {
        std::fprintf(stderr, "zorv-testserver: eventfd: %s\n", std::strerror(errno));
        ::close(fd);
        return false;
    }
    s.listenFd = fd;
    s.stopping = false;
    s.running = true;
    s.thread = std::thread([&s] { s.loop(); });
    s.log("listening on %s port %u", s.options.host.c_str(), s.boundPort);
    return true;
}

void TestServer::stop()
{
    Impl& s = *impl_;
    if (!s.running) {
        return;
    }
    s.stopping = true;
    s.wake();
    s.thread.join();
    for (auto& [id, c] : s.connections) {
        s.closeNow(*c, CloseMode::Graceful);
    }
    s.connections.clear();
    s.streams.clear();
    ::close(s.listenFd);
    ::close(s.wakeFd);
    s.listenFd = -1;
    s.wakeFd = -1;
    s.running = false;
}

std::string TestServer::host() const
{
    return impl_->options.host;
}

uint16_t TestServer::port() const
{
    return impl_->boundPort;
}

std::string TestServer::url(std::string_view app) const
{
    const std::string& h = impl_->options.host;
    std::string text = "zorv://";
    text += h.find(':') != std::string::npos ? "[" + h + "]" : h;
    text += ":" + std::to_string(impl_->boundPort) + "/";
    text += app;
    return text;
}

void TestServer::setConnectRule(ConnectRule rule)
{
    Lock lock(impl_->configMutex);
    impl_->config.connectRule = std::move(rule);
}

void TestServer::setCredentials(std::string user, std::string password)
{
    Lock lock(impl_->configMutex);
    impl_->config.user = std::move(user);
    impl_->config.password = std::move(password);
}

void TestServer::setAuthValues(std::string salt, std::string challenge, std::string opaque)
{
    Lock lock(impl_->configMutex);
    impl_->config.fixedSalt = std::move(salt);
    impl_->config.fixedChallenge = std::move(challenge);
    impl_->config.fixedOpaque = std::move(opaque);
}

void TestServer::setPublishStatus(std::string code, std::string description)
{
    Lock lock(impl_->configMutex);
    impl_->config.publishCode = std::move(code);
    impl_->config.publishDescription = std::move(description);
}

void TestServer::setPlayStatus(std::string code, std::string description)
{
    Lock lock(impl_->configMutex);
    impl_->config.playCode = std::move(code);
    impl_->config.playDescription = std::move(description);
}

void TestServer::setCreateStreamFails(bool fails)
{
    Lock lock(impl_->configMutex);
    impl_->config.createStreamFails = fails;
}

void TestServer::setFunctionReply(const std::string& name, std::optional<FunctionReply> reply)
{
    Lock lock(impl_->configMutex);
    if (reply) {
        impl_->config.functionReplies[name] = std::move(*reply);
    } else {
        impl_->config.functionReplies.erase(name);
    }
}

void TestServer::setAnswerDelay(std::chrono::milliseconds delay)
{
    Lock lock(impl_->configMutex);
    impl_->config.answerDelay = delay;
}

void TestServer::setStalled(bool stalled)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.stalled = stalled;
    }
    impl_->wake();
}

void TestServer::setReading(bool reading)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.reading = reading;
    }
    impl_->wake();
}

void TestServer::setCloseMode(CloseMode mode)
{
    Lock lock(impl_->configMutex);
    impl_->config.closeMode = mode;
}

void TestServer::closeAfter(std::function<bool(const RecordedMessage&)> match)
{
    Lock lock(impl_->configMutex);
    impl_->config.closeAfter = std::move(match);
}

void TestServer::closeConnections(uint64_t connection)
{
    closeConnections(connection, impl_->closeMode());
}

void TestServer::closeConnections(uint64_t connection, CloseMode mode)
{
    Impl* s = impl_.get();
    s->post([s, connection, mode] {
        for (auto& [id, c] : s->connections) {
            if (connection == 0 || id == connection) {
                s->closeNow(*c, mode);
            }
        }
    });
}

void TestServer::setStalled(uint64_t connection, bool stalled)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.connectionKnobs[connection].stalled = stalled;
    }
    impl_->wake();
}

void TestServer::setReading(uint64_t connection, bool reading)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.connectionKnobs[connection].reading = reading;
    }
    impl_->wake();
}

void TestServer::setSendRate(uint64_t connection, uint64_t bytesPerSecond)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.connectionKnobs[connection].rate = bytesPerSecond;
    }
    impl_->wake();
}

void TestServer::setJoinBurst(bool burst)
{
    Lock lock(impl_->configMutex);
    impl_->config.joinBurst = burst;
}

void TestServer::setJoinBurst(uint64_t connection, bool burst)
{
    Lock lock(impl_->configMutex);
    impl_->config.connectionKnobs[connection].joinBurst = burst;
}

void TestServer::setTimecodeShift(uint64_t connection, int64_t milliseconds)
{
    Lock lock(impl_->configMutex);
    impl_->config.connectionKnobs[connection].timecodeShift = milliseconds;
}

void TestServer::pushAudio(const std::string& stream, uint64_t timecode, std::vector<uint8_t> body)
{
    Impl* s = impl_.get();
    s->post([s, stream, timecode, body = std::move(body)]() mutable {
        s->distribute(stream, kTypeAudio, timecode, std::move(body));
    });
}

void TestServer::pushVideo(const std::string& stream, uint64_t timecode, std::vector<uint8_t> body)
{
    Impl* s = impl_.get();
    s->post([s, stream, timecode, body = std::move(body)]() mutable {
        s->distribute(stream, kTypeVideo, timecode, std::move(body));
    });
}

void TestServer::pushData(const std::string& stream, uint64_t timecode, const std::vector<AmfValue>& values)
{
    Impl* s = impl_.get();
    s->post([s, stream, timecode, body = encodeValues(values)]() mutable {
        s->distribute(stream, kTypeDataAmf0, timecode, std::move(body));
    });
}

void TestServer::sendCommand(uint64_t connection, const std::string& name, double transactionId,
                             std::vector<AmfValue> args, uint32_t streamId)
{
    std::vector<AmfValue> values{AmfValue::makeString(name), AmfValue::makeNumber(transactionId), AmfValue::makeNull()};
    for (auto& a : args) {
        values.push_back(std::move(a));
    }
    Impl* s = impl_.get();
    s->post([s, connection, streamId, body = encodeValues(values)] {
        auto it = s->connections.find(connection);
        if (it != s->connections.end()) {
            s->queueMessage(*it->second, kChannelCommand, kTypeCommandAmf0, streamId, 0, body, false);
        }
    });
}

void TestServer::sendData(uint64_t connection, uint32_t streamId, uint64_t timecode,
                          const std::vector<AmfValue>& values)
{
    Impl* s = impl_.get();
    s->post([s, connection, streamId, timecode, body = encodeValues(values)] {
        auto it = s->connections.find(connection);
        if (it != s->connections.end() && streamId >= 1 && streamId <= kMaxStreamsPerConnection) {
            s->queueMessage(*it->second, dataChannel(streamId), kTypeDataAmf0, streamId, timecode, body, false);
        }
    });
}

void TestServer::sendPing(uint64_t connection, uint32_t pingId)
{
    Impl* s = impl_.get();
    s->post([s, connection, pingId] {
        auto it = s->connections.find(connection);
        if (it != s->connections.end()) {
            s->queueMessage(*it->second, kChannelControl, kTypeUserControl, 0, 0, wire::pingRequest(pingId), false);
        }
    });
}

std::vector<RecordedMessage> TestServer::messages() const
{
    Lock lock(impl_->recordMutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

std::vector<RecordedMessage> TestServer::messagesOf(uint64_t connection) const
{
    Lock lock(impl_->recordMutex);
    std::vector<RecordedMessage> out;
    for (const auto& m : impl_->recorded) {
        if (m.connection == connection) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<RecordedMessage> TestServer::messagesNamed(std::string_view name) const
{
    Lock lock(impl_->recordMutex);
    std::vector<RecordedMessage> out;
    for (const auto& m : impl_->recorded) {
        if (m.name() == name) {
            out.push_back(m);
        }
    }
    return out;
}

void TestServer::clearMessages()
{
    Lock lock(impl_->recordMutex);
    impl_->firstRecorded += impl_->recorded.size();
    impl_->recorded.clear();
}

std::vector<ConnectionInfo> TestServer::connections() const
{
    std::vector<ConnectionInfo> out;
    {
        Lock lock(impl_->recordMutex);
        for (const auto& [id, info] : impl_->infos) {
            out.push_back(info);
        }
    }
    for (auto& info : out) {
        info.sent = sentTo(info.id);
    }
    return out;
}

SentCounts TestServer::sentTo(uint64_t connection) const
{
    Lock lock(impl_->sentMutex);
    auto it = impl_->sent.find(connection);
    return it != impl_->sent.end() ? it->second : SentCounts{};
}

uint64_t TestServer::connectionCount() const
{
    Lock lock(impl_->recordMutex);
    return impl_->accepted;
}

bool TestServer::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    Impl& s = *impl_;
    for (;;) {
        uint64_t seen;
        {
            Lock lock(s.recordMutex);
            seen = s.events;
        }
        if (predicate()) {
            return true;
        }
        bool timedOut = false;
        {
            Lock lock(s.recordMutex);
            while (s.events == seen && !timedOut) {
                timedOut = s.recordChanged.wait_until(s.recordMutex, deadline) == std::cv_status::timeout;
            }
            timedOut = timedOut && s.events == seen;
        }
        if (timedOut) {
            return predicate();
        }
    }
}

std::optional<RecordedMessage> TestServer::waitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                          std::chrono::milliseconds timeout) const
{
    std::optional<RecordedMessage> found;
    uint64_t checked = 0;  // messages already tried, counted from the first ever recorded
    waitUntil(
        [&] {
            std::vector<RecordedMessage> fresh;
            {
                Lock lock(impl_->recordMutex);
                checked = std::max(checked, impl_->firstRecorded);  // the older ones are gone
                fresh.assign(impl_->recorded.begin() + static_cast<std::ptrdiff_t>(checked - impl_->firstRecorded),
                             impl_->recorded.end());
                checked = impl_->firstRecorded + impl_->recorded.size();
            }
            for (auto& m : fresh) {
                if (match(m)) {
                    found = std::move(m);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace zorva::testserver
