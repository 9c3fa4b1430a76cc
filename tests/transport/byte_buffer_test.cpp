// ByteBuffer: growth, wrapped memory, cursor and limit, big-endian reads and writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <zorv/byte_buffer.h>

#include "support/TransportPtrs.h"

namespace {

using zorva::testsupport::BufferPtr;

BufferPtr owned(uint32_t size)
{
    return BufferPtr(byteBufferNewLen(size));
}

std::vector<uint8_t> contents(const ByteBuffer *b)
{
    return std::vector<uint8_t>(b->bytes, b->bytes + b->limit);
}

// ---- creation and growth ----

TEST(ByteBuffer, NewBuffersAndCopies)
{
    BufferPtr b(byteBufferNew());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->capacity, 2048u);
    EXPECT_EQ(b->pos, 0u);
    EXPECT_EQ(b->limit, 0u);
    EXPECT_EQ(b->isWrap, 0);

    BufferPtr empty = owned(0);
    EXPECT_EQ(empty->bytes, nullptr);
    EXPECT_EQ(empty->capacity, 0u);
    // v starts at 7 so the check below shows that a read from a buffer with no memory clears the
    // output to 0 and does not leave it as it was.
    uint32_t v = 7;
    EXPECT_EQ(byteBufferGetUInt(empty.get(), &v, 4), 0u);  // no memory reads as empty
    EXPECT_EQ(v, 0u);

    const uint8_t src[3] = {9, 8, 7};
    BufferPtr copy(byteBufferNewBytes(src, 3));
    EXPECT_EQ(copy->capacity, 3u);
    EXPECT_EQ(copy->limit, 3u);
    EXPECT_EQ(copy->pos, 0u);
    // The copy gets memory of its own rather than pointing at src, so src may go out of scope
    // while the buffer lives on.
    EXPECT_NE(copy->bytes, src);
    EXPECT_EQ(contents(copy.get()), std::vector<uint8_t>({9, 8, 7}));
}

TEST(ByteBuffer, OwnedBuffersGrowInStepsOf1024)
{
    // 3072 bytes of 0x5A cover the largest request in the table below, and the 0x5A fill lets the
    // checks tell old bytes from zero-filled growth.
    std::vector<uint8_t> block(3072, 0x5A);

    BufferPtr b(byteBufferNew());
    EXPECT_EQ(byteBufferPutBytes(b.get(), block.data(), 2048), 2048u);
    EXPECT_EQ(b->capacity, 2048u);
    // The buffer is exactly full at 2048, so one more byte forces a single 1024-byte growth step,
    // to 3072.
    EXPECT_EQ(byteBufferPutByte(b.get(), 1), 1u);
    EXPECT_EQ(b->capacity, 3072u);
    EXPECT_EQ(b->limit, 2049u);
    EXPECT_EQ(b->bytes[2047], 0x5A);  // old bytes kept
    EXPECT_EQ(b->bytes[2048], 1);
    EXPECT_EQ(b->bytes[2049], 0);  // new memory zero-filled

    // Each case writes `wanted` bytes into a memoryless buffer. Capacity becomes the next multiple
    // of 1024 strictly above `wanted`, so exact multiples get one more step: 3072 gives 4096, 1024
    // gives 2048, while 3000 gives 3072.
    const struct {
        uint32_t wanted;
        uint32_t capacity;
    } cases[] = {{3000, 3072}, {3072, 4096}, {1, 1024}, {1023, 1024}, {1024, 2048}};
    for (const auto &c : cases) {
        BufferPtr e = owned(0);
        EXPECT_EQ(byteBufferPutBytes(e.get(), block.data(), c.wanted), c.wanted);
        EXPECT_EQ(e->capacity, c.capacity) << c.wanted;
        EXPECT_EQ(e->limit, c.wanted);
    }

    // A memoryless buffer asked for 0 bytes at 0 gets 1024.
    BufferPtr e = owned(0);
    byteBufferSetPos(e.get(), 0);
    EXPECT_EQ(e->capacity, 1024u);
    EXPECT_NE(e->bytes, nullptr);

    // Moving the cursor grows an owned buffer and raises the limit.
    BufferPtr m = owned(16);
    // Moving pos to 5000 on a 16-byte owned buffer grows it to 5120 (5 × 1024, the next step above
    // 5000), and the limit is raised to match pos.
    byteBufferSetPos(m.get(), 5000);
    EXPECT_EQ(m->capacity, 5120u);
    EXPECT_EQ(m->limit, 5000u);
    // 5000 + 120 lands exactly on capacity 5120. That is accepted without another growth step, so
    // pos may equal capacity.
    byteBufferIncPos(m.get(), 120);
    EXPECT_EQ(m->pos, 5120u);
    EXPECT_EQ(m->capacity, 5120u);

    BufferPtr p = owned(16);
    // PreAllocate reserves room after pos without touching the limit. 4000 rounds up to 4096, and
    // 0 is returned on success.
    EXPECT_EQ(byteBufferPreAllocate(p.get(), 4000), 0u);
    EXPECT_EQ(p->capacity, 4096u);
    EXPECT_EQ(p->limit, 0u);
}

