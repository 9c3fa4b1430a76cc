// One producer and one consumer thread pass sequence numbers through a
// one-page ring, so the data crosses the end of the ring constantly.

#include "foundation/TPCircularBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace zorva {
namespace {

constexpr uint32_t kCount = 200'000;

// Writes blocks of 1 to 37 numbers; every `clearEvery` blocks (0: never) asks
// the consumer to drop what is in the ring.
void produce(TPCircularBuffer* rb, uint32_t clearEvery) {
  uint32_t next = 1, blocks = 0;
  while (next <= kCount) {
    const uint32_t want = 1 + (next * 13) % 37;
    const uint32_t n = std::min(want, kCount - next + 1);
    uint32_t space = 0;
    auto* at = static_cast<uint8_t*>(TPCircularBufferWriteSpace(rb, &space));
    if (!at || space < n * 4) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i, ++next) std::memcpy(at + 4 * i, &next, 4);
    TPCircularBufferProduce(rb, n * 4);
    if (clearEvery && ++blocks % clearEvery == 0 && next <= kCount) TPCircularBufferRequestClear(rb);
  }
}

// Reads until the last number and returns what it saw, in order.
std::vector<uint32_t> consume(TPCircularBuffer* rb) {
  std::vector<uint32_t> seen;
  uint32_t last = 0;
  while (last != kCount) {
    uint32_t filled = 0;
    auto* at = static_cast<uint8_t*>(TPCircularBufferReadSpace(rb, &filled));
    if (!at) {
      std::this_thread::yield();
      continue;
    }
    const uint32_t take = std::min<uint32_t>(filled / 4, 1 + seen.size() % 23);
    for (uint32_t i = 0; i < take; ++i) {
      std::memcpy(&last, at + 4 * i, 4);
      seen.push_back(last);
    }
    TPCircularBufferConsume(rb, take * 4);
  }
  return seen;
}

TEST(TPCircularBufferThreads, SequenceArrivesWholeAndInOrder) {
  TPCircularBuffer rb;
  ASSERT_TRUE(TPCircularBufferInit(&rb, 1));
  std::thread producer(produce, &rb, 0);
  auto seen = consume(&rb);
  producer.join();
  ASSERT_EQ(seen.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(seen[i], i + 1) << "at " << i;
  }
  TPCircularBufferCleanup(&rb);
}

TEST(TPCircularBufferThreads, ProducerClearsDropWholeBlocksOnly) {
  TPCircularBuffer rb;
  ASSERT_TRUE(TPCircularBufferInit(&rb, 1));
  std::thread producer(produce, &rb, 50);
  auto seen = consume(&rb);
  producer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kCount);
  // Numbers only ever increase; gaps come from clears, never from torn reads.
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
  }
  TPCircularBufferCleanup(&rb);
}

}  // namespace
}  // namespace zorva
