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
#include "Server.h"

namespace zorva::testserver {

// ---- helpers ----

Config TestServer::Impl::snapshotConfig() const
{
    // The knobs are copied under configMutex so the loop can read one consistent set without
    // holding the lock across poll or any socket call.
    Lock lock(configMutex);
    return config;
}

std::map<uint64_t, int64_t> TestServer::Impl::timecodeShifts() const
{
    std::map<uint64_t, int64_t> shifts;
    Lock lock(configMutex);
    // Only a connection with knobs of its own can have a shift.
    for (const auto& entry : config.connectionKnobs) {
        // The default rate passed here is irrelevant: only the shift is read from the combined
        // knobs.
        const int64_t shift = config.knobsFor(entry.first, 0).timecodeShift;
        // Zero shifts are left out, so a caller can treat a connection missing from the map as
        // unshifted.
        if (shift != 0) {
            shifts.emplace(entry.first, shift);
        }
    }
    return shifts;
}

void TestServer::Impl::log(const char* format, ...)
{
    // The flag is read under configMutex and the lock is released before printing, so writing to
    // stderr never holds configMutex.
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

void TestServer::Impl::post(std::function<void()> action)
{
    {
        // Actions run on the server thread in the order they were posted; the lock is dropped
        // before wake() so the eventfd write is not made under actionMutex.
        Lock lock(actionMutex);
        actions.push_back(std::move(action));
    }
    wake();
}

void TestServer::Impl::wake()
{
    // Before start and after stop there is no eventfd and the write is skipped; the queued action
    // then waits for a later wake. The eventfd counter adds up each write and runActions drains
    // it, so a failed write is ignored: any count already pending makes poll return.
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

void TestServer::Impl::publishInfo(const Connection& c)
{
    // infos keeps the latest copy of every connection, closed ones too; bumping events and
    // notifying lets waitUntil re-check its predicate.
    Lock lock(recordMutex);
    infos[c.id] = c.info;
    ++events;
    recordChanged.notify_all();
}

void TestServer::Impl::record(RecordedMessage message)
{
    Lock lock(recordMutex);
    // With a limit of 0 nothing is kept, but firstRecorded still counts the message. firstRecorded
    // + recorded.size() always equals all messages ever recorded, which waitForMessage relies on.
    // Example: limit 2 and three messages: the third push makes the size 3, one is popped,
    // firstRecorded 1, size 2, total 3.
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

// ---- output ----

void TestServer::Impl::queueRaw(Connection& c, std::vector<uint8_t> bytes, bool answer)
{
    // Queued bytes include the framing and are counted now; bytesSent is counted in writeTo as the
    // socket takes them, so the difference is what still waits.
    countSent(c.id, [&](SentCounts& n) { n.bytesQueued += bytes.size(); });
    auto due = Clock::now();
    // Only answers get the configured delay; pushes and test-sent messages pass false.
    if (answer) {
        Lock lock(configMutex);
        due += config.answerDelay;
    }
    // Example: an answer queued due in 500 ms, then a push due now: the push takes the answer's
    // due time, since writeTo only ever sends the front entry and must not reorder.
    if (!c.output.empty() && c.output.back().due > due) {
        due = c.output.back().due;  // keep the order
    }
    c.output.push_back({due, std::move(bytes)});
}

void TestServer::Impl::queueMessage(Connection& c, uint32_t channel, uint32_t type, uint32_t streamId,
                                    uint64_t timecode, const std::vector<uint8_t>& payload, bool answer)
{
    // A closed connection queues nothing, and a payload of 2^24 bytes or more does not fit the
    // header's length, the same bound as kMaxPendingInput.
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
    // The timecode is set against the channel's previous header state; that state is updated only
    // after a successful write, so a frame that fails leaves the channel as it was.
    AMFObj* record = zorvChannelStatesGet(&c.sendChannels, channel);
    zorvHeaderSetTimecode(&header, record, timecode);
    // On failure the partly written buffer is dropped and nothing is counted as queued or sent.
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
    // Only the bytes up to the buffer's limit are the framed message.
    std::vector<uint8_t> framed(bytes, bytes + byteBufferGetLimit(out));
    byteBufferDestroy(out);
    countSent(c.id, [&](SentCounts& n) {
        if (type == kTypeAudio) {
            ++n.audio;
        } else if (type == kTypeVideo) {
            ++n.video;
            // The same test as isVideoKeyFrame: frame type 1 in the top nibble and not a config
            // packet. Example: 0x17 0x01 counts, 0x17 0x00 is a config and does not.
            n.videoKeyFrames += !isVideoConfig(payload) && !payload.empty() && (payload[0] >> 4) == 1;
        } else if (type == kTypeDataAmf0 || type == kTypeDataAmf3) {
            ++n.data;
        } else {
            ++n.other;
        }
    });
    // The audio, video and data counts are taken at queue time, not when the bytes leave.
    queueRaw(c, std::move(framed), answer);
}

void TestServer::Impl::queueCommand(Connection& c, uint32_t streamId, const std::vector<uint8_t>& body, bool answer)
{
    // Commands go on channel 3 as AMF0 with timecode 0; answer defaults to true, so they wait for
    // the answer delay.
    queueMessage(c, kChannelCommand, kTypeCommandAmf0, streamId, 0, body, answer);
}

void TestServer::Impl::queueStatus(Connection& c, uint32_t streamId, const std::string& code,
                                   const std::string& description, const std::string& details)
{
    // Example: "NetStream.Play.Start" ends in ".Start" and gets "status";
    // "NetStream.Publish.BadName" matches none of the three tests and gets "error".
    const std::string level =
        isStartCode(code) || code.find("Notify") != std::string::npos || code == "NetStream.Unpublish.Success"
            ? "status"
            : "error";
    queueCommand(c, streamId, wire::onStatus(level, code, description, details, static_cast<double>(c.id)));
}

// ---- closing ----

void TestServer::Impl::closeNow(Connection& c, CloseMode mode)
{
    // Both the loop and stop may reach a connection already closed; the second call does nothing.
    if (c.closed) {
        return;
    }
    if (mode == CloseMode::Reset) {
        // A zero linger time makes close() reset the connection instead of a normal shutdown,
        // dropping unsent data.
        struct linger lingerOption {};
        lingerOption.l_onoff = 1;
        lingerOption.l_linger = 0;
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    }
    ::close(c.fd);
    c.fd = -1;
    c.closed = true;
    // Queued output is dropped even for a graceful close; closeWhenFlushed is the way to send it
    // first.
    c.output.clear();
    {
        Lock lock(configMutex);
        // Ids are never reused, so the knobs of a closed connection are removed here instead of
        // lingering in every snapshot.
        config.connectionKnobs.erase(c.id);
    }
    log("connection %llu closed%s", static_cast<unsigned long long>(c.id), mode == CloseMode::Reset ? " (reset)" : "");
    // Each stream this connection published is unpublished, which ends it for its players.
    for (auto& [streamId, slot] : c.streams) {
        if (slot.role == StreamSlot::Role::Publisher) {
            unpublish(slot.name);
        }
    }
    c.streams.clear();
    c.info.open = false;
    c.info.published.clear();
    c.info.playing.clear();
    // The closed state is published so waiters see the connection as no longer open.
    publishInfo(c);
}

CloseMode TestServer::Impl::closeMode() const
{
    Lock lock(configMutex);
    return config.closeMode;
}

// ---- the loop ----

void TestServer::Impl::accept()
{
    for (;;) {
        // Accepts until the nonblocking listener has nothing more, so one POLLIN takes every
        // pending connection.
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
        // The session and both channel tables are set up before the connection can be polled or
        // read.
        zorvSessionInit(&c->flow);
        zorvChannelStatesInit(&c->sendChannels);
        zorvChannelStatesInit(&c->receiveChannels);
        log("connection %llu accepted", static_cast<unsigned long long>(c->id));
        {
            Lock lock(recordMutex);
            ++accepted;
        }
        // The info is published before the connection joins the map; it is polled from the next
        // loop pass.
        publishInfo(*c);
        connections.emplace(c->id, std::move(c));
    }
}

void TestServer::Impl::readFrom(Connection& c)
{
    // One recv per readiness; poll is level-triggered, so anything left in the socket is read on
    // the next pass.
    uint8_t chunk[kReadChunk];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    // An interrupted or empty read is not an error: wait for the next poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // 0 is the peer's orderly shutdown and a negative value any other failure; both close
    // gracefully whatever closeMode says.
    if (n <= 0) {
        log("connection %llu: peer %s", static_cast<unsigned long long>(c.id), n == 0 ? "closed" : "failed");
        closeNow(c, CloseMode::Graceful);
        return;
    }
    // The consumed prefix is erased only once it is at least half the buffer, to spread the cost
    // of moving bytes. Example: 1000 bytes with 600 consumed are compacted before appending; with
    // 300 consumed they are kept.
    if (c.inputStart > 0 && c.inputStart >= c.input.size() / 2) {
        c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(c.inputStart));
        c.inputStart = 0;
    }
    c.input.insert(c.input.end(), chunk, chunk + n);
    handleMessages(c);
    // Unlike a peer close, an oversized message closes with the configured mode.
    if (!c.closed && c.input.size() - c.inputStart > kMaxPendingInput) {
        log("connection %llu: oversized message; closing", static_cast<unsigned long long>(c.id));
        closeNow(c, closeMode());
    }
}

void TestServer::Impl::applyRate(Connection& c, uint64_t rate, Clock::time_point now)
{
    // The loop calls this every pass; returning on an unchanged rate is what keeps the bucket's
    // tokens and wait between passes.
    if (rate == c.rate) {
        return;
    }
    c.rate = rate;
    // A full bucket holds a tenth of a second: 50000 bytes a second starts with 5000 tokens.
    // Clearing rateReadyAt drops a wait computed for the old rate. A rate of 0 is unlimited, since
    // writeTo applies the bucket only when the rate is above 0.
    c.tokens = static_cast<double>(rate) / 10;
    c.refilled = now;
    c.rateReadyAt = {};
}

void TestServer::Impl::writeTo(Connection& c, Clock::time_point now)
{
    // Due times never decrease along the queue (queueRaw keeps them ordered), so stopping at the
    // first one not due yet skips nothing that is due.
    while (!c.closed && !c.output.empty() && c.output.front().due <= now) {
        Outgoing& front = c.output.front();
        size_t length = front.bytes.size() - c.outputOffset;
        if (c.rate > 0) {
            // The bucket holds at least one byte, so a rate under 10 bytes a second still sends.
            const double burst = std::max(static_cast<double>(c.rate) / 10, 1.0);
            // Refill by elapsed seconds times the rate, capped at the bucket. Example: 10000 bytes
            // a second and 20 ms elapsed add 200 tokens, never beyond 1000.
            c.tokens = std::min(burst, c.tokens + std::chrono::duration<double>(now - c.refilled).count() *
                                                      static_cast<double>(c.rate));
            c.refilled = now;
            // Wait for enough tokens for the rest of this message, or a full
            // bucket, so that the bytes do not leave one at a time.
            const double wanted = std::min(burst, static_cast<double>(length));
            // Example: rate 10000, bucket 1000, 3000 bytes left, 400 tokens: wanted is 1000, so
            // the wait is 600 / 10000 s = 60 ms; the loop neither polls for output nor writes
            // until rateReadyAt.
            if (c.tokens < wanted) {
                c.rateReadyAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                          (wanted - c.tokens) / static_cast<double>(c.rate)));
                return;
            }
            // At most the whole tokens go out; the fraction stays for the next refill.
            length = std::min(length, static_cast<size_t>(c.tokens));
        }
        // MSG_NOSIGNAL turns a send to a peer that has gone away into an EPIPE error instead of a
        // SIGPIPE to the process.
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
            // Only what the kernel took is charged, which may be less than the length offered.
            c.tokens -= static_cast<double>(n);
        }
        countSent(c.id, [n](SentCounts& counts) { counts.bytesSent += static_cast<uint64_t>(n); });
        c.outputOffset += static_cast<size_t>(n);
        // After a partial send outputOffset marks the rest of the front message, and the next call
        // resumes there.
        if (c.outputOffset == front.bytes.size()) {
            c.output.pop_front();
            c.outputOffset = 0;
        }
    }
}

