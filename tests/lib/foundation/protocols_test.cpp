// The component, sink and callback contracts as their consumers use them: a
// sender keeps its members in an ObserverList and calls an optional operation
// only on the members that implement it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/VideoFrameDelegate.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZORVSinks.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"

namespace zorva {
namespace {

using platform::MediaTime;
using platform::PixelBufferRef;
using platform::SerialQueue;

// A frame source's consumer that fans frames out to its sinks, as the video
// device does: frames to every video sink, the optional calls only where
// implemented.
class FanOut final : public VideoFrameDelegate, public ZORVEncoder, public ZORVEncoder::SinkRegistration {
 public:
  // Selector form: every member is held as a ZORVMediaSink, and only members that are also
  // ZORVVideoSink get the frame. So EncodedOnlySink, which is a media sink but not a video sink,
  // is passed over, and its counter stays 0 in the test.
  void didOutputImageBuffer(const PixelBufferRef& buffer, MediaTime pts, MediaTime duration) override {
    sinks_.enumerateObserversForSelector<ZORVVideoSink>(
        [&](const std::shared_ptr<ZORVVideoSink>& s) { s->videoFrameWasCaptured(buffer, pts, duration); });
  }
  // Reaches only sinks that also derive from the nested VideoCaptureInterruptionStarted interface.
  // A FramesOnlySink gets nothing here, even though it is a video sink.
  void videoCaptureInterruptionStarted() override {
    sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureInterruptionStarted>(
        [](const auto& s) { s->videoCaptureInterruptionStarted(); });
  }
  void videoCaptureInterruptionEnded() override {
    sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureInterruptionEnded>(
        [](const auto& s) { s->videoCaptureInterruptionEnded(); });
  }
  // The queue is captured by reference and handed unchanged to each sink that implements
  // VideoCaptureUsingQueue. FullVideoSink logs it by its label.
  void videoCaptureUsingQueue(const std::shared_ptr<SerialQueue>& queue) override {
    sinks_.enumerateObserversForSelector<ZORVVideoSink::VideoCaptureUsingQueue>(
        [&](const auto& s) { s->videoCaptureUsingQueue(queue); });
  }

  // Ignores the config and always returns true; isEncoding reports the flag this sets.
  bool startEncoding(const std::shared_ptr<const ZorvaConfig>&) override { return encoding_ = true; }
  void stopEncoding() override { encoding_ = false; }
  bool isEncoding() const override { return encoding_; }
  // Registration and removal go straight to sinks_, so the next fan-out call already sees the
  // change.
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override { sinks_.addObserver(sink); }
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override { sinks_.removeObserver(sink); }

