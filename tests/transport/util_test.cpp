// Transport utilities: big-endian helpers, CRC-32/MPEG-2, MD5, URL split, StrBuff,
// string copy, the print hook and the leveled logger.
#include <gtest/gtest.h>

#include <locale.h>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <zorv/buffer_utils.h>
#include <zorv/str_buff.h>
#include <zorv/system_utils.h>
#include <zorv/url_utils.h>
#include <zorv/zorv_log.h>

#include "util/buffer_utils_internal.h"
#include "util/md5.h"

namespace {

// ---- big-endian helpers ----

const uint8_t kSeq[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

// bufferUtilsBufferToInt reads len bytes big-endian from the offset and keeps only the last four.
// For example, len 6 reads 01 through 06 and yields 0x03040506, and len 0 yields 0.
TEST(BufferUtils, BufferToIntKeepsTheLastFourBytes)
{
    const struct {
        uint32_t len;
        uint32_t expected;
    } cases[] = {{0, 0},          {1, 0x01},       {2, 0x0102},     {3, 0x010203},
                 {4, 0x01020304}, {5, 0x02030405}, {6, 0x03040506}, {8, 0x05060708}};
    for (const auto &c : cases) {
        // Streaming len into the message identifies which case failed, because the loop shares one
        // source line.
        EXPECT_EQ(bufferUtilsBufferToInt(kSeq, 0, c.len), c.expected) << "len " << c.len;
    }
    // The offset is honoured: bytes 6 and 7 of kSeq are 0x07 and 0x08.
    EXPECT_EQ(bufferUtilsBufferToInt(kSeq, 6, 2), 0x0708u);
}

// This is the 64-bit counterpart, which keeps the last eight bytes. With len 10 the leading 01 02
// drop out, leaving 0x030405060708090A.
TEST(BufferUtils, BufferToLongKeepsTheLastEightBytes)
{
    const struct {
        uint32_t len;
        uint64_t expected;
    } cases[] = {{0, 0},
                 {1, 0x01},
                 {3, 0x010203},
                 {4, 0x01020304},
                 {5, 0x0102030405},
                 {8, 0x0102030405060708ULL},
                 {9, 0x0203040506070809ULL},
                 {10, 0x030405060708090AULL}};
    for (const auto &c : cases) {
        EXPECT_EQ(bufferUtilsBufferToLong(kSeq, 0, c.len), c.expected) << "len " << c.len;
    }
}

// Each writer stores the low len bytes of the value big-endian at the offset, and the reader must
// give back the same truncated value.
TEST(BufferUtils, WritesTheLowBytesBigEndianAndRoundTrips)
{
    for (uint32_t len = 0; len <= 4; ++len) {
        // The 0xAA sentinels on both sides catch a write before the offset or past offset + len.
        uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        bufferUtilsUIntToByteArray(0x11223344u, out, 1, len);
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(out[1 + len], 0xAA) << "wrote past len " << len;
        // len 4 is special-cased because shifting a 32-bit 1 by 32 is undefined in C++. For len 2
        // the mask is 0xFFFF, so the expected value is 0x3344.
        uint32_t mask = len == 4 ? 0xFFFFFFFFu : ((1u << (8 * len)) - 1);
        EXPECT_EQ(bufferUtilsBufferToInt(out, 1, len), 0x11223344u & mask) << "len " << len;
    }
    for (uint32_t len = 0; len <= 8; ++len) {
        uint8_t out[10] = {};
        std::memset(out, 0xAA, sizeof out);
        bufferUtilsULongToByteArray(0x1122334455667788ULL, out, 1, len);
        EXPECT_EQ(out[1 + len], 0xAA) << "wrote past len " << len;
        // This is the same guard for 64 bits, where a shift by 64 would be undefined.
        uint64_t mask = len == 8 ? ~0ULL : ((1ULL << (8 * len)) - 1);
        EXPECT_EQ(bufferUtilsBufferToLong(out, 1, len), 0x1122334455667788ULL & mask) << "len " << len;
    }

    uint8_t out[8] = {};
    // Signed values are written from their two's-complement bits, so -2 in two bytes is FF FE.
    bufferUtilsIntToByteArray(-2, out, 0, 2);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFE);
    bufferUtilsLongToByteArray(-2, out, 0, 8);
    const uint8_t minusTwo[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(out, minusTwo, 8), 0);
}

// Lengths wider than the type extend the value instead of failing. Unsigned values get leading
// zero bytes: 0x01020304 in six bytes becomes 00 00 01 02 03 04.
TEST(BufferUtils, LengthsAboveTheWidthWidenTheValue)
{
    uint8_t out[10] = {};
    std::memset(out, 0xAA, sizeof out);
    bufferUtilsUIntToByteArray(0x01020304u, out, 0, 6);
    const uint8_t widened[6] = {0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(out, widened, 6), 0);
    // Signed values are sign-extended, so -1 fills all six bytes with 0xFF, and the same holds for
    // ten bytes from the 64-bit writer.
    bufferUtilsIntToByteArray(-1, out, 0, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], 0xFF) << i;
    bufferUtilsLongToByteArray(-1, out, 0, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], 0xFF) << i;
}

