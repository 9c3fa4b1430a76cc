// The server's handshake answer and its key replies, written byte by byte.

#include <bit>
#include <cstring>

#include "Internal.h"

namespace zorva::testserver::wire {

const uint8_t kClientSignature[64] = {
    0x6f, 0x9b, 0x5b, 0x87, 0xb6, 0xf2, 0x1e, 0x57, 0xf3, 0xb5, 0xf8, 0x23, 0x6c, 0xa5, 0xe7, 0x0c,
    0x7b, 0x9d, 0x2e, 0x3b, 0x6a, 0x6f, 0x2b, 0x5b, 0x7d, 0x5b, 0x0a, 0x5b, 0x7f, 0x9d, 0x5d, 0x0c,
    0x8c, 0x2c, 0x8b, 0x1b, 0x1e, 0x8c, 0x5b, 0x2c, 0x8b, 0x3a, 0x7e, 0x8f, 0x7a, 0x0f, 0x1b, 0x9f,
    0x0e, 0x5c, 0x5e, 0x3f, 0x7e, 0x6b, 0x2f, 0x6a, 0x3b, 0x6b, 0x7e, 0x7a, 0x3c, 0x5e, 0x5e, 0x33,
};

const uint8_t kServerSignature[64] = {
    0xc8, 0x1f, 0x4a, 0x6e, 0x0d, 0x52, 0xb9, 0x7f, 0x4e, 0x1a, 0x8c, 0x3d, 0x6b, 0x0f, 0x29, 0xe7,
    0xa5, 0xc1, 0xd8, 0x4f, 0x3b, 0x6e, 0x0a, 0x92, 0xd7, 0xc5, 0xf1, 0x8b, 0x4e, 0x3a, 0x6d, 0x09,
    0xc2, 0xf7, 0xb1, 0x5e, 0x8a, 0x4d, 0x3c, 0x60, 0xf9, 0xb2, 0xe7, 0xa1, 0xd5, 0xc8, 0x4f, 0x36,
    0xb0, 0xe9, 0xa2, 0xd7, 0xc1, 0xf5, 0x8b, 0x4e, 0x3a, 0x0d, 0x6c, 0x92, 0xf7, 0xb1, 0xe5, 0xd4,
};

bool isClientBlock0(const uint8_t* block)
{
    // Reads 65 bytes: a leading 0x03 followed by 64 bytes that must match kClientSignature
    // exactly, so the caller must pass a block at least that long.
    return block[0] == 0x03 && std::memcmp(block + 1, kClientSignature, sizeof kClientSignature) == 0;
}

// The answer's layout is byte 0 = 0x03, bytes 1–64 = kServerSignature, bytes 65–1536 = filler and
// bytes 1537–3072 = a copy of clientBlock0 after its first byte. The copies reach byte 3072, so
// kAnswerSize must be at least 3073. The caller supplies 1472 filler bytes and a client block of
// at least 1537 bytes.
std::vector<uint8_t> handshakeAnswer(const uint8_t* clientBlock0, const uint8_t* filler)
{
    std::vector<uint8_t> answer(kAnswerSize);
    answer[0] = 0x03;
    std::memcpy(&answer[1], kServerSignature, 64);
    // 64 signature bytes plus 1472 filler bytes make bytes 1–1536 a single 1536-byte block,
    // matching the echoed client block.
    std::memcpy(&answer[65], filler, 1472);
    std::memcpy(&answer[1537], clientBlock0 + 1, 1536);
    return answer;
}

// ---- AMF0 by hand ----

static void put16(std::vector<uint8_t>& out, uint32_t v)
{
    // Writes the low 16 bits big-endian, so 0x1234 becomes 12 34; higher bits are dropped.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

static void put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    // Writes the top two bytes here and passes the low half to put16, so 0x00012345 becomes 00 01
    // 23 45.
    put16(out, v & 0xFFFF);
}

Amf0Writer& Amf0Writer::number(double value)
{
    bytes_.push_back(0x00);
    // The double's IEEE bits follow marker 0x00, most significant byte first, so 1.0 becomes 00 3F
    // F0 00 00 00 00 00 00.
    const auto bits = std::bit_cast<uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return *this;
}

Amf0Writer& Amf0Writer::boolean(bool value)
{
    bytes_.push_back(0x01);
    bytes_.push_back(value ? 1 : 0);
    return *this;
}

Amf0Writer& Amf0Writer::string(std::string_view text)
{
    // Text longer than 65535 bytes cannot fit a 16-bit length. It gets marker 0x0C and a 32-bit
    // length; shorter text gets 0x02 and a 16-bit length.
    if (text.size() > 0xFFFF) {
        bytes_.push_back(0x0C);
        put32(bytes_, static_cast<uint32_t>(text.size()));
    } else {
        bytes_.push_back(0x02);
        put16(bytes_, static_cast<uint32_t>(text.size()));
    }
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

Amf0Writer& Amf0Writer::null()
{
    bytes_.push_back(0x05);
    return *this;
}

Amf0Writer& Amf0Writer::objectBegin()
{
    bytes_.push_back(0x03);
    return *this;
}

Amf0Writer& Amf0Writer::key(std::string_view name)
{
    // Keys carry no marker, only a 16-bit length. Longer names are cut to their first 65535 bytes
    // so that the length and the bytes written agree.
    const size_t n = name.size() > 0xFFFF ? 0xFFFF : name.size();
    put16(bytes_, static_cast<uint32_t>(n));
    bytes_.insert(bytes_.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}

Amf0Writer& Amf0Writer::objectEnd()
{
    // An empty key (00 00) followed by 0x09 closes the innermost open object, so each objectBegin
    // needs exactly one objectEnd.
    bytes_.insert(bytes_.end(), {0x00, 0x00, 0x09});
    return *this;
}

Amf0Writer& Amf0Writer::raw(const std::vector<uint8_t>& bytes)
{
    // Appends the bytes unchanged with no marker, so the caller must pass an already encoded
    // value.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// ---- replies ----

std::vector<uint8_t> connectSuccess(double transactionId)
{
    Amf0Writer w;
    // The command name and transaction id come first, followed by a properties object and then an
    // information object.
    w.string("_result").number(transactionId);
    w.objectBegin();
    w.key("fmsVer").string("FMS/3,5,7,7009");
    w.key("capabilities").number(31);
    w.key("mode").number(1);
    w.objectEnd();
    w.objectBegin();
    w.key("level").string("status");
    w.key("code").string("NetConnection.Connect.Success");
    w.key("description").string("Connection succeeded.");
    w.key("objectEncoding").number(0);
    w.objectEnd();
    return w.take();
}

std::vector<uint8_t> connectError(double transactionId, std::string_view code, std::string_view description,
                                  std::string_view redirect)
{
    Amf0Writer w;
    // The null fills the slot of the command object, ahead of the information object.
    w.string("_error").number(transactionId).null();
    w.objectBegin();
    w.key("level").string("error");
    w.key("code").string(code);
    w.key("description").string(description);
    if (!redirect.empty()) {
        // An objectBegin right after a key makes the nested object that key's value. Its objectEnd
        // closes it before the outer objectEnd.
        w.key("ex").objectBegin();
        w.key("code").number(302);
        w.key("redirect").string(redirect);
        w.objectEnd();
    }
    w.objectEnd();
    return w.take();
}

std::vector<uint8_t> createStreamResult(double transactionId, double streamId)
{
    Amf0Writer w;
    // No objects are written: just the name, the id, a null and the stream id as a number.
    w.string("_result").number(transactionId).null().number(streamId);
    return w.take();
}

std::vector<uint8_t> callFailed(double transactionId, std::string_view description)
{
    Amf0Writer w;
    w.string("_error").number(transactionId).null();
    w.objectBegin();
    w.key("level").string("error");
    w.key("code").string("NetConnection.Call.Failed");
    w.key("description").string(description);
    w.objectEnd();
    return w.take();
}

std::vector<uint8_t> onStatus(std::string_view level, std::string_view code, std::string_view description,
                              std::string_view details, double clientId)
{
    Amf0Writer w;
    // onStatus is written with transaction id 0 rather than a caller's id.
    w.string("onStatus").number(0).null();
    w.objectBegin();
    w.key("level").string(level);
    w.key("code").string(code);
    w.key("description").string(description);
    w.key("details").string(details);
    w.key("clientid").number(clientId);
    w.objectEnd();
    return w.take();
}

std::vector<uint8_t> pingRequest(uint32_t id)
{
    // A two-byte type followed by the id, big-endian. For id 5 the result is 00 06 00 00 00 05.
    std::vector<uint8_t> out{0x00, 0x06};
    put32(out, id);
    return out;
}

std::vector<uint8_t> pingReply(const uint8_t idBytes[4])
{
    // Echoes the four id bytes in the order received, with no conversion, so the reply matches the
    // request byte for byte.
    return {0x00, 0x07, idBytes[0], idBytes[1], idBytes[2], idBytes[3]};
}

}  // namespace zorva::testserver::wire
