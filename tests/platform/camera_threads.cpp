// Cameras under concurrent use: sessions started, stopped, reconfigured and dropped
// from several threads while the camera's own thread delivers frames.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/OrientationSource.h>
#include <zorva/platform/SyntheticCamera.h>

using namespace zorva::platform;
using namespace std::chrono_literals;

namespace {

class CountingDelegate final : public CaptureVideoDataOutputDelegate {
 public:
  // The camera calls this on the serial queue the delegate was set with, while the test thread
  // reads frames, hence the atomic counter.
  void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&, const MediaSampleRef& sample,
                                          const CaptureConnectionRef& connection) override {
    // A frame counts only if it has an image buffer and a connection, so an empty sample cannot
    // end the final wait.
    if (sample && sample->imageBuffer() && connection) frames.fetch_add(1);
    // A slow consumer now and then, so that frames are dropped too.
    if (frames.load() % 7 == 0) std::this_thread::sleep_for(2ms);
  }
  std::atomic<int> frames{0};
};

}  // namespace

// Three threads race start/stop, configuration and interruption or orientation changes on one
// session; the only demand afterwards is that the session can still deliver a frame.
TEST(CameraThreads, SessionsSurviveConcurrentControl) {
  auto camera = SyntheticCamera::make(SyntheticCameraOptions::back());
  const auto& device = camera->device();
  auto session = CaptureSession::make();
  session->addInput(CaptureDeviceInput::make(device));
  auto output = CaptureVideoDataOutput::make();
  auto delegate = std::make_shared<CountingDelegate>();
  output->setSampleBufferDelegate(delegate, SerialQueue::make("threads.frames"));
  session->addOutput(output);
  session->setSessionPreset(kCaptureSessionPreset352x288);
  std::atomic<int> notices{0};
  auto token = NotificationCenter::defaultCenter().addObserver(kCaptureSessionWasInterruptedNotification, nullptr,
                                                               [&](const Notification&) { notices.fetch_add(1); });

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      session->startRunning();
      std::this_thread::sleep_for(5ms);
      // Stops only when i is a multiple of 3 (10 of 30 rounds), so startRunning is often called on
      // a session that is already running.
      if (i % 3 == 0) session->stopRunning();
    }
  });
  threads.emplace_back([&] {
    const char* presets[] = {kCaptureSessionPreset352x288, kCaptureSessionPreset640x480, kCaptureSessionPresetLow};
    for (int i = 0; i < 30 && !done; ++i) {
      session->beginConfiguration();
      // i % 3 cycles the three presets: 352x288, 640x480, Low.
      session->setSessionPreset(presets[i % 3]);
      // Device changes are made only while the lock is held, and inside begin/commitConfiguration,
      // so they land together with the preset change.
      if (device->lockForConfiguration()) {
        // The minimum frame duration runs from 1/20 s at i = 0 to 1/29 s at i = 9, then repeats.
        device->setActiveVideoMinFrameDuration(MediaTime::make(1, 20 + i % 10));
        device->setTorchMode(i % 2 ? kCaptureTorchModeOn : kCaptureTorchModeOff);
        // The zoom target cycles through 1.0 to 4.0 at a rate of 3.0.
        device->rampToVideoZoomFactor(1.0 + i % 4, 3.0f);
        device->unlockForConfiguration();
      }
      session->commitConfiguration();
      std::this_thread::sleep_for(3ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      // An interruption is begun and ended back to back, racing the start/stop thread.
      camera->beginInterruption(kCaptureInterruptionReasonVideoDeviceInUseByAnotherClient);
      camera->endInterruption();
      auto connection = output->connectionWithMediaType(kMediaTypeVideo);
      // The video connection may be absent, so it is checked before use.
      if (connection) {
        connection->setVideoOrientation(1 + i % 4);
        connection->setVideoMirrored(i % 2 == 0);
      }
      // i % 7 gives 0 to 6; the orientation source is shared by the whole process.
      OrientationSource::shared().setDeviceOrientation(i % 7);
      std::this_thread::sleep_for(4ms);
    }
  });
  for (auto& t : threads) t.join();
  // Any of the racing threads may have left the session stopped, so it is started again before the
  // wait.
  session->startRunning();
  // Waits for the first counted frame for at most 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (delegate->frames.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GT(delegate->frames.load(), 0);
  session->stopRunning();
  // Resets the shared orientation so later tests do not see the last value set in the loop.
  OrientationSource::shared().setDeviceOrientation(kDeviceOrientationLandscapeLeft);
}

// Ten rounds with varied timing: the last references to a running session and its output are
// dropped while frames are still queued.
TEST(CameraThreads, DroppingARunningSessionWhileFramesAreQueued) {
  for (int round = 0; round < 10; ++round) {
    auto camera = SyntheticCamera::make(SyntheticCameraOptions::back());
    auto delegate = std::make_shared<CountingDelegate>();
    auto queue = SerialQueue::make("threads.drop");
    {
      auto session = CaptureSession::make();
      session->addInput(CaptureDeviceInput::make(camera->device()));
      session->setSessionPreset(kCaptureSessionPreset352x288);
      auto output = CaptureVideoDataOutput::make();
      // Late frames are kept instead of dropped, so deliveries are still pending when the session
      // is destroyed.
      output->setAlwaysDiscardsLateVideoFrames(false);
      output->setSampleBufferDelegate(delegate, queue);
      session->addOutput(output);
      session->startRunning();
      std::thread other([&] { camera->emitFrames(3); });
      // Waits 0, 1 or 2 ms by round % 3, changing where the drop lands in the delivery.
      std::this_thread::sleep_for(1ms * (round % 3));
      other.join();
      // The session and output go here, from this thread, with deliveries pending.
    }
    // Destroying the session must stop the camera's stream.
    EXPECT_FALSE(camera->isStreaming());
    // The delegate and queue outlive the session, so pending deliveries run here against live
    // objects.
    queue->drain();
  }
}