TEST(BufferUtils, TestBufferStrAndArraycopy)
{
    const uint8_t bytes[] = {'x', 'F', 'L', 'V', 'y'};
    // bufferUtilsTestBufferStr compares the string against len bytes at the offset and returns 1
    // on a match and 0 otherwise. An empty string with length 0 counts as a match.
    EXPECT_EQ(bufferUtilsTestBufferStr("FLV", bytes, 1, 3), 1);
    EXPECT_EQ(bufferUtilsTestBufferStr("FLX", bytes, 1, 3), 0);
    EXPECT_EQ(bufferUtilsTestBufferStr("", bytes, 1, 0), 1);

    uint8_t dst[6] = {};
    // Three bytes are copied from source offset 1 to destination offset 2, and every other
    // destination byte stays zero.
    bufferUtilsArraycopy(bytes, 1, dst, 2, 3);
    const uint8_t expected[6] = {0, 0, 'F', 'L', 'V', 0};
    EXPECT_EQ(std::memcmp(dst, expected, 6), 0);
}

// ---- CRC-32/MPEG-2 ----

uint32_t bswap32(uint32_t v)
{
    // Reverses the byte order, for example 0x04C11DB7 becomes 0xB71DC104. The tests below show
    // that bufferUtilsCRC32 keeps its register in this swapped order.
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Bit by bit, MSB first, polynomial 0x04C11DB7, no reflection, no final XOR.
uint32_t referenceCrc(uint32_t crc, const uint8_t *data, size_t len)
{
    // Each byte is XORed into the top eight bits, then shifted out one bit at a time, XORing in
    // the polynomial whenever the bit leaving was set.
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(BufferUtilsCrc, CheckValueWrittenLeastSignificantByteFirst)
{
    const char *digits = "123456789";
    // 0x0376E6E7 is the well-known CRC-32/MPEG-2 check value for "123456789" with an all-ones
    // start.
    uint32_t reg = bufferUtilsCRC32(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(digits), 0, 9);
    uint8_t written[4];
    // Byte i comes from bits 8i up. Writing the swapped register least significant byte first
    // therefore puts the CRC on the wire in big-endian order, 03 76 E6 E7.
    for (int i = 0; i < 4; ++i)
        written[i] = uint8_t(reg >> (8 * i));
    const uint8_t expected[4] = {0x03, 0x76, 0xE6, 0xE7};
    EXPECT_EQ(std::memcmp(written, expected, 4), 0);
    EXPECT_EQ(bswap32(reg), 0x0376E6E7u);
}

// Entry i must equal the byte-swapped MSB-first CRC of the single byte i from a zero register.
TEST(BufferUtilsCrc, TableIsTheByteSwappedMsbFirstTable)
{
    EXPECT_EQ(CRC32INIT[0], 0u);
    // Worked case: the byte 0x01 starts the register at 0x01000000. Seven shifts bring the bit to
    // the top, and the eighth shifts it out and XORs in the polynomial.
    EXPECT_EQ(CRC32INIT[1], 0xB71DC104u);  // 0x04C11DB7 with its bytes reversed
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t b = uint8_t(i);
        // ASSERT stops at the first wrong entry instead of reporting up to 256 failures.
        ASSERT_EQ(CRC32INIT[i], bswap32(referenceCrc(0, &b, 1) ^ 0)) << "entry " << i;
    }
}

TEST(BufferUtilsCrc, MatchesTheBitwiseReferenceAndHonoursPosAndZeroLength)
{
    std::vector<uint8_t> data(300);
    // The multiply-and-add, truncated to a byte, gives varied content with no long runs.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 37 + 11);
    // Only bytes 5 to 254 are covered, so pos is an offset into data and not a skip count from the
    // end.
    EXPECT_EQ(bswap32(bufferUtilsCRC32(0xFFFFFFFFu, data.data(), 5, 250)),
              referenceCrc(0xFFFFFFFFu, data.data() + 5, 250));
    // With zero length the register comes back unchanged, whatever its starting value.
    EXPECT_EQ(bufferUtilsCRC32(0x12345678u, data.data(), 3, 0), 0x12345678u);
}

// ---- MD5 ----

std::string md5Hex(const std::string &text, size_t split = std::string::npos)
{
    md5_state_t st;
    md5_init(&st);
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());
    // A split that is npos or past the end puts the whole text in the first append, so the second
    // append has zero length.
    if (split == std::string::npos || split > text.size())
        split = text.size();
    // The counts are cast to int because md5_append takes a signed count, as the non-positive test
    // below relies on.
    md5_append(&st, p, int(split));
    md5_append(&st, p + split, int(text.size() - split));
    uint8_t digest[16];
    md5_finish(&st, digest);
    // Lowercase digits, high nibble first, match the digest strings in the test suite.
    static const char *hexd = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hexd[b >> 4];
        out += hexd[b & 15];
    }
    return out;
}

