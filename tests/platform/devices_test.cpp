// Choosing devices by name: process-wide defaults that reach the twins made
// inside other objects, the fallback to twins on a machine without devices,
// and the WAV file output.

#include <zorva/platform/AudioInputQueue.h>
#include <zorva/platform/AudioOutput.h>
#include <zorva/platform/CaptureDevice.h>
#include <zorva/platform/Devices.h>
#include <zorva/platform/DisplayLink.h>
#include <zorva/platform/SyntheticCamera.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/AudioFormats.h"
#include "support/Commands.h"
#include "support/PlaybackMedia.h"

namespace zorva::platform {
namespace {

using testsupport::linearPCM;

// Fills interleaved buffers with a sine tone on every channel and counts the
// frames it was asked for.
struct Tone {
  // step is the phase advance per frame in radians. For example, 1000 Hz at 48000 frames a second
  // gives 2π/48 ≈ 0.1309.
  Tone(double hz, double rate, uint32_t channels) : step(2 * std::numbers::pi * hz / rate), channels(channels) {}

  // Writes into the first buffer only, as interleaved int16 with room for frames × channels
  // samples; each channel of a frame gets the same value.
  OSStatus fill(uint32_t frames, AudioBufferList& io) {
    auto* out = static_cast<int16_t*>(io.buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto v = int16_t(std::lround(12000 * std::sin(phase)));
      for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = v;
      // Wrapping the phase into [0, 2π) keeps sin accurate over long runs instead of letting the
      // argument grow without bound.
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    rendered += frames;
    return kAudioNoErr;
  }

  const double step;
  const uint32_t channels;
  double phase = 0;
  // Atomic because the output's render thread adds to it while the test thread polls it.
  std::atomic<uint64_t> rendered{0};
};

// Makes its own display link and audio output without naming a device, as a
// player does.
class Renderer {
 public:
  // No device name is passed to either object, so both use the process-wide defaults current at
  // construction; the tests find them again by those names.
  Renderer() {
    link_ = DisplayLink::make([this](DisplayLink&) { ++ticks; }, queue_);
    // Without an output (none found) output_ stays empty and the renders stay 0.
    (void)AudioOutput::make(
        linearPCM(44100, 2),
        [this](const AudioTimeStamp&, uint32_t frames, AudioBufferList& io) {
          // Counts render callbacks. Each callback fills frames × 2 stereo samples with 7, and the
          // tests read that value back through a found handle.
          ++renders;
          auto* out = static_cast<int16_t*>(io.buffers[0].data);
          for (uint32_t i = 0; i < frames * 2; ++i) out[i] = 7;
          return kAudioNoErr;
        },
        &output_);
    // The output is started so that a found handle reports isRunning.
    if (output_) EXPECT_EQ(output_->start(), kAudioNoErr);
  }
  ~Renderer() {
    // Invalidating the link here is what makes ManualDisplayLink::find come back empty once this
    // object is destroyed.
    if (link_) link_->invalidate();
  }

  std::shared_ptr<DisplayLink> link() const { return link_; }
  AudioOutput* output() const { return output_.get(); }

  std::atomic<int> ticks{0};
  std::atomic<int> renders{0};

