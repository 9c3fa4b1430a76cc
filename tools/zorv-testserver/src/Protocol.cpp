// The test server's side of the protocol, on the server's thread: the handshake,
// the messages and their commands (connect with its login, createStream, publish,
// play, calls), and the streams' media from publishers and tests to players.
// The sockets and the poll loop are in TestServer.cpp.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_control.h>
#include <zorv/zorv_header.h>

#include "Internal.h"
#include "Server.h"

namespace zorva::testserver {

void TestServer::Impl::unpublish(const std::string& name)
{
    auto it = streams.find(name);
    if (it == streams.end() || it->second.publisher == 0) {
        return;
    }
    // Resets the whole entry to a default StreamState, which drops the cached metadata, configs
    // and group along with the publisher. The entry stays in the map, so players of the name keep
    // their slots and can receive a later publish.
    it->second = StreamState{};
    forEachPlayer(name, [&](Connection& c, uint32_t streamId, StreamSlot&) {
        queueStatus(c, streamId, "NetStream.Play.UnpublishNotify", name + " is now unpublished.", name);
    });
}

void TestServer::Impl::sendMedia(Connection& c, uint32_t streamId, StreamSlot& slot, uint32_t type, uint64_t timecode,
                                 const std::vector<uint8_t>& body, int64_t timecodeShift)
{
    // The shift is applied before any gating, so held-back frames and sent frames use the same
    // adjusted timecode.
    timecode = shiftedTimecode(timecode, timecodeShift);
    if (type == kTypeVideo) {
        // Config frames pass the gate and leave it closed. The first key frame opens it for this
        // slot. Inter frames that come before it are counted and dropped. Audio and data are never
        // gated.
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

void TestServer::Impl::distribute(const std::string& name, uint32_t type, uint64_t timecode, std::vector<uint8_t> body)
{
    // operator[] creates the entry if the name has none, so media for an unknown name starts a
    // default state.
    StreamState& state = streams[name];
    if (type == kTypeAudio && isAudioConfig(body)) {
        state.audioConfig = std::make_pair(timecode, body);
    } else if (type == kTypeVideo && isVideoConfig(body)) {
        state.videoConfig = std::make_pair(timecode, body);
    } else if (type == kTypeAudio || type == kTypeVideo) {
        // The group starts at each key frame. Later audio and video frames join it only while it
        // is non-empty. If a frame would push groupBytes past kMaxGroupBytes, the whole group is
        // dropped, and it stays empty until the next key frame, because non-key frames are not
        // added to an empty group.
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
        // When stripping succeeds, the stripped body replaces the original both for the cached
        // metadata and for what players receive below.
        if (auto stripped = stripSetDataFrame(body)) {
            body = std::move(*stripped);
        }
        auto values = decodeAmf0(body.data(), body.size());
        if (values && !values->empty() && values->front().kind == AmfValue::Kind::String &&
            values->front().string == "onMetaData") {
            state.metadata = std::make_pair(timecode, body);
        }
    }
    // The shifts are read once before the loop, and a player without an entry gets a shift of 0.
    const std::map<uint64_t, int64_t> shifts = timecodeShifts();
    forEachPlayer(name, [&](Connection& c, uint32_t streamId, StreamSlot& slot) {
        const auto shift = shifts.find(c.id);
        sendMedia(c, streamId, slot, type, timecode, body, shift != shifts.end() ? shift->second : 0);
    });
}

// ---- handshake ----

void TestServer::Impl::handleHandshake(Connection& c)
{
    // Input is consumed by moving inputStart forward rather than erasing bytes, so `at` points
    // into c.input.
    const size_t available = c.input.size() - c.inputStart;
    const uint8_t* at = c.input.data() + c.inputStart;
    // Nothing happens until the whole 1537-byte block is buffered. A partial block waits for a
    // later call.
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
        // The answer is built from `at` before inputStart moves past the block. It goes out before
        // block 1 arrives, so the function returns here, and handleMessages calls it again for the
        // next phase.
        queueRaw(c, wire::handshakeAnswer(at, random), true);
        c.inputStart += wire::kClientBlock0Size;
        c.phase = Connection::Phase::Block1;
        return;
    }
    // The second client block is skipped without any check of its contents.
    if (c.phase == Connection::Phase::Block1 && available >= wire::kClientBlock1Size) {
        c.inputStart += wire::kClientBlock1Size;
        c.phase = Connection::Phase::Messages;
        c.info.handshakeDone = true;
        publishInfo(c);
    }
}

// ---- messages ----

void TestServer::Impl::handleMessages(Connection& c)
{
    while (!c.closed && !c.closeWhenFlushed) {
        if (c.phase != Connection::Phase::Messages) {
            const auto before = c.phase;
            handleHandshake(c);
            // If the handshake made no progress, more bytes are needed. If it did advance, the
            // loop runs again to handle the next phase or the messages that follow.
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
        // The header size is read before the buffer is destroyed. It counts the bytes the parser
        // consumed from the current position.
        const bool gotHeader = zorvSessionParseHeader(&header, buffer) == 0;
        const uint32_t headerSize = byteBufferGetPos(buffer);
        byteBufferDestroy(buffer);
        // Until the whole body is buffered, nothing is consumed and channel state is not updated
        // here, so the same header is parsed again when more input arrives.
        if (!gotHeader || available - headerSize < header.length) {
            return;  // wait for more bytes
        }
        // Ids out of range are refused before they are used to index receiveChannels.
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
        // The timecode comes from the channel's state after the header update, not straight from
        // the header fields.
        message.timecode = channel->timestamp;
        message.streamId = header.streamId;
        message.isProtocol = header.isProtocol != 0;
        message.body.assign(payload, payload + header.length);
        // The message is consumed before it is handled, so the loop moves forward whatever the
        // handlers do to the connection.
        c.inputStart += headerSize + header.length;

        if (message.isProtocol) {
            ByteBuffer* body = byteBufferWrap(message.body.data(), static_cast<uint32_t>(message.body.size()));
            zorvSessionHandleProtocolMessage(&c.flow, &header, body);
            byteBufferDestroy(body);
        } else {
            zorvSessionHandleMessage(&c.flow, &header);
            // Bodies of both command types and both data types go through decodeAmf0. If decoding
            // fails, values stays empty.
            if (message.type == kTypeCommandAmf0 || message.type == kTypeCommandAmf3 || message.type == kTypeDataAmf0 ||
                message.type == kTypeDataAmf3) {
                if (auto values = decodeAmf0(message.body.data(), message.body.size())) {
                    message.values = std::move(*values);
                }
            }
        }
        // Every complete message is recorded before it is acted on. Protocol messages go only to
        // the session and the record.
        record(message);
        if (!message.isProtocol) {
            dispatch(c, message);
        }
        // The callback is copied under the lock and called outside it, so it runs without holding
        // configMutex.
        std::function<bool(const RecordedMessage&)> closeAfter;
        {
            Lock lock(configMutex);
            closeAfter = config.closeAfter;
        }
        // Setting closeWhenFlushed stops the loop at its next check, and any bytes still buffered
        // are left unread.
        if (!c.closed && closeAfter && closeAfter(message)) {
            c.closeWhenFlushed = true;
        }
    }
}

void TestServer::Impl::dispatch(Connection& c, const RecordedMessage& m)
{
    switch (m.type) {
        case kTypeUserControl:
            // The body must start with event type 6 as two big-endian bytes and carry a 4-byte id.
            // The reply echoes those id bytes from body[2].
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
            // Only media sent on this connection's own publishing slot is relayed. Anything else
            // is dropped here, though it is already recorded.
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
                // Each flag adds 0 or 1, so only audio and video messages are counted by type,
                // while bytesIn counts every relayed body.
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

void TestServer::Impl::handleCommand(Connection& c, const RecordedMessage& m)
{
    const std::string name = m.name();
    // A command with no transaction id is treated as id 0, which later means it gets no answer
    // from answerCall.
    const double id = m.transactionId().value_or(0);
    if (name.empty()) {
        return;
    }
    log("connection %llu: %s (id %g, stream %u)", static_cast<unsigned long long>(c.id), name.c_str(), id, m.streamId);
    if (name == "connect") {
        handleConnect(c, m, id);
        return;
    }
    // Any command other than connect that arrives before a successful connect closes the
    // connection at once.
    if (!c.connected) {
        log("connection %llu: %s before connect; closing", static_cast<unsigned long long>(c.id), name.c_str());
        closeNow(c, closeMode());
        return;
    }
    // The stream name is the fourth value (after name, id and the command object) and is used only
    // when it is a string.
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
        // The stream id comes from the argument, not from the header. The cast drops any fraction,
        // so 2.7 ends stream 2.
        if (m.values.size() > 3 && m.values[3].kind == AmfValue::Kind::Number && m.values[3].number >= 1 &&
            m.values[3].number <= kMaxStreamsPerConnection) {
            endStream(c, static_cast<uint32_t>(m.values[3].number), true);
        }
    } else if (name == "FCUnpublish") {
        // Only the first publishing slot with this name is ended.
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
        // Unrecognised calls get an answer only when they carry a non-zero transaction id.
        answerCall(c, name, id);
    }
}

void TestServer::Impl::handleConnect(Connection& c, const RecordedMessage& m, double id)
{
    // A repeated connect on a connected connection is ignored without a reply.
    if (c.connected) {
        return;
    }
    // The command object is the third value. Its strings are stored even if the login or the
    // connect rule then refuses the connection.
    const AmfValue* object = m.values.size() > 2 ? &m.values[2] : nullptr;
    if (object != nullptr) {
        c.info.app = object->getString("app");
        c.info.tcUrl = object->getString("tcUrl");
        c.info.flashVer = object->getString("flashVer");
        publishInfo(c);
    }
    Config cfg = snapshotConfig();
    // A login is required only when a user is configured. A refused login returns before the
    // rule's countdown, so failed attempts do not use it up.
    if (!cfg.user.empty() && !checkLogin(c, cfg, id)) {
        return;
    }
    ConnectRule rule = cfg.connectRule;
    {
        Lock lock(configMutex);
        // The rule used is the snapshot taken above, so the connect that uses up the count still
        // gets it. With times = 2, the first connect leaves 1, the second reaches 0 and restores
        // the default rule, and the third gets the default. A times of 0 never counts down.
        if (config.connectRule.times > 0 && --config.connectRule.times == 0) {
            config.connectRule = ConnectRule{};
        }
    }
    using A = ConnectRule::Answer;
    switch (rule.answer) {
        case A::Accept: {
            // The window size is written big-endian, most significant byte first.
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
            queueCommand(c, 0,
                         wire::connectError(id, "NetConnection.Connect.Rejected",
                                            rule.description.empty() ? "Connection rejected." : rule.description, {}));
            // The error reply is flushed before the connection closes. NoAnswer instead leaves the
            // connection open but not connected.
            c.closeWhenFlushed = true;
            break;
        case A::AccessManagerReject:
            queueCommand(c, 0,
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
            queueCommand(c, 0,
                         wire::connectError(id, "NetConnection.Connect.Failed",
                                            rule.description.empty() ? "Connection failed." : rule.description, {}));
            c.closeWhenFlushed = true;
            break;
        case A::NoAnswer:
            break;
    }
}

bool TestServer::Impl::checkLogin(Connection& c, const Config& cfg, double id)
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
    // Without authmod=adobe and a user, the client is first told that adobe login is needed.
    if (authmod == nullptr || *authmod != "adobe" || user == nullptr) {
        log("connection %llu: login required", static_cast<unsigned long long>(c.id));
        reject("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
        return false;
    }
    if (response == nullptr) {
        // A fixed salt, challenge or opaque replaces the configured or random value, so the texts
        // can be predicted.
        const std::string salt = cfg.fixedSalt.empty() ? cfg.salt : cfg.fixedSalt;
        const std::string challenge = cfg.fixedChallenge.empty() ? auth::randomToken(6) : cfg.fixedChallenge;
        const std::string token = cfg.fixedOpaque.empty() ? auth::randomToken(9) : cfg.fixedOpaque;
        // A reused opaque replaces its older entry. The list keeps at most kMaxOpenChallenges
        // entries, and the oldest is dropped first.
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
    // The challenge is found through the opaque value and erased on lookup, so each challenge
    // answers at most one attempt.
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
    // A missing or unknown opaque, or no client challenge, fails the login without computing a
    // hash.
    bool good = challenge.has_value() && clientChallenge != nullptr;
    if (good) {
        // The expected response is built from the configured user, and the user the client
        // supplied is compared separately.
        const std::string expected = auth::expectedResponse(cfg.user, cfg.password, salt, *challenge, *clientChallenge);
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

void TestServer::Impl::handleCreateStream(Connection& c, double id)
{
    bool fails;
    {
        Lock lock(configMutex);
        fails = config.createStreamFails;
    }
    // Stream ids count up from nextStreamId and are never reused. Once past
    // kMaxStreamsPerConnection, every further createStream fails.
    if (fails || c.nextStreamId > kMaxStreamsPerConnection) {
        queueCommand(c, 0, wire::callFailed(id, "Stream could not be created."));
        return;
    }
    const uint32_t streamId = c.nextStreamId++;
    c.streams[streamId] = StreamSlot{};
    queueCommand(c, 0, wire::createStreamResult(id, streamId));
}

void TestServer::Impl::handlePublish(Connection& c, uint32_t streamId, const std::string& name)
{
    auto slot = c.streams.find(streamId);
    // Publishing needs a created slot, a non-empty name and a slot that neither publishes nor
    // plays yet.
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
    // A configured code that isStartCode rejects is sent instead of publishing. A start code only
    // replaces the default reply.
    if (!code.empty() && !isStartCode(code)) {
        queueStatus(c, streamId, code, description.empty() ? code : description, name);
        return;
    }
    StreamState& state = streams[name];
    // Each name has one publisher at a time. A second publish gets BadName and leaves the first
    // one untouched.
    if (state.publisher != 0) {
        queueStatus(c, streamId, "NetStream.Publish.BadName", name + " is already publishing.", name);
        return;
    }
    // A new publish starts from a fresh state, so cached data from earlier publishes is not sent
    // to players.
    state = StreamState{};
    state.publisher = c.id;
    state.publisherStreamId = streamId;
    slot->second.role = StreamSlot::Role::Publisher;
    slot->second.name = name;
    c.info.published.push_back(name);
    publishInfo(c);
    queueStatus(c, streamId, code.empty() ? "NetStream.Publish.Start" : code,
                description.empty() ? name + " is now published." : description, name);
    // Players already waiting on this name close their key-frame gate again and are told about the
    // publish.
    forEachPlayer(name, [&](Connection& player, uint32_t playerStream, StreamSlot& playerSlot) {
        playerSlot.waitingForKeyFrame = true;
        queueStatus(player, playerStream, "NetStream.Play.PublishNotify", name + " is now published.", name);
    });
}

void TestServer::Impl::handlePlay(Connection& c, uint32_t streamId, const std::string& name)
{
    auto slot = c.streams.find(streamId);
    // Play has the same slot and name checks as publish, but answers with Play.Failed.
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
    // The slot becomes a player even when nothing is published under the name, so a later
    // publisher reaches it through forEachPlayer.
    slot->second.role = StreamSlot::Role::Player;
    slot->second.name = name;
    slot->second.waitingForKeyFrame = true;
    c.info.playing.push_back(name);
    publishInfo(c);
    queueStatus(c, streamId, code.empty() ? "NetStream.Play.Start" : code,
                description.empty() ? "Started playing " + name + "." : description, name);
    // Without an entry under this name, there is no cached data to send.
    auto it = streams.find(name);
    if (it == streams.end()) {
        return;
    }
    const StreamState& state = it->second;
    Config::Effective knobs;
    {
        Lock lock(configMutex);
        knobs = config.knobsFor(c.id, 0);
    }
    const int64_t shift = knobs.timecodeShift;
    // Cached data is sent in this order: metadata, audio config, video config, then the group.
    // Because the group begins with a key frame, that frame opens the player's gate.
    if (state.metadata) {
        sendMedia(c, streamId, slot->second, kTypeDataAmf0, state.metadata->first, state.metadata->second, shift);
    }
    if (state.audioConfig) {
        sendMedia(c, streamId, slot->second, kTypeAudio, state.audioConfig->first, state.audioConfig->second, shift);
    }
    if (state.videoConfig) {
        sendMedia(c, streamId, slot->second, kTypeVideo, state.videoConfig->first, state.videoConfig->second, shift);
    }
    if (knobs.joinBurst) {
        for (const auto& m : state.group) {
            sendMedia(c, streamId, slot->second, m.type, m.timecode, m.body, shift);
        }
    }
}

void TestServer::Impl::endStream(Connection& c, uint32_t streamId, bool remove)
{
    auto slot = c.streams.find(streamId);
    if (slot == c.streams.end()) {
        return;
    }
    const std::string name = slot->second.name;
    // A publisher's players are notified before the publisher gets its own Unpublish.Success.
    if (slot->second.role == StreamSlot::Role::Publisher) {
        unpublish(name);
        queueStatus(c, streamId, "NetStream.Unpublish.Success", name + " is now unpublished.", name);
        std::erase(c.info.published, name);
    } else if (slot->second.role == StreamSlot::Role::Player) {
        std::erase(c.info.playing, name);
    }
    // deleteStream removes the slot, while closeStream empties it so the same id can publish or
    // play again.
    if (remove) {
        c.streams.erase(slot);
    } else {
        slot->second = StreamSlot{};
    }
    publishInfo(c);
}

void TestServer::Impl::answerCall(Connection& c, const std::string& name, double id)
{
    std::optional<FunctionReply> reply;
    {
        Lock lock(configMutex);
        auto it = config.functionReplies.find(name);
        if (it != config.functionReplies.end()) {
            reply = it->second;
        }
    }
    // A call with no registered reply gets NetConnection.Call.Failed naming the method.
    if (!reply) {
        queueCommand(c, 0, wire::callFailed(id, "Method not found (" + name + ")."));
        return;
    }
    // The reply is "_result" or "_error", then the id, Null and the number 0, and the configured
    // value follows only when one is set.
    std::vector<AmfValue> values{AmfValue::makeString(reply->isError ? "_error" : "_result"), AmfValue::makeNumber(id),
                                 AmfValue::makeNull(), AmfValue::makeNumber(0)};
    if (reply->result) {
        values.push_back(*reply->result);
    }
    queueCommand(c, 0, encodeValues(values));
}
}  // namespace zorva::testserver