// ---- start codes ----

struct StartCodeCase {
    const char *name;
    std::vector<uint8_t> bytes;
    // The scan window is the half-open range [from, end), and a start code must lie wholly inside
    // it.
    size_t from, end;
    size_t code;      // expected start, or end
    uint32_t length;  // 3, 4 or 0
    size_t code4;     // expected 4-byte start, or end
};

// bufferUtilsNextStartCode finds the first 00 00 01 and reports length 4 when a zero inside the
// window comes right before it. bufferUtilsNextStartCode4 finds only 00 00 00 01. Both return end
// when nothing is found. Trace of "three-byte then four-byte": 00 00 01 first appears at 1 after
// 0x09, so the length is 3, and 00 00 00 01 first appears at 5.
TEST(BufferUtilsStartCode, FindsThreeAndFourByteCodesWithinTheRange)
{
    const StartCodeCase cases[] = {
        {"four-byte at the start", {0, 0, 0, 1, 0x65}, 0, 5, 0, 4, 0},
        {"three-byte at the start", {0, 0, 1, 0x65}, 0, 4, 0, 3, 4},
        {"three-byte then four-byte", {0x09, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41}, 0, 10, 1, 3, 5},
        {"zero before from is not counted", {0, 0, 0, 1, 0x65}, 1, 5, 1, 3, 5},
        {"extra zeros: the code is the last four", {0, 0, 0, 0, 0, 1}, 0, 6, 2, 4, 2},
        {"a code must end before end", {0x41, 0, 0, 0, 1}, 0, 4, 4, 0, 4},
        {"a code ending at end counts", {0x41, 0, 0, 0, 1}, 0, 5, 1, 4, 1},
        {"none", {0, 0, 2, 0, 1, 1, 0}, 0, 7, 7, 0, 7},
        {"from at end", {0, 0, 1}, 3, 3, 3, 0, 3},
        {"fewer than three bytes", {0, 1}, 0, 2, 2, 0, 2},
    };
    for (const StartCodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel 99 proves that length is written even when nothing is found, in which case
        // it is 0.
        uint32_t length = 99;
        EXPECT_EQ(bufferUtilsNextStartCode(c.bytes.data(), c.from, c.end, &length), c.code);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(bufferUtilsNextStartCode4(c.bytes.data(), c.from, c.end), c.code4);
    }
    uint32_t length = 99;
    // Null data is expected to give end and length 0 instead of a scan.
    EXPECT_EQ(bufferUtilsNextStartCode(nullptr, 0, 8, &length), 8u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(bufferUtilsNextStartCode4(nullptr, 0, 8), 8u);
}

// Byte streams dense in zeros and ones, against a byte-by-byte reading of the rule.
TEST(BufferUtilsStartCode, AgreesWithAPlainScanEverywhere)
{
    // A fixed seed makes every run draw the same streams. Only the upper bits are kept, because
    // the low bits of this linear congruential step repeat quickly.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 300; round++) {
        // Lengths run from 0 to 39, so empty streams are included.
        std::vector<uint8_t> b(next() % 40);
        for (uint8_t &x : b) {
            uint32_t r = next() % 8;
            // About five bytes in eight are zero and two are 0x01, so start codes and runs of
            // zeros are frequent.
            x = r < 5 ? 0 : r < 7 ? 1 : 0x41;
        }
        for (size_t from = 0; from <= b.size(); from++) {
            // Every from/end pair is tried, including empty windows and windows shorter than a
            // code.
            for (size_t end = from; end <= b.size(); end++) {
                size_t code = end;
                uint32_t codeLength = 0;
                // i + 3 <= end keeps the whole three-byte pattern inside the window.
                for (size_t i = from; i + 3 <= end; i++) {
                    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                        // The leading zero counts only when it lies inside the window, that is i >
                        // from, which matches the "zero before from" case above.
                        const bool four = i > from && b[i - 1] == 0;
                        code = four ? i - 1 : i;
                        codeLength = four ? 4 : 3;
                        break;
                    }
                }
                size_t code4 = end;
                for (size_t i = from; i + 4 <= end; i++) {
                    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
                        code4 = i;
                        break;
                    }
                }
                uint32_t length = 99;
                // ASSERT ends the test at the first mismatch, with from and end in the message,
                // instead of flooding output from the nested loops.
                ASSERT_EQ(bufferUtilsNextStartCode(b.data(), from, end, &length), code) << from << " " << end;
                ASSERT_EQ(length, codeLength);
                ASSERT_EQ(bufferUtilsNextStartCode4(b.data(), from, end), code4) << from << " " << end;
            }
        }
    }
}