size_t TestServer::Impl::bytesWaiting(const Connection& c)
{
    // The whole queue minus the part of the front message already sent.
    size_t total = 0;
    for (const auto& o : c.output) {
        total += o.bytes.size();
    }
    return total - c.outputOffset;
}

void TestServer::Impl::summarize(double seconds)
{
    std::map<std::string, std::string> lines;
    for (auto& [name, state] : streams) {
        // Only streams with a publisher start a line here; a stream with only players gets one
        // below.
        if (state.publisher == 0) {
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, "in from %llu: %.1f video/s %.1f audio/s %.0f kbit/s",
                      static_cast<unsigned long long>(state.publisher), static_cast<double>(state.videoIn) / seconds,
                      static_cast<double>(state.audioIn) / seconds,
                      static_cast<double>(state.bytesIn) * 8 / 1000 / seconds);
        lines[name] = text;
        // The publisher's counts are reset so the next line covers only its own interval.
        state.audioIn = state.videoIn = state.bytesIn = 0;
    }
    for (auto& [id, c] : connections) {
        SentCounts now;
        {
            Lock lock(sentMutex);
            // The counts are copied under sentMutex; rates are differences from the copy kept at
            // the last summary.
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
                static_cast<double>(now.bytesSent - c->summarized.bytesSent) * 8 / 1000 / seconds, bytesWaiting(*c));
            // Several players of one stream append to the same line, one after another, after the
            // publisher's part or after "no publisher".
            std::string& line = lines[slot.name];
            if (line.empty()) {
                line = "no publisher";
            }
            line += text;
        }
        // Every connection's copy is moved on, players or not, so one that starts playing later
        // reports only from then.
        c->summarized = now;
    }
    for (const auto& [name, line] : lines) {
        log("stream %s: %s", name.c_str(), line.c_str());
    }
}

