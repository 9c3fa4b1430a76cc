/*
 * Checks the audio session's stored settings, its argument checks, how a preferred sample rate
 * takes effect around activation, the host-side setters that describe the machine, injected host
 * failures, and interruption and route-change notifications. Each fixture test gets a fresh
 * NotificationCenter and a session bound to it, so observers added in one test see only that
 * session's posts; the last test uses the shared session, which posts on the default center. After
 * each call, settings are read back through the getters, and a refused call must leave every
 * getter as it was. Observers added with no queue receive a post before it returns, while
 * observers on a serial queue are checked only after that queue is drained.
 */
#include <zorva/platform/AudioSession.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zorva::platform {
namespace {

// The center is declared before the session, so it is built first and destroyed last; the
// session's reference to it stays valid for the session's whole life.
class AudioSessionTest : public ::testing::Test {
 protected:
  NotificationCenter center;
  AudioSession session{center};
};

TEST_F(AudioSessionTest, CategoryModeAndOptionsAreKept) {
  // Defaults before any call: SoloAmbient, the default mode, and an empty option mask.
  EXPECT_EQ(session.category(), kAudioSessionCategorySoloAmbient);
  EXPECT_EQ(session.mode(), kAudioSessionModeDefault);
  EXPECT_EQ(session.categoryOptions(), 0u);

  AudioSessionError error;
  const uint64_t options = kAudioSessionCategoryOptionMixWithOthers | kAudioSessionCategoryOptionAllowBluetooth |
                           kAudioSessionCategoryOptionDefaultToSpeaker | kAudioSessionCategoryOptionAllowBluetoothA2DP;
  ASSERT_TRUE(session.setCategory(kAudioSessionCategoryRecord, kAudioSessionModeVideoRecording, options, &error));
  EXPECT_EQ(session.category(), kAudioSessionCategoryRecord);
  EXPECT_EQ(session.mode(), kAudioSessionModeVideoRecording);
  // The stored mask is compared against a literal, so this checks the actual bits kept, not just
  // that they round-trip.
  EXPECT_EQ(session.categoryOptions(), 0x2du);

  // The two-argument form keeps the mode.
  ASSERT_TRUE(session.setCategory(kAudioSessionCategoryPlayAndRecord, kAudioSessionCategoryOptionMixWithOthers));
  EXPECT_EQ(session.category(), kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(session.mode(), kAudioSessionModeVideoRecording);
  // A result of 1 rather than a superset of the previous mask shows that options are replaced, not
  // OR'ed into the earlier set.
  EXPECT_EQ(session.categoryOptions(), 1u);
}

TEST_F(AudioSessionTest, InvalidArgumentsFailWithBadParamAndChangeNothing) {
  // Sets a known non-default state first, so each refused case below can be checked for leaving
  // all four settings untouched.
  ASSERT_TRUE(session.setCategory(kAudioSessionCategoryPlayback, kAudioSessionModeMoviePlayback, 1));
  ASSERT_TRUE(session.setPreferredSampleRate(44100));
  struct Case {
    const char* what;
    // The case lambdas capture nothing, so they convert to plain function pointers.
    bool (*call)(AudioSession&, AudioSessionError*);
  } cases[] = {
      {"unknown option bit",
       [](AudioSession& s, AudioSessionError* e) { return s.setCategory(kAudioSessionCategoryRecord, 0x80, e); }},
      {"category out of range",
       [](AudioSession& s, AudioSessionError* e) {
         // 42 lies outside the category enum, and -1 below it on the mode side; both must be
         // refused instead of stored.
         return s.setCategory(static_cast<AudioSessionCategory>(42), kAudioSessionModeDefault, 0, e);
       }},
      {"mode out of range",
       [](AudioSession& s, AudioSessionError* e) {
         return s.setCategory(kAudioSessionCategoryRecord, static_cast<AudioSessionMode>(-1), 0, e);
       }},
      {"negative rate", [](AudioSession& s, AudioSessionError* e) { return s.setPreferredSampleRate(-1, e); }},
      {"NaN rate",
       [](AudioSession& s, AudioSessionError* e) {
         return s.setPreferredSampleRate(std::numeric_limits<double>::quiet_NaN(), e);
       }},
      {"infinite rate",
       [](AudioSession& s, AudioSessionError* e) {
         return s.setPreferredSampleRate(std::numeric_limits<double>::infinity(), e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AudioSessionError error;
    EXPECT_FALSE(c.call(session, &error));
    EXPECT_EQ(error.code, kAudioSessionErrorBadParam);
    EXPECT_FALSE(error.description.empty());
    // With no error object, a refused call still just returns false.
    EXPECT_FALSE(c.call(session, nullptr));  // no error object: still just false
    EXPECT_EQ(session.category(), kAudioSessionCategoryPlayback);
    EXPECT_EQ(session.mode(), kAudioSessionModeMoviePlayback);
    EXPECT_EQ(session.categoryOptions(), 1u);
    EXPECT_EQ(session.preferredSampleRate(), 44100);
  }
}

TEST_F(AudioSessionTest, PreferredRateTakesEffectOnActivationWithinTheHardwareRange) {
  struct Case {
    double preferred;
    double current;
  } cases[] = {{0, 48000}, {44100, 44100}, {8000, 8000}, {192000, 192000}, {4000, 48000}, {384000, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    ASSERT_TRUE(session.setPreferredSampleRate(c.preferred));
    // A preference alone does not change the current rate; only setActive(true) applies it.
    EXPECT_EQ(session.sampleRate(), 48000);  // not before activation
    ASSERT_TRUE(session.setActive(true));
    EXPECT_TRUE(session.isActive());
    EXPECT_EQ(session.sampleRate(), c.current);
    // The I/O buffer holds 1024 frames at the current rate, e.g. 1024 / 44100 ≈ 0.02322 s.
    EXPECT_DOUBLE_EQ(session.ioBufferDuration(), 1024 / c.current);
    ASSERT_TRUE(session.setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation));
    EXPECT_FALSE(session.isActive());
    // Deactivation drops the preference's effect and returns to the hardware rate.
    EXPECT_EQ(session.sampleRate(), 48000);
  }
}

TEST_F(AudioSessionTest, HostDescribesTheMachine) {
  // Host defaults: one input channel and no other audio playing.
  EXPECT_EQ(session.inputNumberOfChannels(), 1);
  EXPECT_FALSE(session.isOtherAudioPlaying());
  session.setHardwareSampleRate(44100);
  session.setInputNumberOfChannels(2);
  session.setOtherAudioPlaying(true);
  EXPECT_EQ(session.sampleRate(), 44100);
  EXPECT_EQ(session.inputNumberOfChannels(), 2);
  EXPECT_TRUE(session.isOtherAudioPlaying());

  // A preferred rate in force survives a hardware change; without one the new
  // hardware rate is current at once. Nonsense rates are ignored.
  ASSERT_TRUE(session.setPreferredSampleRate(16000));
  ASSERT_TRUE(session.setActive(true));
  // While active with a preference in force, a hardware rate change leaves the preferred 16000
  // current; the new 96000 shows only after deactivation.
  session.setHardwareSampleRate(96000);
  EXPECT_EQ(session.sampleRate(), 16000);
  ASSERT_TRUE(session.setActive(false));
  EXPECT_EQ(session.sampleRate(), 96000);
  // Zero and NaN hardware rates are ignored, so 96000 stays current.
  session.setHardwareSampleRate(0);
  session.setHardwareSampleRate(std::nan(""));
  EXPECT_EQ(session.sampleRate(), 96000);

  // reset restores the host defaults and drops the preference, leaving the rate at 48000.
  session.reset();
  EXPECT_EQ(session.sampleRate(), 48000);
  EXPECT_EQ(session.preferredSampleRate(), 0);
  EXPECT_EQ(session.inputNumberOfChannels(), 1);
  EXPECT_FALSE(session.isOtherAudioPlaying());
}

TEST_F(AudioSessionTest, RefusedOperationsReportTheHostsErrorUntilCleared) {
  // The injected error is returned as given; its code is later compared against a literal,
  // unchanged.
  const AudioSessionError busy{kAudioSessionErrorInsufficientPriority, "The microphone is in use."};
  for (auto op : {AudioSessionOperation::Activate, AudioSessionOperation::Deactivate,
                  AudioSessionOperation::SetCategory, AudioSessionOperation::SetPreferredSampleRate}) {
    // The same failure is armed for all four operations, so each is refused independently.
    session.setFailure(op, busy);
  }
  AudioSessionError error;
  EXPECT_FALSE(session.setActive(true, 0, &error));
  EXPECT_EQ(error.code, 0x21707269);
  EXPECT_EQ(error.description, "The microphone is in use.");
  EXPECT_FALSE(session.isActive());
  EXPECT_FALSE(session.setCategory(kAudioSessionCategoryRecord, 4, &error));
  EXPECT_EQ(session.category(), kAudioSessionCategorySoloAmbient);
  EXPECT_FALSE(session.setPreferredSampleRate(44100, &error));
  EXPECT_EQ(session.preferredSampleRate(), 0);

  // Clearing only Activate lets activation succeed while Deactivate stays armed, so deactivation
  // then fails and the session stays active.
  session.setFailure(AudioSessionOperation::Activate, std::nullopt);
  ASSERT_TRUE(session.setActive(true));
  error = {};
  EXPECT_FALSE(session.setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &error));
  EXPECT_EQ(error.code, kAudioSessionErrorInsufficientPriority);
  EXPECT_TRUE(session.isActive());

  // After reset, every operation that was armed succeeds again.
  session.reset();  // clears every failure
  EXPECT_TRUE(session.setActive(false));
  EXPECT_TRUE(session.setCategory(kAudioSessionCategoryRecord, 4));
  EXPECT_TRUE(session.setPreferredSampleRate(44100));
}

// name and userInfo are copied out because the Notification is only borrowed during the call;
// activeDuringCall records the session's state at the moment of delivery.
struct Seen {
  std::string name;
  UserInfo info;
  bool activeDuringCall;
};

TEST_F(AudioSessionTest, InterruptionsReachObserversWithTheirUserInfo) {
  std::vector<Seen> seen;
  // With no queue, the observer runs inside the post, so seen is complete as soon as
  // postInterruption returns; the observer can call back into the session from there.
  ObserverToken token = center.addObserver(kAudioSessionInterruptionNotification, nullptr, [&](const Notification& n) {
    seen.push_back({n.name, n.userInfo, session.isActive()});  // calls back into the session
  });
  ASSERT_TRUE(session.setActive(true));

  session.postInterruption(kAudioSessionInterruptionTypeBegan, kAudioSessionInterruptionOptionShouldResume);
  session.postInterruption(kAudioSessionInterruptionTypeEnded, kAudioSessionInterruptionOptionShouldResume);
  // Type 7 matches neither named type and is still posted, with its value passed through.
  session.postInterruption(7);

  ASSERT_EQ(seen.size(), 3u);
  // A Notification is rebuilt from the copies to use its typed value<T> lookup on the stored
  // userInfo.
  Notification began{seen[0].name, seen[0].info};
  EXPECT_EQ(began.name, "ZORVAudioSessionInterruptionNotification");
  ASSERT_NE(began.value<uint64_t>(kAudioSessionInterruptionTypeKey), nullptr);
  EXPECT_EQ(*began.value<uint64_t>(kAudioSessionInterruptionTypeKey), 1u);
  EXPECT_EQ(began.userInfo.count(kAudioSessionInterruptionOptionKey), 0u);  // options go with Ended only
  EXPECT_FALSE(seen[0].activeDuringCall);                                   // an interruption ends the activation

  Notification ended{seen[1].name, seen[1].info};
  ASSERT_NE(ended.value<uint64_t>(kAudioSessionInterruptionTypeKey), nullptr);
  EXPECT_EQ(*ended.value<uint64_t>(kAudioSessionInterruptionTypeKey), 0u);
  ASSERT_NE(ended.value<uint64_t>(kAudioSessionInterruptionOptionKey), nullptr);
  EXPECT_EQ(*ended.value<uint64_t>(kAudioSessionInterruptionOptionKey), 1u);
  EXPECT_FALSE(seen[1].activeDuringCall);  // not resumed by itself

  Notification other{seen[2].name, seen[2].info};
  ASSERT_NE(other.value<uint64_t>(kAudioSessionInterruptionTypeKey), nullptr);
  EXPECT_EQ(*other.value<uint64_t>(kAudioSessionInterruptionTypeKey), 7u);
}

TEST_F(AudioSessionTest, RouteChangesReachObserversOnTheirQueue) {
  auto queue = SerialQueue::make("route.observer");
  std::vector<uint64_t> reasons;
  bool allOnQueue = true;
  // Observers given a queue are called on that queue, not inside the post, so results are read
  // only after the drain.
  ObserverToken token = center.addObserver(kAudioSessionRouteChangeNotification, queue, [&](const Notification& n) {
    allOnQueue = allOnQueue && queue->isCurrent();
    const uint64_t* reason = n.value<uint64_t>(kAudioSessionRouteChangeReasonKey);
    // 12345 marks a missing reason key, so an absent key would show up in the final comparison.
    reasons.push_back(reason ? *reason : 12345);
  });
  for (uint64_t reason : std::vector<uint64_t>{kAudioSessionRouteChangeReasonNewDeviceAvailable,
                                               kAudioSessionRouteChangeReasonCategoryChange, 5, 99}) {
    session.postRouteChange(reason);
  }
  // drain runs every delivery queued by the four posts before the checks.
  queue->drain();
  EXPECT_TRUE(allOnQueue);
  // Reasons arrive in post order; the named reasons equal 1 and 3, and the unnamed 5 and 99 pass
  // through unchanged.
  EXPECT_EQ(reasons, (std::vector<uint64_t>{1, 3, 5, 99}));
}

TEST(AudioSessionShared, PostsOnTheDefaultCenter) {
  AudioSession& shared = AudioSession::shared();
  // shared() returns the same instance on every call.
  EXPECT_EQ(&shared, &AudioSession::shared());
  int routeChanges = 0;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(kAudioSessionRouteChangeNotification, nullptr,
                                                                        [&](const Notification&) { ++routeChanges; });
  shared.postRouteChange(kAudioSessionRouteChangeReasonOldDeviceUnavailable);
  // The shared session posts on the default center, and an observer there with no queue has
  // already run by the time the post returns.
  EXPECT_EQ(routeChanges, 1);
}

}  // namespace
}  // namespace zorva::platform
