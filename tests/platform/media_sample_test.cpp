/*
 * Unit tests for PixelBuffer, PixelBufferPool and MediaSample, driven only through their public
 * calls. The PixelBuffer tests check row alignment, zeroed padding, refusal of bad sizes and
 * formats, and that wrap hands memory to its deleter exactly once, even when it refuses. The pool
 * test follows buffers as they are taken, given back and reused, through a change of shape, past
 * the cap on free buffers, and after the pool itself is gone. The MediaSample tests cover owned
 * and borrowed bytes and how long a keeper lives, retimed and deep copies, how attachments decide
 * key frames and output duration, and samples that carry an image buffer.
 */
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/PixelBuffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace zorva::platform;

namespace {

// allocate zeroes everything; allocateForOverwrite only the padding after each row.
TEST(PixelBufferTest, AllocateAlignsRowsAndZeroes) {
  // Each width runs through both allocators; bytesPerRow must be at least w * 4 rounded up to a
  // multiple of kRowAlignment, so w = 1277 needs at least 5108 bytes a row.
  for (bool overwrite : {false, true}) {
    for (size_t w : {1u, 15u, 16u, 17u, 1280u, 1277u}) {
      SCOPED_TRACE(overwrite ? "allocateForOverwrite" : "allocate");
      auto pb = overwrite ? PixelBuffer::allocateForOverwrite(w, 3) : PixelBuffer::allocate(w, 3);
      ASSERT_TRUE(pb) << w;
      EXPECT_EQ(pb->width(), w);
      EXPECT_EQ(pb->height(), 3u);
      EXPECT_EQ(pb->pixelFormat(), kPixelFormat32BGRA);
      EXPECT_GE(pb->bytesPerRow(), w * 4);
      EXPECT_EQ(pb->bytesPerRow() % PixelBuffer::kRowAlignment, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pb->baseAddress()) % PixelBuffer::kRowAlignment, 0u);
      EXPECT_EQ(pb->dataSize(), pb->bytesPerRow() * 3);
      for (size_t i = 0; i < pb->dataSize(); ++i) {
        // For allocateForOverwrite only the padding is checked, from byte w * 4 of each row on
        // (byte 68 for w = 17); pixel bytes may hold anything.
        if (!overwrite || i % pb->bytesPerRow() >= w * 4) ASSERT_EQ(pb->baseAddress()[i], 0) << i;
      }
      // Writing the very last byte lets a sanitizer catch a block shorter than dataSize.
      pb->baseAddress()[pb->dataSize() - 1] = 0xFF;  // the whole block is writable
    }
  }
}

TEST(PixelBufferTest, AllocateRefusesBadSizes) {
  EXPECT_FALSE(PixelBuffer::allocate(0, 10));
  EXPECT_FALSE(PixelBuffer::allocate(10, 0));
  EXPECT_FALSE(PixelBuffer::allocate(PixelBuffer::kMaxDimension + 1, 1));
  // A height of SIZE_MAX, and a width whose times four passes SIZE_MAX, must be refused rather
  // than wrap round to a small block.
  EXPECT_FALSE(PixelBuffer::allocate(1, SIZE_MAX));
  EXPECT_FALSE(PixelBuffer::allocate(SIZE_MAX / 4 + 1, 1));
  // A format other than the 32-bit ones is refused; ARGB and RGBA are taken like the default BGRA.
  EXPECT_FALSE(PixelBuffer::allocate(4, 4, fourCC("420v")));
  EXPECT_TRUE(PixelBuffer::allocate(4, 4, kPixelFormat32ARGB));
  EXPECT_FALSE(PixelBuffer::allocateForOverwrite(0, 10));
  EXPECT_FALSE(PixelBuffer::allocateForOverwrite(PixelBuffer::kMaxDimension + 1, 1));
  EXPECT_FALSE(PixelBuffer::allocateForOverwrite(4, 4, fourCC("420v")));
  EXPECT_TRUE(PixelBuffer::allocateForOverwrite(4, 4, kPixelFormat32RGBA));
}