void TestServer::Impl::runActions()
{
    uint64_t count;
    // Reading the eventfd returns and resets its counter; the nonblocking read fails once it is
    // empty, ending the loop.
    while (::read(wakeFd, &count, sizeof count) > 0) {
    }
    std::vector<std::function<void()>> pending;
    {
        Lock lock(actionMutex);
        // Actions are taken under the lock and run outside it, so an action may post again; what
        // it posts runs on a later pass, as its wake makes the next poll return at once.
        pending.swap(actions);
    }
    for (auto& action : pending) {
        action();
    }
}

void TestServer::Impl::loop()
{
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    auto lastSummary = Clock::now();
    // stop() sets the flag and wakes poll, so it is seen within one pass.
    while (!stopping.load()) {
        // One copy of the knobs per pass keeps configMutex out of the poll.
        Config cfg = snapshotConfig();
        const auto now = Clock::now();
        fds.clear();
        polled.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        // -1 blocks poll until an event, unless a deadline below sets a timeout.
        int timeoutMs = -1;
        auto wakeAt = [&](Clock::time_point at) {
            // Rounding up keeps poll from returning just before the deadline and spinning; a past
            // deadline gives 0. Example: 2.3 ms left waits 3 ms.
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
            // The rate is applied before output is considered, since a changed rate clears
            // rateReadyAt.
            applyRate(*c, knobs.rate, now);
            short events = 0;
            // A connection closing once flushed reads no more, so nothing after its rejection is
            // handled.
            if (knobs.reading && !c->closeWhenFlushed) {
                events |= POLLIN;
            }
            if (!knobs.stalled && !c->output.empty()) {
                // The front message waits for its due time and for the bucket, whichever is later.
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
            // polled runs parallel to fds from index 2. Connections are only erased after the
            // pass, and the map holds them through unique_ptr, so these pointers stay valid while
            // accept adds new entries.
            polled.push_back(c.get());
        }
        // Any poll error other than an interrupt ends the loop and the thread returns.
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            break;
        }
        // Actions run before reads, so a close or push posted before this pass takes effect before
        // further input is handled.
        if (fds[0].revents & POLLIN) {
            runActions();
        }
        if (fds[1].revents & POLLIN) {
            accept();
        }
        // The knobs are read again: the test may have changed them during the poll or in the
        // actions just run.
        cfg = snapshotConfig();
        for (size_t i = 0; i < polled.size(); ++i) {
            Connection& c = *polled[i];
            const short revents = fds[i + 2].revents;
            // Reading is checked against the new copy, so a connection whose reading was turned
            // off during the poll is not read even with input waiting.
            const bool reading = cfg.knobsFor(c.id, options.sendBytesPerSecond).reading;
            // A hang-up or error also goes through readFrom, where recv reports the end or failure
            // and the connection closes.
            if (!c.closed && reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
                readFrom(c);
            }
        }
        // A fresh time, since reading and handling took time and may have queued messages now due.
        const auto later = Clock::now();
        for (auto& [id, c] : connections) {
            const auto knobs = cfg.knobsFor(id, options.sendBytesPerSecond);
            // A rate set before the actions just run (a push that follows it)
            // holds for what they queued: take it from this later snapshot.
            applyRate(*c, knobs.rate, later);
            // A stalled connection keeps its output queued, and one waiting for tokens is skipped
            // until rateReadyAt.
            if (!knobs.stalled && c->rateReadyAt <= later) {
                writeTo(*c, later);
            }
            // Closes once the last queued byte has been sent, with the configured close mode.
            if (!c->closed && c->closeWhenFlushed && c->output.empty()) {
                closeNow(*c, cfg.closeMode);
            }
        }
        // Closed connections are removed only here, after every pass over them, so no pointer or
        // reference taken during the pass dangles.
        std::erase_if(connections, [](const auto& entry) { return entry.second->closed; });
        // Rates are divided by the seconds that actually passed, not by the nominal interval.
        if (summaries && later - lastSummary >= options.summaryInterval) {
            summarize(std::chrono::duration<double>(later - lastSummary).count());
            lastSummary = later;
        }
    }
}

