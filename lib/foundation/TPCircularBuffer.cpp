/*
 * Sets up, tears down and empties a byte ring whose pages are one memory file mapped twice, back
 * to back. Init reserves twice the rounded length of address space, then maps a memory file of
 * that length over both halves, retrying up to kAttempts times and reporting only the last
 * attempt's failure. Cleanup unmaps both halves and zeroes the record. A producer's clear request
 * stores its produced count in clearMark, and the consumer, through ApplyClearRequest, consumes up
 * to that mark.
 */
#include "foundation/TPCircularBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zorv/zorv_log.h>

namespace zorva {
namespace {

// Tries before Init gives up; failures of earlier tries are not printed.
constexpr int kAttempts = 4;

// Strips the directory from __FILE__ so messages show only the file name.
const char* fileName() {
  const char* slash = std::strrchr(__FILE__, '/');
  return slash ? slash + 1 : __FILE__;
}

// Prints a failed step with the kernel's text for `error`.
void reportFailure(int line, const char* step, int error) {
  zorvPrintf("%s:%d: %s: %s\n", fileName(), line, step, std::strerror(error));
}

// Relaxed stores are enough here because Init and Cleanup must not overlap any other use of the
// record.
void zeroRecord(TPCircularBuffer* buffer) {
  buffer->buffer = nullptr;
  buffer->length = 0;
  buffer->tail = 0;
  buffer->head = 0;
  buffer->fillCount.store(0, std::memory_order_relaxed);
  buffer->atomic = false;
  buffer->produced = 0;
  buffer->consumed = 0;
  buffer->clearMark.store(0, std::memory_order_relaxed);
}

// Releases `size` bytes at `address`; reports a failure when `last` is set.
void release(void* address, size_t size, bool last, int line) {
  if (munmap(address, size) != 0 && last) reportFailure(line, "Buffer deallocation", errno);
}

}  // namespace

void TPCircularBufferFatal(const char* expression, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
}

bool _TPCircularBufferInit(TPCircularBuffer* buffer, uint32_t length, uint32_t structSize) {
  // A zero length aborts before anything is touched.
  if (length == 0) TPCircularBufferFatal("length > 0", __FILE__, __LINE__, __func__);
  if (structSize != sizeof(TPCircularBuffer)) {
    std::fprintf(stderr,
                 "TPCircularBuffer: Header version mismatch. Check for old versions of TPCircularBuffer in "
                 "your project\n");
    std::abort();
  }
  // Zeroing first means every false return leaves the record all zero, as the header promises.
  zeroRecord(buffer);

  const long page = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf reports no page size.
  const uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // Rounds up to whole pages: a length of 5000 with 4096-byte pages gives (5000 + 4095) / 4096 = 2
  // pages, or 8192 bytes.
  const uint64_t rounded = (static_cast<uint64_t>(length) + pageSize - 1) / pageSize * pageSize;
  // The fill count is a signed 32-bit value: a larger ring could not be filled.
  if (rounded > static_cast<uint64_t>(INT32_MAX)) {
    reportFailure(__LINE__, "Buffer allocation", EINVAL);
    return false;
  }
  const size_t size = static_cast<size_t>(rounded);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const bool last = attempt == kAttempts;

    // Reserve twice the length of address space, then lay the same memory file
    // over both halves.
    void* reserved = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      if (last) {
        reportFailure(__LINE__, "Buffer allocation", errno);
        return false;
      }
      continue;
    }
    char* const address = static_cast<char*>(reserved);

    // Both halves map this one file, so bytes written through the upper half show up at the same
    // offsets in the lower half.
    const int fd = memfd_create("TPCircularBuffer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int error = errno;
      if (fd >= 0) close(fd);
      release(address, 2 * size, last, __LINE__);
      if (last) {
        reportFailure(__LINE__, "Buffer allocation", error);
        return false;
      }
      continue;
    }

    void* lower = mmap(address, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void* upper = MAP_FAILED;
    // errno is saved right after each mmap, before close() can overwrite it.
    int error = errno;
    if (lower != MAP_FAILED) {
      upper = mmap(address + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
      error = errno;
    }
    // The mappings keep the file's memory alive, so the descriptor is not needed afterwards.
    close(fd);
    if (lower == MAP_FAILED || upper == MAP_FAILED) {
      release(address, 2 * size, last, __LINE__);
      if (last) {
        reportFailure(__LINE__, "Remap buffer memory", error);
        return false;
      }
      continue;
    }
    // Mappings that did not land at the reserved addresses are undone, and the attempt is retried.
    if (lower != address || upper != address + size) {
      release(address, 2 * size, last, __LINE__);
      if (lower != address && lower != MAP_FAILED) munmap(lower, size);
      if (upper != address + size && upper != MAP_FAILED) munmap(upper, size);
      if (last) {
        std::printf("Couldn't map buffer memory to end of buffer\n");
        return false;
      }
      continue;
    }

    buffer->buffer = address;
    // The stored length is the rounded size, which may exceed the requested length.
    buffer->length = static_cast<uint32_t>(size);
    buffer->tail = 0;
    buffer->head = 0;
    buffer->fillCount.store(0, std::memory_order_release);
    buffer->atomic = true;
    return true;
  }
  return false;
}

void TPCircularBufferCleanup(TPCircularBuffer* buffer) {
  if (!buffer) return;
  if (buffer->buffer && buffer->length > 0) {
    // Unmaps both halves at once, since they are adjacent.
    munmap(buffer->buffer, 2 * static_cast<size_t>(buffer->length));
  }
  zeroRecord(buffer);
}

void TPCircularBufferClear(TPCircularBuffer* buffer) {
  if (!buffer || !buffer->buffer) return;
  uint32_t filled = 0;
  // ReadSpace applies any pending clear request first, then reports what is still filled.
  if (TPCircularBufferReadSpace(buffer, &filled) && filled > 0) {
    TPCircularBufferConsume(buffer, filled);
  }
}

void TPCircularBufferRequestClear(TPCircularBuffer* buffer) {
  if (!buffer || !buffer->buffer) return;
  // clearMark is set from the producer-only count; the release pairs with the acquire in
  // ReadSpace.
  buffer->clearMark.store(buffer->produced, std::memory_order_release);
}

void TPCircularBufferApplyClearRequest(TPCircularBuffer* buffer) {
  const uint64_t mark = buffer->clearMark.load(std::memory_order_acquire);
  // A mark at or below the consumed count is already satisfied: with a mark of 100 and 120 bytes
  // consumed, nothing happens.
  if (mark <= buffer->consumed) return;
  // Everything up to the mark was produced before the request, so it is all
  // still in the ring: the fill count cannot be below this.
  TPCircularBufferConsume(buffer, static_cast<uint32_t>(mark - buffer->consumed));
}

void TPCircularBufferSetAtomic(TPCircularBuffer* buffer, bool atomic) {
  if (!buffer) return;
  buffer->atomic = atomic;
}

}  // namespace zorva
