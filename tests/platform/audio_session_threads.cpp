/*
 * Stress tests that drive shared platform objects from several threads at once. In the first, one
 * thread configures and toggles an AudioSession, a second posts interruption and route-change
 * notices whose observers read the session back, and a third changes host-side values and injected
 * activation failures. In the second, provider and answer changes on CapturePermissions race
 * against status queries and access requests. Both tests count callbacks in atomics and check the
 * totals only after the threads have finished, so a lost or doubled notice or completion fails the
 * test.
 */
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/CapturePermissions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorva::platform {
namespace {

// The application configures and activates the session while the host posts
// interruptions and route changes whose observers read the session back.
TEST(AudioSessionThreads, ConfigurationAndNoticesFromManyThreads) {
  NotificationCenter center;
  AudioSession session(center);
  // Both observers add to this counter. The posting thread posts one interruption and one route
  // change in each of its 200 rounds, so the expected total is 2 * kRounds = 400.
  std::atomic<int> notices{0};
  ObserverToken interruptions =
      center.addObserver(kAudioSessionInterruptionNotification, nullptr, [&](const Notification&) {
        (void)session.isActive();
        notices.fetch_add(1);
      });
  ObserverToken routes = center.addObserver(kAudioSessionRouteChangeNotification, nullptr, [&](const Notification&) {
    (void)session.sampleRate();
    notices.fetch_add(1);
  });

  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      session.setCategory(i % 2 ? kAudioSessionCategoryRecord : kAudioSessionCategoryPlayback,
                          kAudioSessionModeVideoRecording, kAudioSessionCategoryOptionMixWithOthers);
      session.setPreferredSampleRate(i % 2 ? 44100 : 48000);
      session.setActive(true);
      session.setActive(false, kAudioSessionSetActiveOptionNotifyOthersOnDeactivation);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      session.postInterruption(i % 2 ? kAudioSessionInterruptionTypeBegan : kAudioSessionInterruptionTypeEnded);
      session.postRouteChange(kAudioSessionRouteChangeReasonNewDeviceAvailable);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      session.setHardwareSampleRate(i % 2 ? 44100 : 96000);
      session.setOtherAudioPlaying(i % 2);
      session.setFailure(AudioSessionOperation::Activate,
                         i % 3 ? std::nullopt : std::optional<AudioSessionError>({kAudioSessionErrorBadParam, "no"}));
      (void)session.ioBufferDuration();
      (void)session.category();
    }
  });
  // The count is checked right after the joins, so each notice is expected to have reached its
  // observer by the time its post call returned.
  for (auto& t : threads) t.join();
  EXPECT_EQ(notices.load(), 2 * kRounds);
}

TEST(CapturePermissionsThreads, ProviderChangesWhileAnswering) {
  CapturePermissions permissions;
  std::atomic<int> completions{0};
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      permissions.setFixedAnswer(CaptureMediaType::Video, kCaptureAuthorizationNotDetermined, true);
      permissions.setProvider([](CaptureMediaType) { return kCaptureAuthorizationAuthorized; });
      // Paths that do not exist, so switching to device-node answers races the other setters
      // without opening any real node.
      permissions.useDeviceNodes("/nonexistent", "/nonexistent");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)permissions.authorizationStatus(i % 2 ? CaptureMediaType::Video : CaptureMediaType::Audio);
      permissions.requestAccess(CaptureMediaType::Video, [&](bool) { completions.fetch_add(1); });
    }
  });
  for (auto& t : threads) t.join();
  while (completions.load() < kRounds) std::this_thread::yield();
  EXPECT_EQ(completions.load(), kRounds);
}

}  // namespace
}  // namespace zorva::platform