// ---- TestServer ----

TestServer::TestServer() : TestServer(Options{})
{
}

// No socket or thread exists until start().
TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options)))
{
}

TestServer::~TestServer()
{
    // stop() joins the thread before the Impl it uses is destroyed.
    stop();
}

bool TestServer::start()
{
    Impl& s = *impl_;
    // A second start leaves the running server as it is and reports success.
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
    // The listen backlog is 64 pending connections.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "zorv-testserver: bind %s:%u: %s\n", s.options.host.c_str(), s.options.port,
                     std::strerror(errno));
        ::close(fd);
        return false;
    }
    // The actual port is read back, which matters when port 0 asked the system to choose one.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    s.boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // On failure the listener is closed and the server stays stopped.
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wakeFd < 0) {
        std::fprintf(stderr, "zorv-testserver: eventfd: %s\n", std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Everything the loop reads is set before the thread starts, and starting the thread makes
    // these writes visible to it.
    s.listenFd = fd;
    s.stopping = false;
    s.running = true;
    // The loop uses the Impl by reference; it lives in impl_ until the destructor, which stops and
    // joins first.
    s.thread = std::thread([&s] { s.loop(); });
    s.log("listening on %s port %u", s.options.host.c_str(), s.boundPort);
    return true;
}

void TestServer::stop()
{
    Impl& s = *impl_;
    // Calling stop when not running, as the destructor does after a failed or no start, does
    // nothing.
    if (!s.running) {
        return;
    }
    // The flag must be set before waking, or the loop could wake, find it clear and block in poll
    // again.
    s.stopping = true;
    s.wake();
    // After the join no other thread touches the connections, so this thread closes them directly.
    s.thread.join();
    for (auto& [id, c] : s.connections) {
        // Closing unpublishes each publisher's streams and publishes every connection's closed
        // info.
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
    // Setters like this one only change the knobs; the loop reads them on its next pass, and those
    // that do not change what poll waits for do not wake it.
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
        // An empty optional removes the reply for that name.
        impl_->config.functionReplies[name] = std::move(*reply);
    } else {
        impl_->config.functionReplies.erase(name);
    }
}

void TestServer::setAnswerDelay(std::chrono::milliseconds delay)
{
    Lock lock(impl_->configMutex);
    // The delay is added when an answer is queued, so answers already queued keep their due times.
    impl_->config.answerDelay = delay;
}

void TestServer::setStalled(bool stalled)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.stalled = stalled;
    }
    // Waking makes the loop rebuild its poll set at once, since stalling changes whether output is
    // polled.
    impl_->wake();
}

