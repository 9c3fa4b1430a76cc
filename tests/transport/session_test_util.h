// Helpers for the push-publish session tests: the write queue as byte vectors, the
// framed messages of a queued buffer, and a capture of the transport's log lines.
// Hand-written wire bytes (AMF0 values, command messages) come from
// tests/support/WireBytes.h.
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
#include "support/TransportPtrs.h"

namespace sessiontest {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::SessionPtr;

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