 private:
  // Holds members by their common media-sink base; each fan-out method picks out, per call, the
  // members that implement the interface it needs.
  ObserverList<ZORVMediaSink> sinks_;
  bool encoding_ = false;
};

// Implements only the required operation.
class FramesOnlySink : public ZORVVideoSink {
 public:
  // Logs "frame " plus the pts numerator and ignores duration. MediaTime::make(1, 30) gives value
  // 1, so the entry reads "frame 1".
  void videoFrameWasCaptured(const PixelBufferRef& buffer, MediaTime pts, MediaTime) override {
    calls.push_back("frame " + std::to_string(pts.value));
    lastBuffer = buffer;
  }
  std::vector<std::string> calls;
  PixelBufferRef lastBuffer;
};

// Inherits FramesOnlySink's calls vector, so frames and the three optional calls land in one log
// in the order they arrived.
class FullVideoSink final : public FramesOnlySink,
                            public ZORVVideoSink::VideoCaptureInterruptionStarted,
                            public ZORVVideoSink::VideoCaptureInterruptionEnded,
                            public ZORVVideoSink::VideoCaptureUsingQueue {
 public:
  void videoCaptureInterruptionStarted() override { calls.push_back("started"); }
  void videoCaptureInterruptionEnded() override { calls.push_back("ended"); }
  void videoCaptureUsingQueue(const std::shared_ptr<SerialQueue>& queue) override {
    // The test's queue comes from SerialQueue::make("capture"), and the test expects "queue
    // capture", so label() returns the name given to make.
    calls.push_back("queue " + queue->label());
  }
};

// Takes encoded media only; no video capture operation at all.
class EncodedOnlySink final : public ZORVMediaSink, public ZORVMediaSink::VideoFrameWasEncoded {
 public:
  // Counts encoded samples. Nothing in FanOut calls this, so the test expects 0.
  void videoFrameWasEncoded(const platform::MediaSampleRef&) override { ++encoded; }
  int encoded = 0;
};

// One sink of each kind shows what a sink receives: only frames, every call in order, or nothing.
// Removing one sink then stops its frames alone.
TEST(VideoSinkProtocol, SinkWithOnlyTheRequiredOperationGetsFramesAndNothingElse) {
  FanOut device;
  auto minimal = std::make_shared<FramesOnlySink>();
  auto full = std::make_shared<FullVideoSink>();
  auto encodedOnly = std::make_shared<EncodedOnlySink>();
  device.registerSink(minimal);
  device.registerSink(full);
  device.registerSink(encodedOnly);

  auto queue = SerialQueue::make("capture");
  auto frame = platform::PixelBuffer::allocate(16, 8);
  ASSERT_TRUE(frame);
  // Calls go through the VideoFrameDelegate interface only, as a frame source would make them.
  VideoFrameDelegate& source = device;
  source.videoCaptureUsingQueue(queue);
  source.didOutputImageBuffer(frame, MediaTime::make(1, 30), MediaTime::make(1, 30));
  source.videoCaptureInterruptionStarted();
  source.videoCaptureInterruptionEnded();
  source.didOutputImageBuffer(frame, MediaTime::make(2, 30), MediaTime::make(1, 30));

  EXPECT_EQ(minimal->calls, (std::vector<std::string>{"frame 1", "frame 2"}));
  EXPECT_EQ(minimal->lastBuffer, frame);
  // The queue call comes first because it was made first; the two frames bracket the interruption
  // pair.
  EXPECT_EQ(full->calls, (std::vector<std::string>{"queue capture", "frame 1", "started", "ended", "frame 2"}));
  EXPECT_EQ(encodedOnly->encoded, 0);

  // After removal, frame 3 reaches only minimal, so full's last entry stays "frame 2".
  device.unregisterSink(full);
  source.didOutputImageBuffer(frame, MediaTime::make(3, 30), MediaTime::make(1, 30));
  EXPECT_EQ(full->calls.back(), "frame 2");
  EXPECT_EQ(minimal->calls.back(), "frame 3");
}

// An object that is a broadcast receiver, a video sink and an audio sink at once
// (as the coordinator is).
class Receiver final : public ZORVVideoSinkInternal,
                       public ZORVAudioSinkInternal,
                       public ZORVAudioSink::CanConvertStreamWithDescription,
                       public ZORVAudioSink::AudioFrameWasCaptured {
 public:
  void startSink(const std::shared_ptr<const ZorvaConfig>&) override { ++starts; }
  void stopSink() override { ++stops; }
  void videoFrameWasCaptured(const PixelBufferRef&, MediaTime, MediaTime) override { ++frames; }
  // Always true. The test reads it through a cast from the media-sink pointer, which shows the
  // internal audio interface is reachable from that base.
  bool captureAACOnly() const override { return true; }
  // Returns the public answer field, true unless a test changes it.
  bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription&) override { return answer; }
  // Adds up byte sizes only; the data pointer is never read.
  void audioFrameWasCaptured(const void*, uint32_t size, MediaTime, double) override { bytes += size; }

  int starts = 0, stops = 0, frames = 0;
  uint32_t bytes = 0;
  bool answer = true;
};

// One Receiver is seen through four base pointers. Every call through any of them lands on the
// same counters.
TEST(SinkProtocols, OneObjectAdoptingSeveralProtocolsIsOneMemberUnderEach) {
  auto receiver = std::make_shared<Receiver>();
  std::shared_ptr<ZORVSink> asSink = receiver;
  std::shared_ptr<ZORVMediaSink> asMedia = receiver;
  std::shared_ptr<ZORVVideoSink> asVideo = receiver;
  std::shared_ptr<ZORVAudioSink> asAudio = receiver;

  ObserverList<ZORVMediaSink> list;
  list.addObserver(asMedia);
  // The test expects a count of 1: the same object added a second time, through another base
  // pointer, is not a second member.
  list.addObserver(std::static_pointer_cast<ZORVMediaSink>(asAudio));
  EXPECT_EQ(list.count(), 1u);

  asSink->startSink(nullptr);
  asSink->stopSink();
  asVideo->videoFrameWasCaptured(nullptr, MediaTime::zero(), MediaTime::zero());
  EXPECT_EQ(receiver->starts, 1);
  EXPECT_EQ(receiver->stops, 1);
  EXPECT_EQ(receiver->frames, 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<ZORVAudioSinkInternal>(asMedia)->captureAACOnly());
  EXPECT_TRUE(std::dynamic_pointer_cast<ZORVSink>(asMedia));
  // Receiver does not derive from AudioLevelDidChange, so the cross-cast yields null even though
  // it is an audio sink.
  EXPECT_FALSE(std::dynamic_pointer_cast<ZORVAudioSink::AudioLevelDidChange>(asMedia));
}

// The coordinator's question to its audio consumers: members that do not
// implement the operation are skipped (YES when nobody implements it); the first
// NO ends the questioning.
bool canConvert(ObserverList<ZORVMediaSink>& sinks, const platform::AudioStreamBasicDescription& format) {
  // Starts at true, so a list where no member implements the operation answers yes.
  bool answer = true;
  sinks.enumerateObserversForSelector<ZORVAudioSink::CanConvertStreamWithDescription>([&](const auto& s) {
    // The enumeration still visits later members, but once answer is false nobody else is asked.
    // With receiver (yes), no and yes in that order, the result is false, no is asked once and yes
    // is asked 0 times.
    if (answer) answer = s->canConvertStreamWithDescription(format);
  });
  return answer;
}

class LevelOnlySink final : public ZORVAudioSink, public ZORVAudioSink::AudioLevelDidChange {
 public:
  // last starts at -1, so a delivered level such as 0.25 is distinguishable from no call.
  void audioLevelDidChange(float level) override { last = level; }
  float last = -1;
};

class CountingConverter final : public ZORVAudioSink, public ZORVAudioSink::CanConvertStreamWithDescription {
 public:
  explicit CountingConverter(bool a) : answer(a) {}
  // Records how often it was asked and the sample rate it was given, so the test can check that
  // the format arrived intact (44100).
  bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription& format) override {
    ++asked;
    lastRate = format.sampleRate;
    return answer;
  }
  bool answer;
  int asked = 0;
  double lastRate = 0;
};