TEST(ByteBuffer, GrowthPast32BitsIsRefused)
{
    BufferPtr b = owned(16);
    byteBufferPutBytes(b.get(), "abcd", 4);
    byteBufferSetPos(b.get(), UINT32_MAX - 100);  // would need a capacity above 2^32 - 1
    // A refused move changes nothing: pos, limit and capacity keep their old values, and pos is
    // not clamped to any bound.
    EXPECT_EQ(b->pos, 4u);
    EXPECT_EQ(b->limit, 4u);
    EXPECT_EQ(b->capacity, 16u);
    byteBufferIncPos(b.get(), UINT32_MAX);  // 4 + 2^32 - 1 wraps in 32 bits
    EXPECT_EQ(b->pos, 4u);
    EXPECT_EQ(b->capacity, 16u);
    // Reserving 2^32 - 1 bytes after pos 4 would overflow as well, so it is ignored and capacity
    // stays 16.
    byteBufferPreAllocate(b.get(), UINT32_MAX);
    EXPECT_EQ(b->capacity, 16u);
    EXPECT_EQ(byteBufferPutBytes(b.get(), "x", 1), 1u);  // still usable
}

TEST(ByteBuffer, WrappedPositionsNearTheTop)
{
    // A wrapped buffer that claims nearly 4 GiB: the memory is never touched, but the
    // arithmetic must not wrap around and let a write through.
    uint8_t small[8] = {};
    // The wrapped length is far larger than the 8-byte array. Only the bounds arithmetic is
    // exercised here, so the array stays untouched unless a check lets a write through.
    BufferPtr w(byteBufferWrap(small, UINT32_MAX));
    byteBufferSetPos(w.get(), UINT32_MAX - 2);
    ASSERT_EQ(w->pos, UINT32_MAX - 2);
    // Only 2 bytes are left before the top, so the 4-byte and 8-byte writes must each be refused
    // whole with 0. Computing pos + width must not wrap around past UINT32_MAX.
    EXPECT_EQ(byteBufferPutUInt(w.get(), 0x01020304, 4), 0u);
    EXPECT_EQ(byteBufferPutULong(w.get(), 1, 8), 0u);
    // Moving 5 past pos would go beyond the limit, so pos stays where it was.
    byteBufferIncPos(w.get(), 5);
    EXPECT_EQ(w->pos, UINT32_MAX - 2);
    // Any nonzero byte here would mean one of the refused writes reached memory.
    for (uint8_t byte : small)
        EXPECT_EQ(byte, 0);
}

// ---- wrapped buffers ----

