#pragma once

// Single-producer, single-consumer byte ring mapped twice back to back.
//
// The ring's pages are one memory file mapped at `buffer` and again right after
// it at `buffer + length`, so the free space and the filled space are always
// one contiguous run from the write and read pointers: no copy is ever split
// at the end of the ring.
//
// Threads: one producer (WriteSpace, Produce, RequestClear) and one consumer
// (ReadSpace, Consume, Clear) at a time, without locks. Only the fill count is
// shared: Produce publishes the written bytes with a release, ReadSpace takes
// them with an acquire, and Consume hands the read space back the same way.
// Init and Cleanup must not overlap any other use.
//
// A producer that wants the ring emptied calls TPCircularBufferRequestClear:
// the consumer drops every byte produced before that call at its next
// ReadSpace (or Clear); bytes produced after the call are kept.
//
// Misuse (producing more than the free space, consuming more than is filled)
// aborts the process with a message, in every build type.

#include <atomic>
#include <cstdint>

#include <zorva/platform/Export.h>

namespace zorva {

struct TPCircularBuffer {
  void* buffer = nullptr;             // first mapping; the second starts at buffer + length
  uint32_t length = 0;                // ring size, a multiple of the page size
  uint32_t tail = 0;                  // read offset (consumer)
  uint32_t head = 0;                  // write offset (producer)
  std::atomic<int32_t> fillCount{0};  // bytes written and not yet read
  bool atomic = false;                // kept for callers that set it; the fill count is always atomic

  // Producer-requested clears.
  uint64_t produced = 0;               // bytes produced since init (producer only)
  uint64_t consumed = 0;               // bytes consumed since init (consumer only)
  std::atomic<uint64_t> clearMark{0};  // `produced` at the last clear request
};

// Sets up the double mapping of `length` bytes rounded up to whole pages. The
// caller passes sizeof(TPCircularBuffer) as `structSize` (use
// TPCircularBufferInit); a mismatch or a length of 0 aborts. Returns false when
// the memory cannot be mapped; the record is then all zero.
ZORVA_EXPORT bool _TPCircularBufferInit(TPCircularBuffer* buffer, uint32_t length, uint32_t structSize);

inline bool TPCircularBufferInit(TPCircularBuffer* buffer, uint32_t length) {
  return _TPCircularBufferInit(buffer, length, static_cast<uint32_t>(sizeof(TPCircularBuffer)));
}

// Releases both mappings and zeroes the record; it can be initialised again.
ZORVA_EXPORT void TPCircularBufferCleanup(TPCircularBuffer* buffer);

// Consumer: consumes everything filled. Bytes produced meanwhile stay.
ZORVA_EXPORT void TPCircularBufferClear(TPCircularBuffer* buffer);

// Producer: asks the consumer to drop everything produced so far.
ZORVA_EXPORT void TPCircularBufferRequestClear(TPCircularBuffer* buffer);

ZORVA_EXPORT void TPCircularBufferSetAtomic(TPCircularBuffer* buffer, bool atomic);

// Aborts with "file:line: function: Assertion `expression' failed."
[[noreturn]] ZORVA_EXPORT void TPCircularBufferFatal(const char* expression, const char* file, int line,
                                                     const char* function);

// Consumer side of a clear request; called by ReadSpace when one is pending.
ZORVA_EXPORT void TPCircularBufferApplyClearRequest(TPCircularBuffer* buffer);

// Producer: where to write and how much room there is; null when the ring is full.
inline void* TPCircularBufferWriteSpace(TPCircularBuffer* buffer, uint32_t* availableBytes) {
  const int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
  const uint32_t space = buffer->length - static_cast<uint32_t>(fill);
  *availableBytes = space;
  if (space == 0) return nullptr;
  return static_cast<char*>(buffer->buffer) + buffer->head;
}

// Producer: publishes `amount` bytes written at the write pointer.
inline void TPCircularBufferProduce(TPCircularBuffer* buffer, uint32_t amount) {
  if (amount == 0) return;
  const int32_t before = buffer->fillCount.fetch_add(static_cast<int32_t>(amount), std::memory_order_release);
  if (static_cast<int64_t>(before) + amount > static_cast<int64_t>(buffer->length)) {
    TPCircularBufferFatal("buffer->fillCount <= buffer->length", __FILE__, __LINE__, __func__);
  }
  buffer->head = static_cast<uint32_t>((static_cast<uint64_t>(buffer->head) + amount) % buffer->length);
  buffer->produced += amount;
}

// Consumer: where to read and how much is filled; null when the ring is empty.
inline void* TPCircularBufferReadSpace(TPCircularBuffer* buffer, uint32_t* availableBytes) {
  if (buffer->clearMark.load(std::memory_order_acquire) > buffer->consumed) {
    TPCircularBufferApplyClearRequest(buffer);
  }
  const int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
  *availableBytes = static_cast<uint32_t>(fill);
  if (fill == 0) return nullptr;
  return static_cast<char*>(buffer->buffer) + buffer->tail;
}

// Consumer: hands `amount` bytes at the read pointer back to the producer.
inline void TPCircularBufferConsume(TPCircularBuffer* buffer, uint32_t amount) {
  if (amount == 0) return;
  const int32_t before = buffer->fillCount.fetch_sub(static_cast<int32_t>(amount), std::memory_order_release);
  if (static_cast<int64_t>(before) - amount < 0) {
    TPCircularBufferFatal("buffer->fillCount >= 0", __FILE__, __LINE__, __func__);
  }
  buffer->tail = static_cast<uint32_t>((static_cast<uint64_t>(buffer->tail) + amount) % buffer->length);
  buffer->consumed += amount;
}

}  // namespace zorva