TEST(PixelBufferTest, WrapRunsTheDeleterExactlyOnce) {
  int calls = 0;
  uint8_t* seen = nullptr;
  auto counting = [&](uint8_t* p) {
    ++calls;
    seen = p;
    std::free(p);
  };
  // 64 bytes: 8 pixels of 4 bytes in 2 rows, matching the 32 bytes a row given to wrap.
  auto* mem = static_cast<uint8_t*>(std::malloc(8 * 4 * 2));
  {
    auto pb = PixelBuffer::wrap(mem, 8, 2, 32, counting);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->baseAddress(), mem);
    EXPECT_EQ(pb->bytesPerRow(), 32u);
    // The deleter waits for the last reference, so calls stays 0 until second leaves the scope.
    auto second = pb;  // shared: still one owner of the memory
    pb.reset();
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, mem);

  // Refused wraps also hand the memory back through the deleter, once.
  struct Refusal {
    size_t w, h, bpr;
    uint32_t format;
  };
  const Refusal refusals[] = {
      {0, 2, 32, kPixelFormat32BGRA},
      {8, 0, 32, kPixelFormat32BGRA},
      {8, 2, 31, kPixelFormat32BGRA},  // rows shorter than width x 4
      {8, 2, 32, 0},
      {8, SIZE_MAX / 16, SIZE_MAX / 8, kPixelFormat32BGRA},
  };
  for (const auto& r : refusals) {
    calls = 0;
    // Each block goes through the deleter on refusal, so a leak or a second free shows as calls
    // other than 1.
    EXPECT_FALSE(PixelBuffer::wrap(static_cast<uint8_t*>(std::malloc(64)), r.w, r.h, r.bpr, counting, r.format));
    EXPECT_EQ(calls, 1) << r.w << "x" << r.h << " bpr " << r.bpr;
  }
  calls = 0;
  // A null pointer is refused without calling the deleter.
  EXPECT_FALSE(PixelBuffer::wrap(nullptr, 8, 2, 32, counting));
  EXPECT_EQ(calls, 0);
  // Without a deleter the memory stays the caller's.
  uint8_t stackPixels[16] = {};
  // With no deleter the stack array is never freed; 2 rows of 8 bytes fill its 16 bytes.
  auto borrowed = PixelBuffer::wrap(stackPixels, 2, 2, 8, nullptr);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->baseAddress(), stackPixels);
}