TEST(ByteBuffer, WrappedBuffersNeverGrowAndRefuseWhatDoesNotFit)
{
    uint8_t mem[10] = {};
    // Wrapping sets both limit and capacity to the given length, so the whole memory is readable
    // from position 0. It also sets isWrap, which marks the memory as borrowed.
    BufferPtr w(byteBufferWrap(mem, 10));
    EXPECT_EQ(w->limit, 10u);
    EXPECT_EQ(w->capacity, 10u);
    EXPECT_EQ(w->isWrap, 1);

    byteBufferSetPos(w.get(), 8);
    EXPECT_EQ(byteBufferPutUInt(w.get(), 0xAABBCCDD, 4), 0u);  // refused whole
    EXPECT_EQ(w->pos, 8u);
    EXPECT_EQ(mem[8], 0);
    EXPECT_EQ(mem[9], 0);
    // At width 2 only the low two bytes of the value are written, big-endian: 0xCC and then 0xDD.
    // This exactly fills the remaining room.
    EXPECT_EQ(byteBufferPutUInt(w.get(), 0xAABBCCDD, 2), 2u);
    EXPECT_EQ(w->pos, 10u);
    EXPECT_EQ(mem[8], 0xCC);
    EXPECT_EQ(mem[9], 0xDD);
    // The wrapped memory is now full. A wrapped buffer refuses the byte with 0 instead of
    // reallocating, so bytes and capacity stay the same.
    EXPECT_EQ(byteBufferPutByte(w.get(), 1), 0u);
    EXPECT_EQ(w->bytes, mem);
    EXPECT_EQ(w->capacity, 10u);

    // The cursor and the limit never move past the wrapped memory.
    byteBufferSetPos(w.get(), 11);
    // SetPos beyond the end clamps to the end: 11 becomes 10 rather than being ignored.
    EXPECT_EQ(w->pos, 10u);
    byteBufferSetPos(w.get(), 3);
    // An increment behaves unlike SetPos: one that would pass the end is dropped entirely. 3 + 8 =
    // 11 is more than 10, so pos stays at 3, while 3 + 7 = 10 is accepted.
    byteBufferIncPos(w.get(), 8);
    EXPECT_EQ(w->pos, 3u);
    byteBufferIncPos(w.get(), 7);
    EXPECT_EQ(w->pos, 10u);
    // The limit already equals capacity, so raising it is refused.
    byteBufferIncLimit(w.get(), 1);
    EXPECT_EQ(w->limit, 10u);
    // PreAllocate returns 0 even though nothing could grow. The return value alone does not show
    // that room was made; capacity is still 10.
    EXPECT_EQ(byteBufferPreAllocate(w.get(), 100), 0u);
    EXPECT_EQ(w->capacity, 10u);
    // Destroying w must not free the stack memory (ASan would say so).
}

TEST(ByteBuffer, MarkAsWrapHandsTheMemoryOver)
{
    // A raw pointer is used so the test controls when destruction happens relative to taking the
    // memory.
    ByteBuffer *b = byteBufferNew();
    byteBufferPutBytes(b, "message", 7);
    // GetBuffer hands out the internal pointer. MarkAsWrap then flags the memory as not owned, so
    // Destroy leaves it alive and the caller releases it with free().
    uint8_t *taken = byteBufferGetBuffer(b);
    byteBufferMarkAsWrap(b);
    byteBufferDestroy(b);
    EXPECT_EQ(std::memcmp(taken, "message", 7), 0);
    std::free(taken);
    // Destroying a null buffer must be a no-op.
    byteBufferDestroy(nullptr);
}

// ---- reads ----

