/*
 * Tests the circular byte ring: lengths rounded up to whole pages and mapped twice so a block that
 * crosses the end is contiguous, write and read pointers with head, tail and fillCount, clearing
 * from the consumer or on request from the producer, cleanup and reuse, and the aborts on misuse.
 * Ring pairs init with cleanup for each test, and its put and take helpers go through WriteSpace
 * then Produce and ReadSpace then Consume. Blocks carry a byte pattern so data landing in the
 * wrong place shows up as a mismatch.
 */
#include "foundation/TPCircularBuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <zorv/zorv_log.h>

namespace zorva {
namespace {

uint32_t pageSize() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

struct Ring {
  TPCircularBuffer rb;
  // The destructor's cleanup releases the mapping even when an assertion ends the test early.
  explicit Ring(uint32_t length) { EXPECT_TRUE(TPCircularBufferInit(&rb, length)); }
  ~Ring() { TPCircularBufferCleanup(&rb); }

  // Writes the block when it fits; returns whether it did.
  bool put(const std::vector<uint8_t>& block) {
    uint32_t space = 0;
    void* at = TPCircularBufferWriteSpace(&rb, &space);
    // A null pointer or too little space writes nothing and returns false.
    if (!at || space < block.size()) return false;
    std::memcpy(at, block.data(), block.size());
    TPCircularBufferProduce(&rb, static_cast<uint32_t>(block.size()));
    return true;
  }
  // Checks that at least n bytes are filled, copies them from the read pointer and consumes
  // exactly n.
  std::vector<uint8_t> take(uint32_t n) {
    uint32_t filled = 0;
    auto* at = static_cast<uint8_t*>(TPCircularBufferReadSpace(&rb, &filled));
    EXPECT_GE(filled, n);
    std::vector<uint8_t> out(at, at + n);
    TPCircularBufferConsume(&rb, n);
    return out;
  }
  // Produced bytes not yet consumed.
  uint32_t filled() { return static_cast<uint32_t>(rb.fillCount.load()); }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Bytes step by 7 from the seed, wrapping mod 256, so seed 1 gives 1, 8, 15 and neighbouring
  // offsets differ.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(TPCircularBuffer, LengthRoundsUpToWholePagesAndIsMappedTwice) {
  const uint32_t page = pageSize();
  struct Case {
    uint32_t requested, expected;
  };
  // Rounded up to the next page: 1 and page give one page, page + 1 gives two, 3 * page - 1 gives
  // three.
  const Case cases[] = {{1, page}, {page, page}, {page + 1, 2 * page}, {3 * page - 1, 3 * page}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Ring ring(c.requested);
    ASSERT_EQ(ring.rb.length, c.expected);
    EXPECT_TRUE(ring.rb.atomic);
    EXPECT_EQ(ring.rb.head, 0u);
    EXPECT_EQ(ring.rb.tail, 0u);
    auto* bytes = static_cast<volatile uint8_t*>(ring.rb.buffer);
    // Writing through one copy and reading the other at the first, second, middle and last byte,
    // both ways, shows offset i and length + i are the same memory.
    for (uint32_t i : {0u, 1u, c.expected / 2, c.expected - 1}) {
      bytes[i] = static_cast<uint8_t>(i + 3);
      EXPECT_EQ(bytes[c.expected + i], static_cast<uint8_t>(i + 3));
      bytes[c.expected + i] = static_cast<uint8_t>(i + 9);
      EXPECT_EQ(bytes[i], static_cast<uint8_t>(i + 9));
    }
  }
}

TEST(TPCircularBuffer, BlockAcrossTheEndIsContiguousForWriterAndReader) {
  Ring ring(1);
  const uint32_t length = ring.rb.length;
  // Leaves head and tail 10 bytes before the end, so the next write crosses it.
  ASSERT_TRUE(ring.put(pattern(length - 10, 1)));
  EXPECT_EQ(ring.take(length - 10), pattern(length - 10, 1));

  uint32_t space = 0;
  auto* writeAt = static_cast<uint8_t*>(TPCircularBufferWriteSpace(&ring.rb, &space));
  EXPECT_EQ(space, length);
  EXPECT_EQ(writeAt, static_cast<uint8_t*>(ring.rb.buffer) + length - 10);
  const auto block = pattern(100, 42);
  std::memcpy(writeAt, block.data(), block.size());  // crosses the end of the ring
  TPCircularBufferProduce(&ring.rb, 100);
  // Head wraps: (length - 10 + 100) mod length = 90.
  EXPECT_EQ(ring.rb.head, 90u);

  uint32_t filled = 0;
  auto* readAt = static_cast<uint8_t*>(TPCircularBufferReadSpace(&ring.rb, &filled));
  EXPECT_EQ(filled, 100u);
  // The reader gets the writer's address and reads all 100 bytes as one run through the second
  // mapping.
  EXPECT_EQ(readAt, writeAt);
  EXPECT_EQ(std::vector<uint8_t>(readAt, readAt + 100), block);
  // The wrapped part landed at the start of the ring.
  EXPECT_EQ(std::memcmp(ring.rb.buffer, block.data() + 10, 90), 0);
  TPCircularBufferConsume(&ring.rb, 100);
  EXPECT_EQ(ring.rb.tail, 90u);
  EXPECT_EQ(ring.filled(), 0u);
}

TEST(TPCircularBuffer, FullAndEmptyGiveNoPointer) {
  Ring ring(1);
  const uint32_t length = ring.rb.length;
  // Starts at 99 so the test sees the function write 0 instead of leaving the value alone.
  uint32_t available = 99;
  EXPECT_EQ(TPCircularBufferReadSpace(&ring.rb, &available), nullptr);
  EXPECT_EQ(available, 0u);

  ASSERT_TRUE(ring.put(pattern(length - 8, 0)));
  // 9 bytes against 8 free.
  EXPECT_FALSE(ring.put(pattern(9, 0)));  // larger than the free space: nothing written
  EXPECT_EQ(ring.filled(), length - 8);
  EXPECT_EQ(ring.rb.head, length - 8);
  // Fills the last 8 bytes: fillCount reaches length and head wraps to 0, equal to tail.
  ASSERT_TRUE(ring.put(pattern(8, 0)));

  available = 99;
  EXPECT_EQ(TPCircularBufferWriteSpace(&ring.rb, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(ring.rb.head, 0u);
  EXPECT_NE(TPCircularBufferReadSpace(&ring.rb, &available), nullptr);
  EXPECT_EQ(available, length);
}

TEST(TPCircularBuffer, ClearConsumesWhatIsFilled) {
  Ring ring(1);
  TPCircularBufferClear(&ring.rb);  // empty: nothing changes
  EXPECT_EQ(ring.rb.tail, 0u);
  EXPECT_EQ(ring.filled(), 0u);

  // 300 in, 50 out, 70 in: head 370, tail 50, 320 filled; the clear consumes those 320 and moves
  // tail to 370.
  ASSERT_TRUE(ring.put(pattern(300, 0)));
  ring.take(50);
  ASSERT_TRUE(ring.put(pattern(70, 0)));
  TPCircularBufferClear(&ring.rb);
  EXPECT_EQ(ring.rb.tail, 370u);
  EXPECT_EQ(ring.rb.head, 370u);
  EXPECT_EQ(ring.filled(), 0u);
}

TEST(TPCircularBuffer, ProducerClearIsCarriedOutAtTheConsumersNextRead) {
  Ring ring(1);
  const auto before = pattern(1000, 1), after = pattern(300, 2);
  ASSERT_TRUE(ring.put(pattern(200, 0)));
  ring.take(200);
  ASSERT_TRUE(ring.put(before));
  // From the producer side the clear is only requested; the put after it is kept.
  TPCircularBufferRequestClear(&ring.rb);
  ASSERT_TRUE(ring.put(after));
  // Nothing moves until the consumer reads.
  EXPECT_EQ(ring.filled(), 1300u);
  EXPECT_EQ(ring.rb.tail, 200u);

  uint32_t filled = 0;
  // The read first carries out the request, moving tail from 200 to 1200 past the 1000 bytes of
  // before and leaving only the 300 bytes of after.
  auto* at = static_cast<uint8_t*>(TPCircularBufferReadSpace(&ring.rb, &filled));
  ASSERT_EQ(filled, 300u);
  EXPECT_EQ(std::vector<uint8_t>(at, at + 300), after);
  EXPECT_EQ(ring.rb.tail, 1200u);

  // A request already carried out is not repeated; a consumer clear covers a pending one.
  EXPECT_EQ(ring.take(300), after);
  ASSERT_TRUE(ring.put(before));
  TPCircularBufferRequestClear(&ring.rb);
  TPCircularBufferRequestClear(&ring.rb);
  // Two requests followed by a consumer clear empty the ring; the next put and take show no
  // pending request then discards new data.
  TPCircularBufferClear(&ring.rb);
  EXPECT_EQ(ring.filled(), 0u);
  ASSERT_TRUE(ring.put(after));
  EXPECT_EQ(ring.take(300), after);
}

TEST(TPCircularBuffer, CleanupZeroesTheRecordAndItCanBeInitialisedAgain) {
  TPCircularBuffer rb;
  ASSERT_TRUE(TPCircularBufferInit(&rb, 10));
  uint32_t space = 0;
  std::memset(TPCircularBufferWriteSpace(&rb, &space), 1, 10);
  TPCircularBufferProduce(&rb, 10);
  TPCircularBufferRequestClear(&rb);
  // Cleanup with data and a pending request still resets every field checked below, including
  // clearMark.
  TPCircularBufferCleanup(&rb);
  EXPECT_EQ(rb.buffer, nullptr);
  EXPECT_EQ(rb.length, 0u);
  EXPECT_EQ(rb.head, 0u);
  EXPECT_EQ(rb.tail, 0u);
  EXPECT_EQ(rb.fillCount.load(), 0);
  EXPECT_FALSE(rb.atomic);
  EXPECT_EQ(rb.clearMark.load(), 0u);

  ASSERT_TRUE(TPCircularBufferInit(&rb, 2 * pageSize()));
  EXPECT_EQ(rb.length, 2 * pageSize());
  EXPECT_EQ(TPCircularBufferReadSpace(&rb, &space), nullptr);
  TPCircularBufferCleanup(&rb);
  TPCircularBufferCleanup(&rb);  // twice is harmless
}

std::string g_printed;
void capture(const char* text) { g_printed += text; }

TEST(TPCircularBuffer, LengthBeyondTheFillCountRangeFails) {
  g_printed.clear();
  zorvSetPrintHook(capture);
  TPCircularBuffer rb;
  // This length makes Init fail and report through the print hook, leaving no buffer and a zero
  // length.
  EXPECT_FALSE(TPCircularBufferInit(&rb, 0x80000000u));
  zorvSetPrintHook(nullptr);
  EXPECT_EQ(rb.buffer, nullptr);
  EXPECT_EQ(rb.length, 0u);
  EXPECT_NE(g_printed.find("TPCircularBuffer.cpp:"), std::string::npos) << g_printed;
  EXPECT_NE(g_printed.find(": Buffer allocation: "), std::string::npos) << g_printed;
}

TEST(TPCircularBufferDeathTest, MisuseAbortsWithItsMessage) {
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Ring ring(1);
        TPCircularBufferProduce(&ring.rb, ring.rb.length + 1);
      },
      "buffer->fillCount <= buffer->length");
  EXPECT_DEATH(
      {
        Ring ring(1);
        ring.put(pattern(4, 0));
        TPCircularBufferConsume(&ring.rb, 5);
      },
      "buffer->fillCount >= 0");
  // The third argument is a header size; with the correct size a zero length hits the length
  // check, while a size 8 bytes short triggers the header mismatch abort.
  EXPECT_DEATH(
      {
        TPCircularBuffer rb;
        _TPCircularBufferInit(&rb, 0, sizeof(TPCircularBuffer));
      },
      "length > 0");
  EXPECT_DEATH(
      {
        TPCircularBuffer rb;
        _TPCircularBufferInit(&rb, 4096, sizeof(TPCircularBuffer) - 8);
      },
      "TPCircularBuffer: Header version mismatch. Check for old versions of TPCircularBuffer in your project");
}

}  // namespace
}  // namespace zorva