TEST(Md5, Rfc1321TestSuite)
{
    const struct {
        const char *text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The digests are the RFC 1321 suite. The 80-digit text spans more than one 64-byte block.
    for (const auto &c : cases)
        EXPECT_EQ(md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, PiecewiseAppendGivesTheSameDigestAtEverySplit)
{
    const std::string text =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890"
        "abcdefghijklmnopqrstuvwxyz";
    // The text is 106 bytes long, so the splits cross the 64-byte block boundary and both
    // partial-block paths.
    const std::string whole = md5Hex(text);
    for (size_t split = 0; split <= text.size(); ++split)
        ASSERT_EQ(md5Hex(text, split), whole) << split;
}

TEST(Md5, NonPositiveCountAppendsNothing)
{
    md5_state_t st;
    md5_init(&st);
    const uint8_t junk[4] = {1, 2, 3, 4};
    md5_append(&st, junk, 0);
    // Zero and negative counts must leave the state untouched.
    md5_append(&st, junk, -5);
    uint8_t digest[16];
    md5_finish(&st, digest);
    EXPECT_EQ(digest[0], 0xd4);
    // The first and last bytes, d4 and 7e, are those of d41d8cd98f00b204e9800998ecf8427e, the
    // digest of the empty message.
    EXPECT_EQ(digest[15], 0x7e);  // MD5 of the empty message
}

// ---- URL split ----

struct UrlCase {
    const char *url;
    const char *host;
    uint32_t port;
    // Per the cases, flags are 1 for the s schemes, 2 for zorvu, 3 for zorvus, and 4 for udp and
    // udps.
    uint32_t flags;
    int result;
};

// Schemes match case-insensitively. Secure schemes default to port 443 and the others to 1935, and
// an explicit port overrides the default. The host ends at ':' or '/'. A URL without "://" yields
// an empty host and the default port. Leading zeros are accepted within five digits, so 00080
// gives 80.
TEST(UrlUtils, SplitsConnectionUrls)
{
    const UrlCase cases[] = {
        {"zorv://host/app", "host", 1935, 0, 0},
        {"zorvs://host:8443/app", "host", 8443, 1, 0},
        {"zorvus://host/app", "host", 443, 3, 0},
        {"ZORVU://host/app", "host", 1935, 2, 0},
        {"udps://host/app", "host", 443, 4, 0},
        {"UDP://host/app", "host", 1935, 4, 0},
        {"rtmp://media.example.com/live/stream", "media.example.com", 1935, 0, 0},
        {"rtmps://host", "host", 443, 1, 0},
        {"RTMPS://host:1/x", "host", 1, 1, 0},
        {"zorv://10.0.0.1:65535", "10.0.0.1", 65535, 0, 0},
        {"zorv://host:00080/app", "host", 80, 0, 0},
        {"host:1935/app", "", 1935, 0, 0},     // no "://"
        {"zorvs:///app", "", 1935, 1, 0},      // empty authority
        {"://host:99/app", "host", 99, 0, 0},  // empty scheme
        {"", "", 1935, 0, 0},
        // Ports that are not 1 to 5 digits of a number from 1 to 65535 are refused with port 0.
        {"zorv://host:80abc/app", "host", 0, 0, -1},
        {"zorv://host:abc/app", "host", 0, 0, -1},
        {"zorv://host:/app", "host", 0, 0, -1},
        {"zorv://host:0/app", "host", 0, 0, -1},
        {"zorv://host:65536/app", "host", 0, 0, -1},
        {"zorvs://host:-443/app", "host", 0, 1, -1},
        {"zorv://host:4294968231/app", "host", 0, 0, -1},  // 2^32 + 935
        {"zorv://host:99999999999999999999999999/app", "host", 0, 0, -1},
    };
    for (const auto &c : cases) {
        char host[1024];
        // Filling with 'X' proves the host is always NUL-terminated, even when it is empty.
        std::memset(host, 'X', sizeof host);
        // The sentinels show that port and flags are written on every path.
        uint32_t port = 12345, flags = 99;
        int result = urlUtilsConnectionURLToDomainAndPort(c.url, host, sizeof host, &port, &flags);
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(flags, c.flags) << c.url;
        EXPECT_EQ(result, c.result) << c.url;
    }
}

// The host is cut to the buffer size minus one, plus a NUL. An 8-byte buffer gets "averyve", and
// the port is still parsed. A 1-byte buffer gets only the NUL.
TEST(UrlUtils, HostIsCutToTheCallersBufferAndTerminated)
{
    char host[8];
    std::memset(host, 'X', sizeof host);
    uint32_t port = 0, flags = 0;
    EXPECT_EQ(
        urlUtilsConnectionURLToDomainAndPort("zorv://averyveryverylonghost:1936/app", host, sizeof host, &port, &flags),
        0);
    EXPECT_STREQ(host, "averyve");
    EXPECT_EQ(port, 1936u);

    char one[1] = {'X'};
    EXPECT_EQ(urlUtilsConnectionURLToDomainAndPort("zorv://host/app", one, 1, &port, &flags), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(UrlUtils, PartsUpTo1536CharactersAreSplitLongerOnesRefused)
{
    const std::string hostOk(1536, 'h');
    char host[2048];
    uint32_t port = 0, flags = 0;
    EXPECT_EQ(urlUtilsConnectionURLToDomainAndPort(("zorvs://" + hostOk).c_str(), host, sizeof host, &port, &flags), 0);
    EXPECT_EQ(std::string(host), hostOk);
    EXPECT_EQ(port, 443u);

    // The limits are a host of 1537 characters, a path of 1600, and a scheme of 1537 (1536 'z'
    // plus 's').
    const std::string cases[] = {
        "zorv://" + std::string(1537, 'h'),
        "zorv://host/" + std::string(1600, 'a'),
        std::string(1537, 'z') + "s://host/app",
    };
    for (const auto &url : cases) {
        std::memset(host, 'X', sizeof host);
        port = 1;
        flags = 7;
        // Unlike a bad port, an over-long part clears every output: empty host, port 0, flags 0.
        EXPECT_EQ(urlUtilsConnectionURLToDomainAndPort(url.c_str(), host, sizeof host, &port, &flags), -1);
        EXPECT_STREQ(host, "");
        EXPECT_EQ(port, 0u);
        EXPECT_EQ(flags, 0u);
    }
    // The scheme may be exactly 1536 characters.
    const std::string scheme(1535, 'z');
    EXPECT_EQ(urlUtilsConnectionURLToDomainAndPort((scheme + "s://host").c_str(), host, sizeof host, &port, &flags), 0);
    EXPECT_EQ(port, 443u);
}

// ---- StrBuff ----

TEST(StrBuff, NewTakesAtLeast256)
{
    // A null text gives the minimum capacity of 256 and an empty, terminated buffer.
    StrBuff *sb = strBuffNew(nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->capacity, 256);
    EXPECT_EQ(strBuffSize(sb), 0);
    EXPECT_STREQ(sb->buffer, "");
    strBuffFree(sb);

    const std::string text(300, 'a');
    sb = strBuffNew(text.c_str());
    // Longer text gets exactly length + 1 for the NUL, here 301.
    EXPECT_EQ(sb->capacity, 301);
    EXPECT_EQ(sb->length, 300);
    EXPECT_EQ(std::string(sb->buffer), text);
    // The test releases only the returned text with std::free, so the flushed text belongs to the
    // caller.
    char *owned = strBuffFlush(sb);
    EXPECT_EQ(std::string(owned), text);
    std::free(owned);
}

TEST(StrBuff, GrowthDoublesOrAddsTheNeed)
{
    // 255 characters plus the NUL fill the 256 bytes exactly.
    StrBuff *sb = strBuffNew(std::string(255, 'b').c_str());
    ASSERT_EQ(sb->capacity, 256);
    // One more character needs 257 bytes, so the capacity doubles to 512.
    ASSERT_NE(strBuffAppend(sb, "c"), nullptr);
    EXPECT_EQ(sb->capacity, 512);
    EXPECT_EQ(sb->length, 256);
    EXPECT_EQ(sb->buffer[256], '\0');

    // 2 x 512 = 1024 is below 2000: the new capacity is 1024 + 2000.
    ASSERT_NE(strBuffAlloc(sb, 2000), nullptr);
    EXPECT_EQ(sb->capacity, 3024);
    // Below the capacity: nothing happens.
    EXPECT_NE(nullptr, strBuffAlloc(sb, 3023));
    EXPECT_EQ(sb->capacity, 3024);
    // strBuffAlloc only reserves space and leaves the length unchanged.
    EXPECT_EQ(sb->length, 256);
    strBuffFree(sb);
}

TEST(StrBuff, AppendLengthPadsShortTextWithNuls)
{
    StrBuff *sb = strBuffNew("ab");
    // Exactly n bytes are appended: "cd" and three NULs, giving length 7, with a terminator after
    // them at index 7.
    EXPECT_NE(nullptr, strBuffAppendLength(sb, "cd", 5));
    EXPECT_EQ(sb->length, 7);
    EXPECT_EQ(std::memcmp(sb->buffer, "abcd\0\0\0\0", 8), 0);
    // A count below the text length copies only that prefix, "xy", and still terminates the
    // buffer.
    EXPECT_NE(nullptr, strBuffAppendLength(sb, "xyz", 2));
    EXPECT_EQ(sb->length, 9);
    EXPECT_EQ(std::memcmp(sb->buffer + 7, "xy\0", 3), 0);
    strBuffFree(sb);
}

TEST(StrBuff, FormatAppendWidensTheWindowUntilTheTextFits)
{
    StrBuff *sb = strBuffNew("head:");
    const std::string text(250, 'q');
    // The formatter is retried with larger windows until the output fits. 255 bytes then exceed
    // 256, so the buffer doubles to 512.
    ASSERT_NE(strBuffFormatAppend(sb, "%s", text.c_str()), nullptr);
    EXPECT_EQ(sb->length, 5 + 250);
    EXPECT_EQ(std::string(sb->buffer), "head:" + text);
    // Windows 100, 200, 400: the last try reserved 5 + 1 + 400 bytes.
    EXPECT_EQ(sb->capacity, 512);

    // The second append lands right after the 255 bytes already held.
    ASSERT_NE(strBuffFormatAppend(sb, "[%d|%s]", 42, "x"), nullptr);
    EXPECT_EQ(std::string(sb->buffer + 255), "[42|x]");

    // strBuffFormat replaces the contents instead of appending.
    ASSERT_NE(strBuffFormat(sb, "%05u", 7u), nullptr);
    EXPECT_STREQ(sb->buffer, "00007");
    EXPECT_EQ(sb->length, 5);

    const std::string big(5000, 'z');
    ASSERT_NE(strBuffFormat(sb, "<%s>", big.c_str()), nullptr);
    EXPECT_EQ(sb->length, 5002);
    EXPECT_EQ(std::string(sb->buffer), "<" + big + ">");
    strBuffFree(sb);
}

TEST(StrBuff, FormatterErrorFailsInsteadOfRetrying)
{
    // A wide character that the "C" locale cannot convert makes the formatter fail.
    const wchar_t bad[] = {wchar_t(0x263A), 0};
    StrBuff *sb = strBuffNew("keep");
    // On a formatter error, FormatAppend returns null and leaves the existing text and length
    // intact.
    EXPECT_EQ(strBuffFormatAppend(sb, "x%lsy", bad), nullptr);
    EXPECT_STREQ(sb->buffer, "keep");
    EXPECT_EQ(sb->length, 4);
    // Format, which replaces the contents, leaves an empty buffer after the same error.
    EXPECT_EQ(strBuffFormat(sb, "%ls", bad), nullptr);
    EXPECT_STREQ(sb->buffer, "");
    EXPECT_EQ(sb->length, 0);
    strBuffFree(sb);
}

// Numbers are formatted as in the "C" locale whatever the thread's locale.
class WithCommaLocale : public ::testing::Test {
protected:
    // The fixture tries several comma-decimal locales and skips the test when none is installed.
    void SetUp() override
    {
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            // newlocale returns (locale_t)0 for a locale that is not available.
            comma_ = newlocale(LC_ALL_MASK, name, (locale_t)0);
            if (comma_ != (locale_t)0)
                break;
        }
        if (comma_ == (locale_t)0)
            GTEST_SKIP() << "no locale with a decimal comma installed";
        // uselocale changes only this thread's locale. The previous one is kept so TearDown can
        // restore it.
        previous_ = uselocale(comma_);
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        // The probe confirms the locale really prints a comma, so a pass below proves the code
        // overrides it.
        ASSERT_STREQ(probe, "1,5");
    }
    void TearDown() override
    {
        // After a skip, comma_ is still null and there is nothing to restore or free.
        if (comma_ != (locale_t)0) {
            uselocale(previous_);
            freelocale(comma_);
        }
    }
    locale_t comma_ = (locale_t)0;
    locale_t previous_ = (locale_t)0;
};

// This is the capture target for the print hook. While it is null, capturePrint drops the text.
std::vector<std::string> *g_printed = nullptr;
void capturePrint(const char *text)
{
    if (g_printed != nullptr)
        g_printed->push_back(text);
}

TEST_F(WithCommaLocale, FormattingUsesAPoint)
{
    StrBuff *sb = strBuffNew(nullptr);
    EXPECT_NE(nullptr, strBuffFormatAppend(sb, "%.2f %g", 1.5, 2.25));
    EXPECT_STREQ(sb->buffer, "1.50 2.25");
    strBuffFree(sb);

    std::vector<std::string> printed;
    g_printed = &printed;
    zorvSetPrintHook(capturePrint);
    zorvPrintf("%.3f", 0.5);
    // The hook and the pointer are reset before printed goes out of scope, so nothing refers to
    // the dead vector.
    zorvSetPrintHook(nullptr);
    g_printed = nullptr;
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "0.500");
    // The thread's own locale is back.
    char probe[16];
    // A comma here shows the formatting calls left the thread's locale as they found it.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");
}

// ---- systemUtils ----

TEST(SystemUtils, CopyStringReplacesFreesAndAcceptsItsOwnSlot)
{
    char *slot = nullptr;
    // The slot starts null, so the first copy has nothing to free.
    systemUtilsCopyString(&slot, "first");
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot, "first");
    systemUtilsCopyString(&slot, "second");
    EXPECT_STREQ(slot, "second");
    systemUtilsCopyString(&slot, slot);  // set from itself: copied before it is freed
    EXPECT_STREQ(slot, "second");
    // A null source leaves the slot null.
    systemUtilsCopyString(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    // A null slot pointer must be ignored without crashing.
    systemUtilsCopyString(nullptr, "ignored");
}

TEST(SystemUtils, CurrentTimeMillisIsWallClockMilliseconds)
{
    using namespace std::chrono;
    // The call is bracketed by two system_clock readings in milliseconds, so it must share the
    // Unix epoch and the unit.
    int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    int64_t now = systemUtilsCurrentTimeMillis();
    int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// ---- print hook, logger, hex dump ----

class PrintCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_printed = &printed_;
        // Every test in this fixture starts with output routed into printed_.
        zorvSetPrintHook(capturePrint);
    }
    void TearDown() override
    {
        zorvSetPrintHook(nullptr);
        g_printed = nullptr;
        // 4 is the default level, as LogLevelGate checks, so restoring it keeps one test's
        // threshold from leaking into the next.
        ZORVSetLogLevel(4);
    }
    std::vector<std::string> printed_;
};

TEST_F(PrintCapture, NothingIsPrintedWithoutAHook)
{
    zorvSetPrintHook(nullptr);
    // Without a hook, zorvPrintf returns 0 and logging produces nothing.
    EXPECT_EQ(zorvPrintf("hello %d", 1), 0);
    ZORVLogMessage(5, "failure %s", "x");
    EXPECT_TRUE(printed_.empty());
}

TEST_F(PrintCapture, PrintfHandsTheFormattedTextToTheHook)
{
    // The return value is the formatted length: "a=7 b=z" has 7 characters.
    EXPECT_EQ(zorvPrintf("a=%d b=%s", 7, "z"), 7);
    const std::string longText(3000, 'L');
    // 3002 characters arrive whole, so long output is neither cut nor split.
    zorvPrintf("[%s]", longText.c_str());
    ASSERT_EQ(printed_.size(), 2u);
    EXPECT_EQ(printed_[0], "a=7 b=z");
    EXPECT_EQ(printed_[1], "[" + longText + "]");
}

TEST_F(PrintCapture, LogLevelGate)
{
    EXPECT_EQ(ZORVGetLogLevel(), 4);
    // Levels outside 1 to 5 are rejected, and the previous threshold stays.
    for (int bad : {0, 6, -1}) {
        ZORVSetLogLevel(bad);
        EXPECT_EQ(ZORVGetLogLevel(), 4) << bad;
    }
    const struct {
        int threshold;
        int level;
        bool prints;
    } cases[] = {{4, 3, false}, {4, 4, true},  {4, 5, true}, {1, 1, true}, {1, 0, false},
                 {1, 6, false}, {5, 4, false}, {5, 5, true}, {2, 2, true}};
    for (const auto &c : cases) {
        printed_.clear();
        ZORVSetLogLevel(c.threshold);
        ZORVLogMessage(c.level, "msg %d", c.level);
        EXPECT_EQ(printed_.size(), c.prints ? 1u : 0u) << c.threshold << "/" << c.level;
        if (c.prints && !printed_.empty())
            EXPECT_EQ(printed_[0], "msg " + std::to_string(c.level));
    }
}

TEST_F(PrintCapture, HexDumpLines)
{
    // The dump goes through the logger. Level 2 lets its final line through, as the next test
    // shows.
    ZORVSetLogLevel(2);
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0x1E + i);  // 0x1e .. 0x31
    // A literal '%' in the data must come out unchanged in the dump text.
    data[5] = '%';
    data[6] = 0x7F;
    data[7] = 0x80;
    bufferUtilsPrintBuffer(data.data(), 0, 20);
    ASSERT_EQ(printed_.size(), 2u);
    // Each line holds 16 bytes as two groups of eight hex pairs, followed by the characters. Bytes
    // below 0x20, such as 0x1e, and 0x80 appear as '.'.
    EXPECT_EQ(printed_[0], "1e 1f 20 21 22 25 7f 80  26 27 28 29 2a 2b 2c 2d   ...!\"%\x7f. &'()*+,-\n");
    EXPECT_EQ(printed_[1], "2e 2f 30 31   ./01\n");
}