TEST(AudioSinkProtocol, NotImplementingDiffersFromAnsweringNo) {
  platform::AudioStreamBasicDescription pcm;
  pcm.sampleRate = 44100;
  pcm.formatID = platform::kAudioFormatLinearPCM;

  ObserverList<ZORVMediaSink> sinks;
  auto level = std::make_shared<LevelOnlySink>();
  sinks.addObserver(level);
  // The only member does not implement the question, so it is skipped and the answer stays yes.
  // That differs from a member answering no.
  EXPECT_TRUE(canConvert(sinks, pcm));

  auto no = std::make_shared<CountingConverter>(false);
  auto yes = std::make_shared<CountingConverter>(true);
  auto receiver = std::make_shared<Receiver>();
  sinks.addObserver(receiver);
  sinks.addObserver(no);
  sinks.addObserver(yes);
  EXPECT_FALSE(canConvert(sinks, pcm));
  EXPECT_EQ(no->asked, 1);
  EXPECT_EQ(no->lastRate, 44100);
  EXPECT_EQ(yes->asked, 0);

  // The level-only member, which never took part in the conversion question, still gets the level
  // through its own selector.
  sinks.enumerateObserversForSelector<ZORVAudioSink::AudioLevelDidChange>(
      [](const auto& s) { s->audioLevelDidChange(0.25f); });
  EXPECT_EQ(level->last, 0.25f);
}

// A broadcast component with and without the optional sink registration.
class PlainComponent : public ZORVBroadcastComponent {
 public:
  // Returns the same status object that the broadcast methods update, so readers see the latest
  // state.
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override { return status; }
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(const std::shared_ptr<const ZORVStreamConfig>&) override {
    // Each step resets the one shared status to a new state and returns that same pointer instead
    // of a fresh status.
    status->resetStatusWithState(ZORVBroadcastStateReady);
    return status;
  }
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override {
    status->resetStatusWithState(ZORVBroadcastStateBroadcasting);
    return status;
  }
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override {
    status->resetStatusWithState(ZORVBroadcastStateIdle);
    return status;
  }
  std::shared_ptr<ZORVBroadcastStatus> status = ZORVBroadcastStatus::status();
};

class RegisteringComponent final : public PlainComponent, public ZORVBroadcastComponent::SinkRegistration {
 public:
  // Only this subclass implements SinkRegistration, so a selector pass over components reaches it
  // and skips PlainComponent.
  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override { sinks.addObserver(sink); }
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override { sinks.removeObserver(sink); }
  ObserverList<ZORVMediaSink> sinks;
};