 private:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("renderer");
  std::shared_ptr<DisplayLink> link_;
  std::unique_ptr<AudioOutput> output_;
};

// The defaults are saved first so the end of the test can check that ScopedDefaultDevices put all
// three back.
TEST(DeviceSelection, ReachesTheManualLinkAndOutputMadeInsideAnotherObject) {
  const DeviceNames before = defaultDevices();
  std::shared_ptr<ManualAudioOutput> handle;
  {
    ScopedDefaultDevices devices(testDevices());
    ASSERT_TRUE(devices.ok());
    auto first = std::make_unique<Renderer>();
    ASSERT_TRUE(first->link());
    ASSERT_TRUE(first->output());

    auto link = ManualDisplayLink::find();
    ASSERT_TRUE(link);
    // find() without a name returns the link on the current default name, which here is the same
    // object the Renderer made.
    EXPECT_EQ(link, first->link());
    EXPECT_TRUE(link->tick());
    EXPECT_TRUE(link->tick());
    // The test relies on tick() running the callback before it returns: the count is already 2
    // right after the two ticks.
    EXPECT_EQ(first->ticks.load(), 2);

    handle = ManualAudioOutput::find();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->device(), "test:");
    EXPECT_TRUE(handle->isRunning());
    // 256 stereo frames give 512 int16 samples, and one render() call is one render callback.
    const auto samples = handle->render(256);
    ASSERT_EQ(samples.size(), 512u);
    EXPECT_EQ(samples.front(), 7);
    EXPECT_EQ(first->renders.load(), 1);

    // A second object on devices of another name: each is found by its name.
    ASSERT_TRUE(setDefaultDevice(DeviceKind::DisplayLink, "test:second"));
    ASSERT_TRUE(setDefaultDevice(DeviceKind::AudioOutput, "test:second"));
    Renderer second;
    EXPECT_EQ(ManualDisplayLink::find("test:second"), second.link());
    EXPECT_EQ(ManualDisplayLink::find(), first->link());
    ASSERT_TRUE(ManualAudioOutput::find("test:second"));
    EXPECT_EQ(ManualAudioOutput::find("test:second")->render(64).size(), 128u);
    EXPECT_EQ(second.renders.load(), 1);
    EXPECT_EQ(first->renders.load(), 1);

    // Once the object lets go of its devices, they are not found, and the
    // handle kept meanwhile neither renders nor starts the output again.
    first.reset();
    EXPECT_FALSE(ManualDisplayLink::find());
    EXPECT_FALSE(ManualAudioOutput::find());
    // The handle kept from before outlives its output: it renders nothing and start fails with
    // kAudioHardwareBadDeviceError.
    EXPECT_TRUE(handle->render(256).empty());
    EXPECT_EQ(handle->start(), kAudioHardwareBadDeviceError);
  }
  // By now the scoped defaults have gone out of scope, so each default must equal its saved value.
  const DeviceNames after = defaultDevices();
  EXPECT_EQ(after.microphone, before.microphone);
  EXPECT_EQ(after.audioOutput, before.audioOutput);
  EXPECT_EQ(after.displayLink, before.displayLink);
}

// Dropping the shared handle from find() does not stop the output that the Renderer owns, and a
// later find still reaches it.
TEST(DeviceSelection, DestroyingAFoundHandleLeavesTheOutputOpen) {
  ScopedDefaultDevices devices(testDevices());
  Renderer renderer;
  ManualAudioOutput::find().reset();
  EXPECT_TRUE(renderer.output()->isRunning());
  auto again = ManualAudioOutput::find();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->render(32).size(), 64u);
}

TEST(DeviceDefaults, NamesOfAnotherKindOrMalformedAreRefused) {
  struct Case {
    DeviceKind kind;
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {DeviceKind::Camera, "test:", true},
      {DeviceKind::Camera, "null:", true},
      {DeviceKind::Camera, "usb:0", false},
      {DeviceKind::Camera, "v4l2:video0", false},
      {DeviceKind::Microphone, "test:hz=880,level=0.25", true},
      {DeviceKind::Microphone, "alsa:plughw:1,0", true},
      {DeviceKind::Microphone, "test:hz=loud", false},
      {DeviceKind::Microphone, "wav:/tmp/in.wav", false},
      {DeviceKind::Microphone, "default", false},
      {DeviceKind::AudioOutput, "null:", true},
      {DeviceKind::AudioOutput, "wav:/tmp/out.wav", true},
      {DeviceKind::AudioOutput, "test:mine", true},
      {DeviceKind::AudioOutput, "wav:", false},
      {DeviceKind::AudioOutput, "null:x", false},
      {DeviceKind::AudioOutput, "hdmi:0", false},
      {DeviceKind::DisplayLink, "display:", true},
      {DeviceKind::DisplayLink, "test:", true},
      {DeviceKind::DisplayLink, "display:60", false},
      {DeviceKind::DisplayLink, "null:", false},
  };
  // Each case runs on empty scoped defaults, so an accepted name from one case cannot leak into
  // the next. A refused name must leave the default as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(deviceKindName(c.kind)) + " " + c.name);
    ScopedDefaultDevices devices({});
    const std::string before = defaultDevice(c.kind);
    EXPECT_EQ(setDefaultDevice(c.kind, c.name), c.accepted);
    EXPECT_EQ(defaultDevice(c.kind), c.accepted ? std::string(c.name) : before);
  }
  // A link on a name that is not a display link's is not made.
  EXPECT_FALSE(DisplayLink::make([](DisplayLink&) {}, nullptr, "null:"));
}