TEST_F(PrintCapture, HexDumpEndsWithAnEmptyLineAtTheLogGate)
{
    // Exactly 16 bytes give one full line, then a last line that is empty: "  \n".
    std::vector<uint8_t> data(16, 'A');
    ZORVSetLogLevel(2);
    bufferUtilsPrintBuffer(data.data(), 0, 16);
    ASSERT_EQ(printed_.size(), 2u);
    EXPECT_EQ(printed_[1], "  \n");

    // At the default level the last line is held back; full lines always go out.
    printed_.clear();
    ZORVSetLogLevel(4);
    bufferUtilsPrintBuffer(data.data(), 0, 16);
    EXPECT_EQ(printed_.size(), 1u);

    // At most 20480 bytes: 1280 full lines and an empty last one.
    printed_.clear();
    ZORVSetLogLevel(2);
    // 20580 bytes are capped at 20480, which is 1280 lines of 16, and then the empty last line
    // follows.
    std::vector<uint8_t> big(20480 + 100, 'B');
    bufferUtilsPrintBuffer(big.data(), 0, uint32_t(big.size()));
    ASSERT_EQ(printed_.size(), 1281u);
    EXPECT_EQ(printed_.back(), "  \n");

    printed_.clear();
    // Zero length prints only the empty last line.
    bufferUtilsPrintBuffer(data.data(), 0, 0);
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0], "  \n");
}

}  // namespace