// Sink registration is asked of two components, and only the one implementing the optional
// interface takes the sink. Both still take the required broadcast calls.
TEST(BroadcastComponentProtocol, SinkRegistrationOnlyWhereImplemented) {
  auto receiver = std::make_shared<Receiver>();
  auto plain = std::make_shared<PlainComponent>();
  auto registering = std::make_shared<RegisteringComponent>();
  ObserverList<ZORVBroadcastComponent> components;
  components.addObserver(plain);
  components.addObserver(registering);

  int registered = 0;
  components.enumerateObserversForSelector<ZORVBroadcastComponent::SinkRegistration>([&](const auto& c) {
    c->registerSink(receiver);
    ++registered;
  });
  // One call, not two: plain lacks SinkRegistration and is passed over.
  EXPECT_EQ(registered, 1);
  EXPECT_TRUE(registering->sinks.hasObserver(receiver));

  // The block form reaches every component, whether or not it implements the optional interface.
  // The config passed is null and is not read by either component.
  components.enumerateObserversWithBlock([](const auto& c) { c->prepareForBroadcast(nullptr); });
  components.enumerateObserversWithBlock([](const auto& c) { c->startBroadcasting(); });
  EXPECT_TRUE(plain->getStatus()->isBroadcasting());
  EXPECT_TRUE(registering->getStatus()->isBroadcasting());
  // Pointer equality, not value equality: getStatus returns the object held in the status field.
  EXPECT_EQ(plain->getStatus(), plain->status);  // the component's own status object
}

// Status callbacks: a sender reports states and errors to every listener and
// events only to listeners that implement onZORVEvent.
template <class Callback, class Status>
struct Listeners {
  void status(const std::shared_ptr<Status>& s) {
    // State reports go to every listener through the block form, since onZORVStatus is required.
    list.enumerateObserversWithBlock([&](const auto& l) { l->onZORVStatus(s); });
  }
  void error(const std::shared_ptr<Status>& s) {
    list.enumerateObserversWithBlock([&](const auto& l) { l->onZORVError(s); });
  }
  void event(const std::shared_ptr<Status>& s) {
    // The template keyword is needed because list's type depends on Callback. Events use the
    // selector form, so listeners without OnZORVEvent never see them.
    list.template enumerateObserversForSelector<typename Callback::OnZORVEvent>(
        [&](const auto& l) { l->onZORVEvent(s); });
  }
  ObserverList<Callback> list;
};

template <class Callback, class Status>
class RequiredOnly : public Callback {
 public:
  // Logs "status " plus the status description, so expectations can be built from the same
  // description call.
  void onZORVStatus(const std::shared_ptr<Status>& s) override { calls.push_back("status " + s->description()); }
  void onZORVError(const std::shared_ptr<Status>& s) override { calls.push_back("error " + s->description()); }
  std::vector<std::string> calls;
};

template <class Callback, class Status>
class WithEvents final : public RequiredOnly<Callback, Status>, public Callback::OnZORVEvent {
 public:
  void onZORVEvent(const std::shared_ptr<Status>& s) override {
    // Logs the event's integer value as returned by event(), not its description.
    this->calls.push_back("event " + std::to_string(s->event()));
  }
};

// Sends a status, an event, an error and another event to one plain and one eventful listener. The
// plain listener should log only the two required calls; the eventful one logs all four, in
// sending order.
template <class Callback, class Status>
void checkEventsOnlyReachImplementers() {
  Listeners<Callback, Status> sender;
  auto plain = std::make_shared<RequiredOnly<Callback, Status>>();
  auto eventful = std::make_shared<WithEvents<Callback, Status>>();
  sender.list.addObserver(plain);
  sender.list.addObserver(eventful);

  using State = typename Status::StateType;
  sender.status(Status::statusWithState(static_cast<State>(2)));
  sender.event(Status::statusWithState(static_cast<State>(2), ZORVBroadcastEventBitrateReduced));
  sender.error(Status::statusWithStateAndError(static_cast<State>(0), Error{ZorvaCastrelSDKErrorDomain, 6, "Broken"}));
  sender.event(Status::statusWithEvent(ZORVBroadcastEventLowBandwidth));

  // Expected strings are built from freshly made statuses with the same arguments, so the test
  // does not depend on description's exact text.
  const std::string running = Status::statusWithState(static_cast<State>(2))->description();
  const std::string failed =
      "error " + Status::statusWithStateAndError(static_cast<State>(0), Error{ZorvaCastrelSDKErrorDomain, 6, "Broken"})
                     ->description();
  EXPECT_EQ(plain->calls, (std::vector<std::string>{"status " + running, failed}));
  // The numbers in the event entries are those event() returns for the two event constants, in
  // sending order.
  EXPECT_EQ(eventful->calls, (std::vector<std::string>{"status " + running, "event 2", failed, "event 1"}));
}

// The same check runs for both the broadcast and the player callback/status pairs.
TEST(StatusCallbackProtocols, CallbackWithoutOnZORVEventNeverGetsEvents) {
  checkEventsOnlyReachImplementers<ZORVBroadcastStatusCallback, ZORVBroadcastStatus>();
  checkEventsOnlyReachImplementers<ZORVPlayerStatusCallback, ZORVPlayerStatus>();
}

}  // namespace
}  // namespace zorva