// Buffers go round: one given back is handed out again, one still held never is;
// a new shape drops the old buffers; a buffer may outlive its pool.
TEST(PixelBufferPoolTest, ReusesBuffersGivenBackAndFollowsASizeChange) {
  // The argument caps how many free buffers the pool keeps, as the check after the burst of five
  // shows.
  auto pool = PixelBufferPool::make(2);
  auto first = pool->take(1277, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1277u);
  EXPECT_EQ(first->bytesPerRow() % PixelBuffer::kRowAlignment, 0u);
  // Pool buffers come with their row padding zeroed, here from byte 5108 of the row.
  for (size_t i = first->width() * 4; i < first->bytesPerRow(); ++i) ASSERT_EQ(first->baseAddress()[i], 0) << i;
  uint8_t* const firstMemory = first->baseAddress();
  auto held = pool->take(1277, 3);
  ASSERT_TRUE(held);
  EXPECT_NE(held->baseAddress(), firstMemory);
  first.reset();
  // Dropping first gives its memory back to the pool rather than freeing it.
  EXPECT_EQ(pool->freeCount(), 1u);
  for (int frame = 0; frame < 10; ++frame) {
    auto picture = pool->take(1277, 3);
    ASSERT_TRUE(picture);
    // Each picture is dropped at the end of the loop, so the next take gets firstMemory again;
    // held is never handed out, and allocations stay at 2.
    EXPECT_EQ(picture->baseAddress(), firstMemory);
    EXPECT_NE(picture->baseAddress(), held->baseAddress());
  }
  EXPECT_EQ(pool->allocations(), 2u);

  // Another size: new buffers of that size; the free one and the held one,
  // once back, are not kept.
  auto smaller = pool->take(16, 8, kPixelFormat32RGBA);
  // A new size or format empties the free list, and a buffer of the old shape given back later is
  // not kept.
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width(), 16u);
  EXPECT_EQ(smaller->height(), 8u);
  EXPECT_EQ(smaller->pixelFormat(), kPixelFormat32RGBA);
  EXPECT_EQ(pool->freeCount(), 0u);
  held.reset();
  EXPECT_EQ(pool->freeCount(), 0u);
  uint8_t* const smallMemory = smaller->baseAddress();
  smaller.reset();
  EXPECT_EQ(pool->take(16, 8, kPixelFormat32RGBA)->baseAddress(), smallMemory);
  // Three allocations: the two 1277 x 3 buffers and one 16 x 8, which the take above reused.
  EXPECT_EQ(pool->allocations(), 3u);

  // At most mostFree buffers are kept.
  std::vector<PixelBufferRef> many;
  // One of the five reuses the free buffer and four are new; all five come back, but only two are
  // kept.
  for (int i = 0; i < 5; ++i) many.push_back(pool->take(16, 8, kPixelFormat32RGBA));
  many.clear();
  EXPECT_EQ(pool->freeCount(), 2u);

  // Refusals as allocateForOverwrite's.
  EXPECT_FALSE(pool->take(0, 8));
  EXPECT_FALSE(pool->take(PixelBuffer::kMaxDimension + 1, 1));
  EXPECT_FALSE(pool->take(4, 4, fourCC("420v")));

  // A buffer outliving its pool frees its own memory (the sanitizers see a leak
  // or a double free otherwise).
  auto survivor = pool->take(16, 8, kPixelFormat32RGBA);
  // The survivor is written to and released after the pool is gone, so it must free its own
  // memory.
  pool.reset();
  survivor->baseAddress()[0] = 1;
  survivor.reset();
}

TEST(MediaSampleTest, OwnedBorrowedAndCopies) {
  auto owned = MediaSample::createOwned({1, 2, 3});
  EXPECT_TRUE(owned->ownsData());
  EXPECT_EQ(owned->size(), 3u);
  EXPECT_EQ(owned->data()[2], 3);

  auto block = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{9, 8, 7, 6});
  std::weak_ptr<std::vector<uint8_t>> watch = block;
  // The sample points 2 bytes into block, with block as its keeper; watch shows whether any sample
  // still holds it.
  auto borrowed = MediaSample::createBorrowed(block->data() + 1, 2, block);
  const uint8_t* where = block->data() + 1;
  block.reset();
  EXPECT_FALSE(watch.expired());  // kept alive by the sample
  EXPECT_FALSE(borrowed->ownsData());
  EXPECT_EQ(borrowed->data(), where);

  borrowed->setTiming({MediaTime::make(1, 30), MediaTime::make(100, 1000), MediaTime::invalid()});
  // The copy shares bytes and keeper but has its own timing; the second timing field is the
  // presentation time stamp, and the original keeps 100/1000.
  auto retimed = borrowed->copyWithNewTiming({MediaTime::make(1, 25), MediaTime::make(7, 1), MediaTime::invalid()});
  EXPECT_EQ(retimed->data(), where);  // shares the bytes
  EXPECT_EQ(retimed->presentationTimeStamp(), MediaTime::make(7, 1));
  EXPECT_EQ(borrowed->presentationTimeStamp(), MediaTime::make(100, 1000));
  borrowed.reset();
  EXPECT_FALSE(watch.expired());
  retimed.reset();
  // The keeper dies only with the last sample that shares it.
  EXPECT_TRUE(watch.expired());

  // A sample over memory it does not keep alive is copied by a keeper.
  std::vector<uint8_t> transient{5, 6, 7};
  // With no keeper, deepCopy must own its bytes, which overwriting transient then proves.
  auto view = MediaSample::createBorrowed(transient.data(), transient.size(), nullptr);
  view->mutableAttachments().notSync = true;
  auto kept = view->deepCopy();
  transient.assign(3, 0);
  EXPECT_TRUE(kept->ownsData());
  EXPECT_EQ(std::vector<uint8_t>(kept->data(), kept->data() + kept->size()), (std::vector<uint8_t>{5, 6, 7}));
  EXPECT_FALSE(kept->isKeyFrame());
  // Copies own their attachments.
  kept->mutableAttachments().notSync = false;
  EXPECT_FALSE(view->isKeyFrame());
}