TEST(DeviceDefaults, ScopedDefaultsPutTheCameraListItselfBack) {
  // The outer scope also restores the process's camera list after setDevices replaces it below.
  ScopedDefaultDevices outer({});  // puts back whatever the process had
  auto own = SyntheticCamera::make(SyntheticCameraOptions::back())->device();
  CaptureDevice::setDevices({own});
  {
    ScopedDefaultDevices devices(testDevices());
    EXPECT_EQ(CaptureDevice::deviceNames(), "test:");
    // Under test defaults the list is replaced by its own two devices, and none of them is the
    // synthetic camera set above.
    ASSERT_EQ(CaptureDevice::devices().size(), 2u);
    EXPECT_NE(CaptureDevice::defaultDevice(), own);
  }
  // Leaving the inner scope brings back exactly the list that was set before it, including the
  // empty device names.
  EXPECT_EQ(CaptureDevice::devices(), std::vector<CaptureDeviceRef>{own});
  EXPECT_EQ(CaptureDevice::deviceNames(), "");
}

TEST(DeviceDefaults, MissingDevicesAreReplacedByTheirTwins) {
  // Names of real backends that cannot be opened on any machine. The display link keeps its
  // default, which counts as available.
  ScopedDefaultDevices devices({.camera = "v4l2:/dev/zorva-no-such-camera",
                                .microphone = "alsa:zorva_no_such_pcm",
                                .audioOutput = "alsa:zorva_no_such_pcm"});
  ASSERT_TRUE(devices.ok());
  EXPECT_FALSE(isDeviceAvailable(DeviceKind::Camera));
  EXPECT_FALSE(isDeviceAvailable(DeviceKind::Microphone));
  EXPECT_FALSE(isDeviceAvailable(DeviceKind::AudioOutput));
  EXPECT_TRUE(isDeviceAvailable(DeviceKind::DisplayLink));
  EXPECT_TRUE(isDeviceAvailable(DeviceKind::Microphone, "test:"));

  // Replaced kinds are reported in camera, microphone, output order. A second call finds nothing
  // left to replace.
  const auto replaced = useTwinsForMissingDevices();
  EXPECT_EQ(replaced, (std::vector<DeviceKind>{DeviceKind::Camera, DeviceKind::Microphone, DeviceKind::AudioOutput}));
  EXPECT_EQ(defaultDevice(DeviceKind::Camera), "test:");
  EXPECT_EQ(defaultDevice(DeviceKind::Microphone), "test:");
  EXPECT_EQ(defaultDevice(DeviceKind::AudioOutput), "null:");
  EXPECT_TRUE(useTwinsForMissingDevices().empty());

  // Objects made without a device name now open the twins.
  EXPECT_TRUE(CaptureDevice::defaultDevice());
  std::unique_ptr<AudioInputQueue> input;
  EXPECT_EQ(AudioInputQueue::newInput(
                linearPCM(44100, 1),
                [](AudioInputQueue&, AudioQueueBuffer*, const AudioTimeStamp&, uint32_t,
                   const AudioStreamPacketDescription*) {},
                &input),
            kAudioNoErr);
  std::unique_ptr<AudioOutput> output;
  EXPECT_EQ(AudioOutput::make(
                linearPCM(44100, 2), [](const AudioTimeStamp&, uint32_t, AudioBufferList&) { return 0; }, &output),
            kAudioNoErr);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->device(), "null:");
}