void TestServer::setReading(bool reading)
{
    {
        Lock lock(impl_->configMutex);
        impl_->config.reading = reading;
    }
    // Waking makes the loop rebuild its poll set, since reading decides whether input is polled.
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
    // The mode is read now, at the call, not when the posted action runs.
    closeConnections(connection, impl_->closeMode());
}

void TestServer::closeConnections(uint64_t connection, CloseMode mode)
{
    Impl* s = impl_.get();
    s->post([s, connection, mode] {
        for (auto& [id, c] : s->connections) {
            // 0 closes every connection; real ids start at 1, so 0 never names one.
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
        // An entry may be made for an id not yet accepted: it applies once a connection gets that
        // id and is erased when that connection closes.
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
        // The loop applies the new rate on its next pass, starting the bucket full; 0 removes the
        // limit.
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
    // No wake: the burst knob does not change what poll waits for.
    Lock lock(impl_->configMutex);
    impl_->config.connectionKnobs[connection].joinBurst = burst;
}

void TestServer::setTimecodeShift(uint64_t connection, int64_t milliseconds)
{
    Lock lock(impl_->configMutex);
    // No wake: the shift is read through timecodeShifts when media is distributed.
    impl_->config.connectionKnobs[connection].timecodeShift = milliseconds;
}

void TestServer::pushAudio(const std::string& stream, uint64_t timecode, std::vector<uint8_t> body)
{
    Impl* s = impl_.get();
    // The body is moved into the action and distributed on the server thread, just like media from
    // a publisher.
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
    // The values are encoded on the caller's thread; only the bytes cross to the server thread.
    s->post([s, stream, timecode, body = encodeValues(values)]() mutable {
        s->distribute(stream, kTypeDataAmf0, timecode, std::move(body));
    });
}

void TestServer::sendCommand(uint64_t connection, const std::string& name, double transactionId,
                             std::vector<AmfValue> args, uint32_t streamId)
{
    // The command's shape: name, transaction id, a null command object, then the arguments.
    std::vector<AmfValue> values{AmfValue::makeString(name), AmfValue::makeNumber(transactionId), AmfValue::makeNull()};
    for (auto& a : args) {
        values.push_back(std::move(a));
    }
    Impl* s = impl_.get();
    s->post([s, connection, streamId, body = encodeValues(values)] {
        auto it = s->connections.find(connection);
        if (it != s->connections.end()) {
            // Sent with no answer delay; if the connection is gone by the time the action runs,
            // nothing is sent.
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
        // Outside 1..11 nothing is sent; stream 2, for example, goes on channel 3 * 1 + 6 = 9.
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
            // Pings go on the control channel with stream 0 and timecode 0.
            s->queueMessage(*it->second, kChannelControl, kTypeUserControl, 0, 0, wire::pingRequest(pingId), false);
        }
    });
}

std::vector<RecordedMessage> TestServer::messages() const
{
    Lock lock(impl_->recordMutex);
    // The messages are copied under recordMutex, so the caller gets a stable list.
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
    // firstRecorded moves on by the cleared count, keeping the absolute counting that
    // waitForMessage uses.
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
    // The sent counts are added after recordMutex is released, so recordMutex and sentMutex are
    // never held together here.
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
            // events is read before the predicate, so an event that arrives between the check and
            // the wait ends the wait at once and is not missed.
            seen = s.events;
        }
        if (predicate()) {
            return true;
        }
        bool timedOut = false;
        {
            Lock lock(s.recordMutex);
            // The loop absorbs spurious wake-ups: only a changed event count or the deadline ends
            // it.
            while (s.events == seen && !timedOut) {
                timedOut = s.recordChanged.wait_until(s.recordMutex, deadline) == std::cv_status::timeout;
            }
            // An event that came with the timeout does not count as a timeout: the outer loop
            // checks the predicate again.
            timedOut = timedOut && s.events == seen;
        }
        if (timedOut) {
            // One last check after the deadline, since the state may have changed without an
            // event.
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
                // Messages dropped past the limit or cleared are skipped: start at the first one
                // still kept.
                checked = std::max(checked, impl_->firstRecorded);  // the older ones are gone
                // Example: firstRecorded 5 and three kept (messages 5 to 7) with checked 6: fresh
                // gets 6 and 7, and checked becomes 8.
                fresh.assign(impl_->recorded.begin() + static_cast<std::ptrdiff_t>(checked - impl_->firstRecorded),
                             impl_->recorded.end());
                checked = impl_->firstRecorded + impl_->recorded.size();
            }
            // match runs outside recordMutex, so it may call the server's own query functions.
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