TEST(MediaSampleTest, AttachmentsKeyFramesAndDurations) {
  auto s = MediaSample::createOwned({0});
  // Attachments stay null until mutableAttachments makes them; with no notSync mark the sample
  // counts as a key frame.
  EXPECT_EQ(s->attachments(), nullptr);
  EXPECT_TRUE(s->isKeyFrame());  // no "not sync" mark
  auto& a = s->mutableAttachments();
  EXPECT_FALSE(a.notSync.has_value());
  EXPECT_TRUE(s->isKeyFrame());
  a.notSync = false;
  a.dependsOnOthers = false;
  EXPECT_TRUE(s->isKeyFrame());
  // Only notSync set to true makes a non-key frame; dependsOnOthers does not change it.
  a.notSync = true;
  EXPECT_FALSE(s->isKeyFrame());

  s->setTiming({MediaTime::make(2048, 44100), MediaTime::zero(), MediaTime::invalid()});
  EXPECT_EQ(s->outputDuration(), MediaTime::make(2048, 44100));
  // The trim at the start comes off the duration: 2048 − 1024 = 1024 at 44100.
  a.trimDurationAtStart = MediaTime::make(1024, 44100);
  EXPECT_EQ(s->outputDuration(), MediaTime::make(1024, 44100));

  s->setNumSamples(2);
  s->setPacketDescriptions({{0, 0, 300}, {300, 0, 280}});
  EXPECT_EQ(s->numSamples(), 2);
  // startOffset of the second description is 300, where the first one's 300 bytes end.
  EXPECT_EQ(s->packetDescriptions()[1].startOffset, 300);
}

TEST(MediaSampleTest, FormatDescriptionKindsAndImageSamples) {
  AudioStreamBasicDescription asbd;
  asbd.sampleRate = 48000;
  asbd.formatID = kAudioFormatMPEG4AAC;
  asbd.channelsPerFrame = 1;
  auto s = MediaSample::createOwned({});
  // The kind of format description decides which accessor returns it, so an audio one leaves the
  // video accessor null.
  EXPECT_EQ(s->videoFormatDescription(), nullptr);
  s->setFormatDescription(AudioFormatDescription::create(asbd));
  EXPECT_NE(s->audioFormatDescription(), nullptr);
  EXPECT_EQ(s->videoFormatDescription(), nullptr);

  // A null image buffer gives no sample.
  EXPECT_EQ(MediaSample::createForImageBuffer(nullptr, nullptr, {}), nullptr);
  auto pb = PixelBuffer::allocate(4, 4);
  auto image =
      MediaSample::createForImageBuffer(pb, VideoFormatDescription::createForImageBuffer(*pb),
                                        {MediaTime::make(1, 30), MediaTime::make(5, 30), MediaTime::invalid()});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imageBuffer(), pb);
  // An image sample has no byte data; its pixels live in the buffer.
  EXPECT_EQ(image->data(), nullptr);
  EXPECT_NE(image->videoFormatDescription(), nullptr);
  // deepCopy of an image sample shares the same PixelBuffer rather than copying pixels.
  EXPECT_EQ(image->deepCopy()->imageBuffer(), pb);
}

}  // namespace