// Each read of a given width, run with every number of remaining bytes: the count
// is what could be read, pos advances by it, the value holds those bytes
// big-endian and zero-extended, and 0 when nothing could be read.
TEST(ByteBuffer, EveryReadAtEveryCut)
{
    uint8_t data[12];
    for (int i = 0; i < 12; ++i)
        data[i] = uint8_t(0xF1 + i);  // high bit set: catches sign extension

    // Each entry pairs a call with its effective width. Requested widths beyond the type's size (6
    // for a 32-bit read, 9 for a 64-bit read) are capped at 4 and 8.
    struct Read {
        const char *name;
        uint32_t width;
        // `run` widens every result to uint64_t. Signed results are cast through the unsigned type
        // of the same size, so no sign bits leak into the comparison.
        std::function<uint32_t(ByteBuffer *, uint64_t *)> run;
    };
    const Read reads[] = {
        {"GetUInt(4)", 4,
         [](ByteBuffer *b, uint64_t *v) {
             // The output starts at 1 so that a read of zero bytes must visibly store 0.
             uint32_t o = 1;
             auto k = byteBufferGetUInt(b, &o, 4);
             *v = o;
             return k;
         }},
        {"GetInt(4)", 4,
         [](ByteBuffer *b, uint64_t *v) {
             int32_t o = 1;
             auto k = byteBufferGetInt(b, &o, 4);
             *v = uint32_t(o);
             return k;
         }},
        {"GetUInt(6)", 4,
         [](ByteBuffer *b, uint64_t *v) {
             uint32_t o = 1;
             auto k = byteBufferGetUInt(b, &o, 6);
             *v = o;
             return k;
         }},
        {"GetUInt(3)", 3,
         [](ByteBuffer *b, uint64_t *v) {
             uint32_t o = 1;
             auto k = byteBufferGetUInt(b, &o, 3);
             *v = o;
             return k;
         }},
        {"GetULong(8)", 8,
         [](ByteBuffer *b, uint64_t *v) {
             uint64_t o = 1;
             auto k = byteBufferGetULong(b, &o, 8);
             *v = o;
             return k;
         }},
        {"GetLong(9)", 8,
         [](ByteBuffer *b, uint64_t *v) {
             int64_t o = 1;
             auto k = byteBufferGetLong(b, &o, 9);
             *v = uint64_t(o);
             return k;
         }},
        {"GetLong(5)", 5,
         [](ByteBuffer *b, uint64_t *v) {
             int64_t o = 1;
             auto k = byteBufferGetLong(b, &o, 5);
             *v = uint64_t(o);
             return k;
         }},
        {"GetUInt(0)", 0,
         [](ByteBuffer *b, uint64_t *v) {
             uint32_t o = 1;
             auto k = byteBufferGetUInt(b, &o, 0);
             *v = o;
             return k;
         }},
    };
    for (const Read &r : reads) {
        // start 0..2 and remaining 0..9 cover every cut, from empty up to more than the widest
        // read. The wrap length start + remaining becomes the limit, and the largest, 11, stays
        // inside data.
        for (uint32_t start = 0; start <= 2; ++start) {
            for (uint32_t remaining = 0; remaining <= 9; ++remaining) {
                BufferPtr b(byteBufferWrap(data, start + remaining));
                byteBufferSetPos(b.get(), start);
                uint64_t value = 0xDEAD;
                uint32_t got = r.run(b.get(), &value);
                // Example: GetUInt(4) at start 1 with 3 bytes remaining reads F2 F3 F4, giving
                // 0xF2F3F4 and pos 4.
                uint32_t expectCount = std::min(r.width, remaining);
                uint64_t expectValue = 0;
                for (uint32_t i = 0; i < expectCount; ++i)
                    expectValue = (expectValue << 8) | data[start + i];
                SCOPED_TRACE(testing::Message() << r.name << " start " << start << " remaining " << remaining);
                EXPECT_EQ(got, expectCount);
                EXPECT_EQ(b->pos, start + expectCount);
                EXPECT_EQ(value, expectValue);
                // Reads never move the limit.
                EXPECT_EQ(b->limit, start + remaining);
            }
        }
    }
}

TEST(ByteBuffer, DoubleNeedsAllEightBytes)
{
    // The ninth byte must be ignored; only eight bytes make the value.
    uint8_t data[9] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xEE};  // 1.5
    for (uint32_t remaining = 0; remaining <= 9; ++remaining) {
        BufferPtr b(byteBufferWrap(data, remaining));
        double out = 42.0;
        uint32_t got = byteBufferGetDouble(b.get(), &out);
        // Integer reads take what is there, but a double read is all or nothing. With fewer than 8
        // bytes left it returns 0, sets out to 0.0 and leaves pos unmoved.
        if (remaining < 8) {
            EXPECT_EQ(got, 0u) << remaining;
            EXPECT_EQ(out, 0.0) << remaining;
            EXPECT_EQ(b->pos, 0u) << remaining;
        } else {
            EXPECT_EQ(got, 8u);
            EXPECT_EQ(out, 1.5);
            EXPECT_EQ(b->pos, 8u);
        }
    }
}

TEST(ByteBuffer, GetAndPeekBytes)
{
    uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    BufferPtr b(byteBufferWrap(data, 6));
    byteBufferSetPos(b.get(), 2);
    uint8_t out[8] = {};
    // Peek asks for 8 bytes but copies only the 4 between pos 2 and limit 6, and it does not
    // advance pos.
    EXPECT_EQ(byteBufferPeekBytes(b.get(), out, 8), 4u);
    EXPECT_EQ(b->pos, 2u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[3], 6);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(byteBufferGetBytes(b.get(), out, 3), 3u);
    EXPECT_EQ(b->pos, 5u);
    // Only 1 byte remains at pos 5, so this Get returns a short count; the next one returns 0.
    EXPECT_EQ(byteBufferGetBytes(b.get(), out, 3), 1u);
    EXPECT_EQ(byteBufferGetBytes(b.get(), out, 3), 0u);
    EXPECT_EQ(b->pos, 6u);
    EXPECT_EQ(byteBufferGetRemaining(b.get()), 0u);
}