// Each test gets a per-process temporary directory, which TearDown removes with everything written
// into it.
class WavOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zorva_wav_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WavOutput, FileHoldsWhatWasRenderedAndDecodesBackToTheTone) {
  // The test is skipped where ffprobe or ffmpeg cannot be run.
  ZORVA_REQUIRE_COMMANDS("ffprobe ffmpeg");
  constexpr double kRate = 48000;
  constexpr uint32_t kChannels = 2;
  constexpr double kHz = 1000;
  const std::string path = (dir_ / "out.wav").string();
  Tone tone(kHz, kRate, kChannels);
  std::unique_ptr<AudioOutput> out;
  ASSERT_EQ(AudioOutput::make(
                linearPCM(kRate, kChannels),
                [&](const AudioTimeStamp&, uint32_t frames, AudioBufferList& io) { return tone.fill(frames, io); },
                &out, "wav:" + path),
            kAudioNoErr);
  // Two runs: the second goes on writing the same file.
  for (int run = 0; run < 2; ++run) {
    const uint64_t before = tone.rendered.load();
    ASSERT_EQ(out->start(), kAudioNoErr);
    while (tone.rendered.load() < before + 8000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(out->stop(), kAudioNoErr);
  }
  // Expected length from all frames rendered; for example, 16000 frames at 48000 Hz give 1/3 s.
  const double seconds = double(tone.rendered.load()) / kRate;

  std::istringstream probe(testsupport::runCommand(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of "
      "default=noprint_wrappers=1 " +
      testsupport::shellQuote(path)));
  std::map<std::string, std::string> fields;
  // ffprobe prints key=value lines; lines without '=' are skipped.
  for (std::string line; std::getline(probe, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(fields["codec_name"], "pcm_s16le");
  EXPECT_EQ(fields["sample_rate"], "48000");
  EXPECT_EQ(fields["channels"], "2");
  ASSERT_FALSE(fields["duration"].empty());
  // Tolerance of 1024 frames, about 21.3 ms at 48000 Hz.
  EXPECT_NEAR(std::stod(fields["duration"]), seconds, 1024 / kRate);

  const std::string raw =
      testsupport::runCommand("ffmpeg -v error -i " + testsupport::shellQuote(path) + " -f s16le -acodec pcm_s16le -");
  // Each frame is 2 bytes per sample × 2 channels = 4 bytes of s16le.
  const size_t frames = raw.size() / (2 * kChannels);
  ASSERT_NEAR(double(frames) / kRate, seconds, 1024 / kRate);
  const double hz = testsupport::toneFrequency(reinterpret_cast<const int16_t*>(raw.data()), frames, kChannels, kRate);
  // 0.5% of 1000 Hz allows ±5 Hz.
  EXPECT_NEAR(hz, kHz, kHz * 0.005);
}

TEST_F(WavOutput, AFileThatCannotBeCreatedIsABadDevice) {
  std::unique_ptr<AudioOutput> out;
  const auto render = [](const AudioTimeStamp&, uint32_t, AudioBufferList&) { return 0; };
  // A path in a directory that does not exist and an empty path after "wav:" both fail as a bad
  // device and leave out empty.
  EXPECT_EQ(AudioOutput::make(linearPCM(44100, 1), render, &out, "wav:" + (dir_ / "no" / "dir.wav").string()),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioOutput::make(linearPCM(44100, 1), render, &out, "wav:"), kAudioHardwareBadDeviceError);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace zorva::platform
