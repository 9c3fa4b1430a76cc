// Helpers for the push-publish session tests: the write queue as byte vectors, the
// framed messages of a queued buffer, hand-written AMF0 encodings, and a capture of
// the transport's log lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zorv/push_publish_session.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"

namespace sessiontest {

using Bytes = std::vector<uint8_t>;

struct SessionDeleter {
    void operator()(PushPublishSessionZORV *s) const
    {
        pushPublishSessionZORVDestroy(s);
    }
};
using SessionPtr = std::unique_ptr<PushPublishSessionZORV, SessionDeleter>;

inline SessionPtr newSession()
{
    return SessionPtr(pushPublishSessionZORVNew());
}

// Every queued node's unwritten bytes, oldest first.
inline std::vector<Bytes> queued(PushPublishSessionZORV *s)
{
    std::vector<Bytes> out;
    for (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(s); m != nullptr; m = m->next) {
        out.emplace_back(m->data + m->bytesWritten, m->data + m->length);
    }
    return out;
}

// Reports every queued byte written, emptying the queue.
inline void drain(PushPublishSessionZORV *s)
{
    while (PushPublishMessage *m = pushPublishSessionZORVGetMessagesToWrite(s)) {
        ASSERT_EQ(0u, pushPublishSessionZORVIncrementMessageBytesWritten(
                          s, m, pushPublishSessionZORVGetMessagesToWriteLen(s, m)));
    }
}

// Splits a queued buffer into its framed messages (header + payload each), decoding
// only the flags and the length field, and drops the protocol messages (Start, Info).
inline std::vector<Bytes> framedMessages(const Bytes &buffer)
{
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos < buffer.size()) {
        uint8_t flags = buffer[pos];
        size_t headerSize = zorvSessionGetHeaderSize(flags);
        size_t lengthAt = pos + 2 + ((flags & 0x01) ? 3 : 1);
        size_t lengthBytes = (flags & 0x02) ? 3 : 2;
        size_t length = 0;
        for (size_t i = 0; i < lengthBytes; i++) {
            length = (length << 8) | buffer.at(lengthAt + i);
        }
        size_t end = pos + headerSize + length;
        if (end > buffer.size()) {
            throw std::runtime_error("truncated frame");
        }
        if ((flags & 0x20) == 0) {
            out.emplace_back(buffer.begin() + static_cast<long>(pos), buffer.begin() + static_cast<long>(end));
        }
        pos = end;
    }
    return out;
}

// The single framed message of a queued buffer.
inline Bytes onlyMessage(const Bytes &buffer)
{
    auto messages = framedMessages(buffer);
    if (messages.size() != 1) {
        throw std::runtime_error("expected one framed message");
    }
    return messages[0];
}

// ---- hand-written AMF0 ----
inline void put(Bytes &b, std::initializer_list<uint8_t> bytes)
{
    b.insert(b.end(), bytes);
}
inline void putKey(Bytes &b, const std::string &key)
{
    b.push_back(static_cast<uint8_t>(key.size() >> 8));
    b.push_back(static_cast<uint8_t>(key.size()));
    b.insert(b.end(), key.begin(), key.end());
}
inline void putString(Bytes &b, const std::string &text)
{
    b.push_back(0x02);
    putKey(b, text);
}
inline void putNumber(Bytes &b, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    b.push_back(0x00);
    for (int i = 7; i >= 0; i--) {
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}
inline void putBoolean(Bytes &b, bool value)
{
    put(b, {0x01, static_cast<uint8_t>(value ? 1 : 0)});
}
inline void putNull(Bytes &b)
{
    b.push_back(0x05);
}

// A command header as the framing writes it for timecode 0: flags 08 (absolute in
// 4 bytes), type, channel, 2-byte length, 00000000, 1-byte stream id.
inline Bytes commandHeader(uint8_t type, uint8_t channel, size_t length, uint8_t streamId)
{
    return {0x08, type, channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 0, streamId};
}

inline Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Captures the transport's prints at the given log level while alive.
class LogCapture {
public:
    explicit LogCapture(int level) : oldLevel_(ZORVGetLogLevel())
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        zorvSetPrintHook(&LogCapture::hook);
        ZORVSetLogLevel(level);
    }
    ~LogCapture()
    {
        zorvSetPrintHook(nullptr);
        ZORVSetLogLevel(oldLevel_);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    std::string all()
    {
        std::string text;
        for (auto &line : take()) {
            text += line;
        }
        return text;
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void hook(const char *text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(text);
    }
    int oldLevel_;
};

}  // namespace sessiontest