TEST(ByteBuffer, IntegerReadsDoNotSignExtend)
{
    // The high bits in 0xFF, 0xFE and 0x80 would turn into negative values if reads sign-extended.
    const uint8_t data[] = {0xFF, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
    BufferPtr b(byteBufferNewBytes(data, sizeof data));
    int32_t i = 0;
    EXPECT_EQ(byteBufferGetInt(b.get(), &i, 2), 2u);
    // The two bytes FF FE give 0xFFFE (65534), not -2: narrow reads into signed types zero-extend.
    EXPECT_EQ(i, 0xFFFE);
    int64_t l = 0;
    EXPECT_EQ(byteBufferGetLong(b.get(), &l, 3), 3u);
    // The 3-byte read continues at pos 2: 0x80 followed by two zeros.
    EXPECT_EQ(l, 0x800000);
}

// ---- writes ----

TEST(ByteBuffer, WritesAreBigEndianAndCutToTheWidth)
{
    BufferPtr b = owned(64);
    // -2 at width 2 keeps its low two bytes, FF FE.
    EXPECT_EQ(byteBufferPutInt(b.get(), -2, 2), 2u);
    // A width of 5 on a 32-bit value is capped at 4, and the call returns 4.
    EXPECT_EQ(byteBufferPutUInt(b.get(), 0x01020304, 5), 4u);
    EXPECT_EQ(byteBufferPutUInt(b.get(), 0x01020304, 3), 3u);
    // -1 at width 3 writes FF FF FF.
    EXPECT_EQ(byteBufferPutLong(b.get(), -1, 3), 3u);
    EXPECT_EQ(byteBufferPutULong(b.get(), 0x1122334455667788ULL, 12), 8u);
    // Only the low 8 bits of 0x1AB are written, that is 0xAB.
    EXPECT_EQ(byteBufferPutByte(b.get(), 0x1AB), 1u);
    EXPECT_EQ(byteBufferPutDouble(b.get(), 1.0), 8u);
    // A width of 0 and a length of 0 both write nothing and return 0.
    EXPECT_EQ(byteBufferPutUInt(b.get(), 5, 0), 0u);
    EXPECT_EQ(byteBufferPutBytes(b.get(), "zz", 0), 0u);
    const std::vector<uint8_t> expected = {0xFF, 0xFE, 1,    2,    3,    4,    2,    3,    4,    0xFF,
                                           0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0xAB, 0x3F, 0xF0, 0,    0,    0,    0,    0,    0};
    EXPECT_EQ(contents(b.get()), expected);
    // Each write appends at pos, so pos ends at the total written: 2+4+3+3+8+1+8 = 29.
    EXPECT_EQ(b->pos, expected.size());

    // Round trip of doubles, including the awkward ones.
    for (double d : {0.0, -0.0, 3.141592653589793, -1e308, 5e-324, double(INFINITY)}) {
        BufferPtr r = owned(0);
        byteBufferPutDouble(r.get(), d);
        // The write left pos at 8, so rewind before reading back.
        byteBufferSetPos(r.get(), 0);
        double out = 0;
        ASSERT_EQ(byteBufferGetDouble(r.get(), &out), 8u);
        EXPECT_EQ(std::memcmp(&out, &d, sizeof d), 0) << d;
    }
}

TEST(ByteBuffer, WritingInTheMiddleOverwritesAndKeepsTheLimit)
{
    BufferPtr b = owned(16);
    byteBufferPutBytes(b.get(), "abcdefgh", 8);
    // Writing at pos 2, inside the written data, overwrites in place. The write ends at 4, below
    // limit 8, so the limit stays.
    byteBufferSetPos(b.get(), 2);
    byteBufferPutUInt(b.get(), 0x5859, 2);  // "XY"
    EXPECT_EQ(b->limit, 8u);
    EXPECT_EQ(b->pos, 4u);
    EXPECT_EQ(std::memcmp(b->bytes, "abXYefgh", 8), 0);
    byteBufferSetPos(b.get(), 6);
    // A 4-byte write at pos 6 ends at 10, past limit 8, so the limit rises to 10.
    byteBufferPutBytes(b.get(), "1234", 4);
    EXPECT_EQ(b->limit, 10u);
    EXPECT_EQ(std::memcmp(b->bytes, "abXYef1234", 10), 0);

    // A length field written after its body.
    BufferPtr m = owned(0);
    // A placeholder 2-byte length, filled in once the body size is known.
    byteBufferPutUInt(m.get(), 0, 2);
    byteBufferPutBytes(m.get(), "body", 4);
    uint32_t end = byteBufferGetPos(m.get());
    byteBufferSetPos(m.get(), 0);
    // end is 6, so the field gets 6 - 2 = 4, the body length without the field itself.
    byteBufferPutUInt(m.get(), end - 2, 2);
    // Putting pos back at end leaves the buffer ready for further appends.
    byteBufferSetPos(m.get(), end);
    EXPECT_EQ(contents(m.get()), std::vector<uint8_t>({0, 4, 'b', 'o', 'd', 'y'}));
}

// ---- cursor and limit ----

TEST(ByteBuffer, SlideToZero)
{
    BufferPtr b = owned(32);
    byteBufferPutBytes(b.get(), "0123456789", 10);
    byteBufferSetPos(b.get(), 0);
    EXPECT_EQ(byteBufferSlideToZero(b.get()), 10u);  // pos 0: nothing moves
    EXPECT_EQ(b->limit, 10u);

    byteBufferSetPos(b.get(), 3);  // unread "3456789" overlaps its destination
    // The 7 unread bytes move to offset 0 with an overlapping copy. pos becomes 0, the limit
    // becomes the count moved, and that count is returned.
    EXPECT_EQ(byteBufferSlideToZero(b.get()), 7u);
    EXPECT_EQ(b->pos, 0u);
    EXPECT_EQ(b->limit, 7u);
    EXPECT_EQ(std::memcmp(b->bytes, "3456789", 7), 0);

    // pos == limit means nothing is unread. The slide then empties the buffer but keeps its memory
    // (capacity 32).
    byteBufferSetPosToLimit(b.get());
    EXPECT_EQ(byteBufferSlideToZero(b.get()), 0u);
    EXPECT_EQ(b->limit, 0u);
    EXPECT_EQ(b->pos, 0u);
    EXPECT_EQ(b->capacity, 32u);
}

TEST(ByteBuffer, DirectFillThroughPreAllocateAndIncLimit)
{
    BufferPtr b = owned(8);
    byteBufferPutBytes(b.get(), "ab", 2);
    // Reserve 2000 bytes after pos 2 so the raw pointer from GetBufferAtPos can be filled
    // directly.
    byteBufferPreAllocate(b.get(), 2000);
    ASSERT_GE(b->capacity - b->pos, 2000u);
    std::memset(byteBufferGetBufferAtPos(b.get()), 'z', 2000);
    // IncLimit then publishes the directly written bytes. Remaining is limit - pos = 2002 - 2 =
    // 2000.
    byteBufferIncLimit(b.get(), 2000);
    EXPECT_EQ(b->limit, 2002u);
    EXPECT_EQ(byteBufferGetRemaining(b.get()), 2000u);

    // More than was reserved: those bytes are not in memory, so the limit stays.
    byteBufferIncLimit(b.get(), b->capacity);
    EXPECT_EQ(b->limit, 2002u);

    // Empty resets pos and limit to 0, returns 0, and keeps the memory.
    EXPECT_EQ(byteBufferEmpty(b.get()), 0u);
    EXPECT_EQ(b->pos, 0u);
    EXPECT_EQ(b->limit, 0u);
    EXPECT_GE(b->capacity, 2002u);
}

TEST(ByteBuffer, NullBufferIsHarmless)
{
    uint32_t u = 9;
    double d = 9;
    EXPECT_EQ(byteBufferGetUInt(nullptr, &u, 4), 0u);
    // Even with a null buffer, the output is cleared to 0, as for an empty read.
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(byteBufferGetDouble(nullptr, &d), 0u);
    EXPECT_EQ(byteBufferPutUInt(nullptr, 1, 4), 0u);
    EXPECT_EQ(byteBufferGetRemaining(nullptr), 0u);
    EXPECT_EQ(byteBufferGetBufferAtPos(nullptr), nullptr);
    // Setters given null have nothing to report; they only must not crash.
    byteBufferSetPos(nullptr, 4);
    byteBufferIncLimit(nullptr, 4);
    EXPECT_EQ(byteBufferSlideToZero(nullptr), 0u);
}

}  // namespace
