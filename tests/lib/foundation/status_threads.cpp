// Statuses read on one thread while their owner replaces them on another: a
// reader never sees half of a change.

#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVPlayerStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace zorva {
namespace {

Error brokenError() { return Error{"com.zorva.castrel", 6, "Broken"}; }

// The owner alternates a whole assignment of the failing status with resetStatus 20000 times while
// this thread copies and describes the shared object. A copy that mixes fields from both, or a
// text matching neither precomputed description, counts as mixed.
TEST(StatusThreads, ReadersSeeWholeStatusesWhileTheOwnerReplacesThem) {
  auto shared = ZORVBroadcastStatus::status();
  const std::string idle = ZORVBroadcastStatus().description();
  ZORVBroadcastStatus failing(ZORVBroadcastStateBroadcasting, brokenError());
  failing.setEvent(ZORVBroadcastEventBitrateReduced);
  failing.setData({{ZORVBroadcastStatusNewBitrateKey, uint64_t{500000}}});
  const std::string failingText = failing.description();

  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2) {
        *shared = failing;
      } else {
        shared->resetStatus();
      }
    }
    done = true;
  });
  int mixed = 0;
  while (!done.load()) {
    const auto copy = shared->copy();
    // Broadcasting marks the failing status: it goes with an error, non-empty data and the
    // reduced-bitrate event, and after a reset all three are gone.
    const bool isFailing = copy->isBroadcasting();
    if (copy->hasError() != isFailing || copy->data().empty() == isFailing ||
        (copy->event() == ZORVBroadcastEventBitrateReduced) != isFailing) {
      ++mixed;
    }
    // The description is read from the shared object, not the copy, so the describing path is
    // checked on its own.
    const std::string text = shared->description();
    if (text != idle && text != failingText) ++mixed;
  }
  owner.join();
  EXPECT_EQ(mixed, 0);
}

// Fields are set one at a time here, so only each single value is checked. The state must be one
// the writer or the factory set, and any error present must be Broken, which is set when i is
// divisible by 3.
TEST(StatusThreads, PlayerStatusFieldsAreReadAndSetAcrossThreads) {
  auto status = ZORVPlayerStatus::statusWithState(ZORVPlayerStateConnecting);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      status->setState(i % 2 ? ZORVPlayerStatePlaying : ZORVPlayerStateBuffering);
      status->setError(i % 3 ? std::optional<Error>() : brokenError());
      status->setData({{"n", i}});
    }
    done = true;
  });
  while (!done.load()) {
    const auto state = status->state();
    EXPECT_TRUE(state == ZORVPlayerStatePlaying || state == ZORVPlayerStateBuffering ||
                state == ZORVPlayerStateConnecting);
    if (auto e = status->error()) EXPECT_EQ(e->description, std::optional<std::string>("Broken"));
    // Each write stores one entry, and the status starts with none.
    EXPECT_LE(status->data().size(), 1u);
  }
  writer.join();
}

}  // namespace
}  // namespace zorva
