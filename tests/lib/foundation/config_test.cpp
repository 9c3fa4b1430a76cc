/*
 * Checks the three configuration classes, ZORVMediaConfig, ZORVStreamConfig and ZorvaConfig, for
 * their defaults, presets, clamping setters, broadcast validation, equality, copies, debug texts
 * and keyed-archive round trips. The qualified calls such as c.ZORVMediaConfig::debugDescription()
 * show that ZorvaConfig is built on both base classes, so each test can compare one class against
 * another. customize() moves every setting away from its default, and allSettings() turns a whole
 * configuration into one string, so two configurations can be compared in a single EXPECT_EQ. The
 * archive tests go through JSON: archiveJson() encodes a configuration and parses it as
 * ordered_json, so key order stays visible and single values can be edited, and decoderOf() turns
 * the edited JSON back into a decoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <zorva/platform/KeyedArchive.h>
#include <nlohmann/json.hpp>

#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVMediaConfig.h"
#include "zorva/foundation/ZORVStreamConfig.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;
using Json = nlohmann::ordered_json;

// --- defaults and presets --------------------------------------------------------

TEST(Config, DefaultsOfAFreshConfiguration) {
  // Every boolean, integer and float getter is widened to double so that one table covers them
  // all. 0.75 is exact in both float and double, so the exact EXPECT_EQ also holds for the scaling
  // factor.
  ZorvaConfig c;
  struct Row {
    const char* field;
    double got;
    double want;
  } rows[] = {
      {"videoEnabled", double(c.videoEnabled()), 1},
      {"audioEnabled", double(c.audioEnabled()), 1},
      {"videoWidth", double(c.videoWidth()), 640},
      {"videoHeight", double(c.videoHeight()), 480},
      {"videoFrameRate", double(c.videoFrameRate()), 30},
      {"videoKeyFrameInterval", double(c.videoKeyFrameInterval()), 30},
      {"videoBitrate", double(c.videoBitrate()), 1500000},
      {"videoBitrateLowBandwidthScalingFactor", double(c.videoBitrateLowBandwidthScalingFactor()), 0.75},
      {"videoFrameBufferSizeMultiplier", double(c.videoFrameBufferSizeMultiplier()), 4},
      {"videoFrameRateLowBandwidthSkipCount", double(c.videoFrameRateLowBandwidthSkipCount()), 4},
      {"videoRenderingMethod", double(c.videoRenderingMethod()), 1},
      {"capturedVideoRotates", double(c.capturedVideoRotates()), 1},
      {"videoPreviewRotates", double(c.videoPreviewRotates()), 0},
      {"broadcastVideoOrientation", double(c.broadcastVideoOrientation()), 0},
      {"broadcastScaleMode", double(c.broadcastScaleMode()), 0},
      {"mirrorFrontCamera", double(c.mirrorFrontCamera()), 1},
      {"allowHLSPlayback", double(c.allowHLSPlayback()), 0},
      {"backgroundBroadcastEnabled", double(c.backgroundBroadcastEnabled()), 0},
      {"audioChannels", double(c.audioChannels()), 2},
      {"audioSampleRate", double(c.audioSampleRate()), 0},
      {"audioBitrate", double(c.audioBitrate()), 0},
      {"portNumber", double(c.portNumber()), 1935},
      {"ZORVMediaConfigVersion", double(c.ZORVMediaConfigVersion()), 0},
      {"ZORVStreamConfigVersion", double(c.ZORVStreamConfigVersion()), 0},
      {"ZorvaConfigVersion", double(c.ZorvaConfigVersion()), 0},
      {"toPreset", double(c.toPreset()), 1},
  };
  // The field name goes into the failure message, so a failing row names its getter.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.field;
  EXPECT_EQ(c.hlsURL(), "");
  EXPECT_EQ(c.hostAddress(), "");
  EXPECT_EQ(c.applicationName(), "");
  EXPECT_EQ(c.streamName(), "");
  EXPECT_EQ(c.username(), "");
  EXPECT_EQ(c.password(), "");
  // The connection parameter map is held by pointer and a fresh configuration has none.
  EXPECT_EQ(c.connectionParameters(), nullptr);
  // The description joins the frame size, the preset label in parentheses and the bitrate label;
  // 1500000 gives "1.5mbps", as in BitrateLabel.
  EXPECT_EQ(c.description(), "640x480 (Medium) @ 1.5mbps");
  EXPECT_EQ(c.frameSizeLabel(), "640x480");
  EXPECT_EQ(c.frameSize(), (platform::Size{640, 480}));
  // 640 is wider than 480, so the default is landscape.
  EXPECT_TRUE(c.isLandscape());
  // The stream and media classes start from the same defaults.
  EXPECT_TRUE(ZORVMediaConfig().equals(c));
  // The stream class alone already starts with port 1935.
  EXPECT_EQ(ZORVStreamConfig().portNumber(), 1935u);
}

// Presets 0 to 4 each fix a size, a bitrate, a capture preset name and a label; 5 and above are
// tested at the end.
TEST(Config, PresetsZeroToFive) {
  struct Row {
    uint64_t preset;
    const char* label;
    uint64_t width, height, bitrate;
    const char* capturePreset;
    const char* description;
  } rows[] = {
      {0, "Low", 352, 288, 280000, "AVCaptureSessionPreset352x288", "352x288 (Low) @ 280kbps"},
      {1, "Medium", 640, 480, 1500000, "AVCaptureSessionPreset640x480", "640x480 (Medium) @ 1.5mbps"},
      {2, "720p", 1280, 720, 3750000, "AVCaptureSessionPreset1280x720", "1280x720 (720p) @ 3.8mbps"},
      {3, "1080p", 1920, 1080, 5000000, "AVCaptureSessionPreset1920x1080", "1920x1080 (1080p) @ 5mbps"},
      {4, "4k UHD", 3840, 2160, 8000000, "AVCaptureSessionPreset3840x2160", "3840x2160 (4k UHD) @ 8mbps"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.preset);
    // Building from a preset number sets that preset's size and bitrate.
    ZORVMediaConfig c(r.preset);
    EXPECT_EQ(c.videoWidth(), r.width);
    EXPECT_EQ(c.videoHeight(), r.height);
    EXPECT_EQ(c.videoBitrate(), r.bitrate);
    // toPreset maps the size back to the number, so building from a preset and reading it back
    // gives the same number.
    EXPECT_EQ(c.toPreset(), r.preset);
    EXPECT_EQ(c.toAVCaptureSessionPreset(), r.capturePreset);
    EXPECT_EQ(c.description(), r.description);
    EXPECT_EQ(ZORVMediaConfig::presetLabel(r.preset), r.label);
    // CGSizeFromPreset gives a double-based Size, so the row's integer size is converted before
    // comparing.
    EXPECT_EQ(ZORVMediaConfig::CGSizeFromPreset(r.preset), (platform::Size{double(r.width), double(r.height)}));
    EXPECT_EQ(ZORVMediaConfig::AVCaptureSessionPresetFromPreset(r.preset), r.capturePreset);
    // loadPreset sets the size and bitrate only.
    ZorvaConfig z;
    // 15 differs from the default 30, so a loadPreset that also reset the frame rate would fail
    // the check below.
    z.setVideoFrameRate(15);
    z.loadPreset(r.preset);
    EXPECT_EQ(z.videoWidth(), r.width);
    EXPECT_EQ(z.videoBitrate(), r.bitrate);
    EXPECT_EQ(z.videoFrameRate(), 15u);
  }
  // presets() lists exactly the five numbers in ascending order.
  EXPECT_EQ(ZORVMediaConfig::presets(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  auto configs = ZORVMediaConfig::presetConfigs();
  ASSERT_EQ(configs.size(), 5u);
  // presetConfigs() holds one configuration per preset, and the index equals the preset number.
  for (uint64_t p = 0; p < 5; ++p) EXPECT_EQ(configs[p]->toPreset(), p);

  // 5 (no preset) and anything above name nothing and change nothing.
  for (uint64_t none : {uint64_t{5}, uint64_t{7}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(ZORVMediaConfig::presetLabel(none), "");
    EXPECT_EQ(ZORVMediaConfig::CGSizeFromPreset(none), (platform::Size{0, 0}));
    EXPECT_EQ(ZORVMediaConfig::AVCaptureSessionPresetFromPreset(none), "");
    ZorvaConfig c;
    // The width is moved to 1000 first, so a loadPreset that touched the size would show; the
    // height and bitrate must keep their defaults of 480 and 1500000.
    c.setVideoWidth(1000);
    c.loadPreset(none);
    EXPECT_EQ(c.videoWidth(), 1000u);
    EXPECT_EQ(c.videoHeight(), 480u);
    EXPECT_EQ(c.videoBitrate(), 1500000u);
    // A configuration built from a number that is no preset equals a default one.
    EXPECT_TRUE(ZORVMediaConfig(none).equals(ZORVMediaConfig()));
  }
}

// Each preset width is an inclusive upper bound: 0 to 352 gives 0, 353 to 640 gives 1, up to 1280
// gives 2, up to 1920 gives 3, and everything above gives 4, up to the largest uint64_t.
TEST(Config, ClosestPresetByWidthBoundaries) {
  struct Row {
    uint64_t width;
    uint64_t preset;
  } rows[] = {{0, 0},    {352, 0},  {353, 1},  {640, 1},  {641, 2},
              {1280, 2}, {1281, 3}, {1920, 3}, {1921, 4}, {std::numeric_limits<uint64_t>::max(), 4}};
  for (const Row& r : rows) {
    ZORVMediaConfig c;
    // Only the width changes and the height stays 480, so the closest preset is chosen by width
    // alone.
    c.setVideoWidth(r.width);
    EXPECT_EQ(c.toClosestPreset(), r.preset) << r.width;
    // Three routes, through the instance, the capture preset name and the static helper by width,
    // must all agree.
    EXPECT_EQ(c.toClosestAVCaptureSessionPreset(), ZORVMediaConfig::AVCaptureSessionPresetFromPreset(r.preset))
        << r.width;
    EXPECT_EQ(ZORVMediaConfig::closestAVCaptureSessionPresetByWidth(r.width),
              ZORVMediaConfig::AVCaptureSessionPresetFromPreset(r.preset));
  }
}

// 1000x600 matches no preset size.
TEST(Config, CustomSizeHasNoPreset) {
  ZORVMediaConfig c;
  c.setVideoWidth(1000);
  c.setVideoHeight(600);
  // 5 is the value that means "no preset".
  EXPECT_EQ(c.toPreset(), 5u);
  // 1000 lies in the 641 to 1280 band, so the closest preset is 2.
  EXPECT_EQ(c.toClosestPreset(), 2u);
  EXPECT_EQ(c.toAVCaptureSessionPreset(), "");
  // Without a preset the description leaves out the parenthesized label.
  EXPECT_EQ(c.description(), "1000x600 @ 1.5mbps");
  // A preset's size turned on its side is not that preset.
  c.setVideoWidth(480);
  c.setVideoHeight(640);
  // 480x640 has preset 1's numbers swapped, and toPreset still finds no preset, so it compares
  // width and height in order.
  EXPECT_EQ(c.toPreset(), 5u);
  EXPECT_TRUE(c.isPortrait());
  EXPECT_FALSE(c.isLandscape());
  // At 480x480 width equals height, and the test expects that to count as landscape.
  c.setVideoHeight(480);  // square is landscape
  EXPECT_TRUE(c.isLandscape());
}

// Below 1000000 the label is whole kbps; from 1000000 up it is mbps with at most one decimal and
// no trailing ".0". Example: 3750000 is 3.75, which gives "3.8mbps". 500 gives "1kbps", so in the
// kbps range halves round up rather than to the even digit. 999999 stays in kbps because the range
// is chosen from the raw value, even though it rounds to 1000.
TEST(Config, BitrateLabel) {
  struct Row {
    uint64_t bitrate;
    const char* label;
  } rows[] = {
      {0, "0kbps"},         {499, "0kbps"},       {500, "1kbps"},
      {280000, "280kbps"},  {999499, "999kbps"},  {999999, "1000kbps"},  // 999.999k is below 1000 and rounds up
      {1000000, "1mbps"},   {1500000, "1.5mbps"}, {5000000, "5mbps"},
      {1049999, "1mbps"},   {1050000, "1mbps"},  // ties go to the even digit
      {1150000, "1.2mbps"}, {1250000, "1.2mbps"}, {3750000, "3.8mbps"},
      {1950000, "2mbps"},   {9960000, "10mbps"},  {12345678901, "12345.7mbps"},  // C locale: no grouping
  };
  // bitrateLabel is static and depends on the bitrate alone.
  for (const Row& r : rows) EXPECT_EQ(ZORVMediaConfig::bitrateLabel(r.bitrate), r.label) << r.bitrate;
  // The largest bitrate still gives a number.
  EXPECT_EQ(ZORVMediaConfig::bitrateLabel(std::numeric_limits<uint64_t>::max()), "18446744073709.6mbps");
}

// Factors in (0, 1] are kept, even a tiny positive one. Zero, negative values, NaN and minus
// infinity fall back to 0.75, and anything above 1, including infinity, is clamped to 1.0.
TEST(Config, ClampingSetters) {
  struct Row {
    float in;
    float stored;
  } factors[] = {{0.0f, 0.75f},
                 {-1.0f, 0.75f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.75f},
                 {-std::numeric_limits<float>::infinity(), 0.75f},
                 {2.5f, 1.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f},
                 {1.0f, 1.0f},
                 {0.3f, 0.3f},
                 {1e-30f, 1e-30f}};
  for (const Row& r : factors) {
    ZORVMediaConfig c;
    c.setVideoBitrateLowBandwidthScalingFactor(r.in);
    // The stored values are the same float literals, so an exact float comparison is intended. A
    // NaN input only appears in the failure message.
    EXPECT_EQ(c.videoBitrateLowBandwidthScalingFactor(), r.stored) << r.in;
  }
  ZORVMediaConfig c;
  // 0 is replaced by the default 4 for both the multiplier and the skip count; any other value,
  // such as 9 or 1, is kept as given.
  c.setVideoFrameBufferSizeMultiplier(0);
  EXPECT_EQ(c.videoFrameBufferSizeMultiplier(), 4u);
  c.setVideoFrameBufferSizeMultiplier(9);
  EXPECT_EQ(c.videoFrameBufferSizeMultiplier(), 9u);
  c.setVideoFrameRateLowBandwidthSkipCount(0);
  EXPECT_EQ(c.videoFrameRateLowBandwidthSkipCount(), 4u);
  c.setVideoFrameRateLowBandwidthSkipCount(1);
  EXPECT_EQ(c.videoFrameRateLowBandwidthSkipCount(), 1u);
}

// --- validation ----------------------------------------------------------------------

TEST(Config, ValidationReportsTheFirstFailureOnly) {
  // The checks run in the order host, port, application name, stream name, and only the first
  // failure is returned. The first row has every field bad and still gets code 1.
  struct Row {
    const char* host;
    uint64_t port;
    const char* app;
    const char* stream;
    int64_t code;  // 0: valid
    const char* text;
  } rows[] = {
      {"", 0, "", "", 1, "The host address is missing or invalid"},
      {"", 1935, "live", "", 1, "The host address is missing or invalid"},
      {"h", 0, "", "", 2, "The connection port number is invalid"},
      {"h", 1935, "", "", 3, "The application name is missing or invalid"},
      {"h", 1935, "live", "", 4, "The stream name is missing or invalid"},
      {"h", 1, "live", "s", 0, nullptr},
  };
  for (const Row& r : rows) {
    ZorvaConfig c;
    c.setHostAddress(r.host);
    c.setPortNumber(r.port);
    c.setApplicationName(r.app);
    c.setStreamName(r.stream);
    // validateForBroadcast returns an empty optional for a valid configuration, otherwise one
    // Error with a domain, a code and a description.
    std::optional<Error> error = c.validateForBroadcast();
    if (r.code == 0) {
      EXPECT_FALSE(error.has_value());
      continue;
    }
    ASSERT_TRUE(error.has_value()) << r.code;
    EXPECT_EQ(error->domain, ZorvaCastrelSDKErrorDomain);
    EXPECT_EQ(error->code, r.code);
    // description is an optional string, so the row text is wrapped before comparing.
    EXPECT_EQ(error->description, std::optional<std::string>(r.text));
  }
}

// --- equality ------------------------------------------------------------------------

TEST(Config, EqualsComparesTheVideoSettingsOnly) {
  using Change = std::function<void(ZorvaConfig&)>;
  // Each change here alters a setting that equals must not look at, including audio, the
  // low-bandwidth tuning, rendering, background, HLS and the connection fields.
  const std::vector<std::pair<const char*, Change>> ignored = {
      {"audioEnabled", [](ZorvaConfig& c) { c.setAudioEnabled(false); }},
      {"audioChannels", [](ZorvaConfig& c) { c.setAudioChannels(1); }},
      {"audioSampleRate", [](ZorvaConfig& c) { c.setAudioSampleRate(48000); }},
      {"audioBitrate", [](ZorvaConfig& c) { c.setAudioBitrate(64000); }},
      {"scaling factor", [](ZorvaConfig& c) { c.setVideoBitrateLowBandwidthScalingFactor(0.5f); }},
      {"multiplier", [](ZorvaConfig& c) { c.setVideoFrameBufferSizeMultiplier(2); }},
      {"skip count", [](ZorvaConfig& c) { c.setVideoFrameRateLowBandwidthSkipCount(2); }},
      {"rendering", [](ZorvaConfig& c) { c.setVideoRenderingMethod(4); }},
      {"background", [](ZorvaConfig& c) { c.setBackgroundBroadcastEnabled(true); }},
      {"hls",
       [](ZorvaConfig& c) {
         c.setAllowHLSPlayback(true);
         c.setHlsURL("https://x/y.m3u8");
       }},
      {"connection",
       [](ZorvaConfig& c) {
         c.setHostAddress("h");
         c.setPortNumber(1);
         c.setStreamName("s");
       }},
  };
  // Each change here alters one of the video settings that equals compares.
  const std::vector<std::pair<const char*, Change>> compared = {
      {"videoEnabled", [](ZorvaConfig& c) { c.setVideoEnabled(false); }},
      {"videoWidth", [](ZorvaConfig& c) { c.setVideoWidth(641); }},
      {"videoHeight", [](ZorvaConfig& c) { c.setVideoHeight(481); }},
      {"videoFrameRate", [](ZorvaConfig& c) { c.setVideoFrameRate(25); }},
      {"videoKeyFrameInterval", [](ZorvaConfig& c) { c.setVideoKeyFrameInterval(60); }},
      {"broadcastVideoOrientation", [](ZorvaConfig& c) { c.setBroadcastVideoOrientation(2); }},
      {"broadcastScaleMode", [](ZorvaConfig& c) { c.setBroadcastScaleMode(1); }},
      {"capturedVideoRotates", [](ZorvaConfig& c) { c.setCapturedVideoRotates(false); }},
      {"videoPreviewRotates", [](ZorvaConfig& c) { c.setVideoPreviewRotates(true); }},
      {"videoBitrate", [](ZorvaConfig& c) { c.setVideoBitrate(1); }},
      {"mirrorFrontCamera", [](ZorvaConfig& c) { c.setMirrorFrontCamera(false); }},
  };
  for (const auto& [name, change] : ignored) {
    // The first loop passes a shared_ptr and the second a plain object, so both forms of equals
    // are used.
    auto a = std::make_shared<ZorvaConfig>();
    change(*a);
    // Both directions are checked, so each side's equals gives the same answer.
    EXPECT_TRUE(ZorvaConfig().equals(a)) << name;
    EXPECT_TRUE(a->equals(ZorvaConfig())) << name;
  }
  for (const auto& [name, change] : compared) {
    ZorvaConfig a;
    change(a);
    EXPECT_FALSE(ZorvaConfig().equals(a)) << name;
    EXPECT_FALSE(a.equals(ZorvaConfig())) << name;
  }
  // An empty pointer never equals a configuration.
  EXPECT_FALSE(ZorvaConfig().equals(std::shared_ptr<const ZORVMediaConfig>()));
}

// --- copies --------------------------------------------------------------------------

// Every setting away from its default.
void customize(ZorvaConfig& c) {
  // Each value differs from its default so a copy or archive that drops it would show. The three
  // versions become 9, so code that carries versions along can be spotted.
  c.setVideoEnabled(false);
  c.setAudioEnabled(false);
  c.setVideoWidth(1000);
  c.setVideoHeight(600);
  c.setVideoFrameRate(25);
  c.setVideoKeyFrameInterval(50);
  c.setVideoBitrate(2222222);
  c.setVideoBitrateLowBandwidthScalingFactor(0.5f);
  c.setVideoFrameBufferSizeMultiplier(6);
  c.setVideoFrameRateLowBandwidthSkipCount(3);
  c.setVideoRenderingMethod(4);
  c.setCapturedVideoRotates(false);
  c.setVideoPreviewRotates(true);
  c.setBroadcastVideoOrientation(3);
  c.setBroadcastScaleMode(1);
  c.setMirrorFrontCamera(false);
  c.setAllowHLSPlayback(true);
  c.setHlsURL("https://cdn.example/live.m3u8");
  c.setBackgroundBroadcastEnabled(true);
  c.setAudioChannels(1);
  c.setAudioSampleRate(44100);
  c.setAudioBitrate(96000);
  c.setHostAddress("media.example");
  c.setPortNumber(1936);
  c.setApplicationName("live");
  c.setStreamName("cam1");
  c.setUsername("ann");
  c.setPassword("s3cret-pw");
  // The map is shared through a shared_ptr, which lets the copy test check whether a copy gets its
  // own map.
  auto parameters = std::make_shared<ZORVDataMap>();
  parameters->setString("abc", "token");
  parameters->setInteger(7, "n");
  c.setConnectionParameters(parameters);
  c.setZORVMediaConfigVersion(9);
  c.setZORVStreamConfigVersion(9);
  c.setZorvaConfigVersion(9);
}

// Every setting, as one text, to compare two configurations completely.
std::string allSettings(const ZORVMediaConfig& c) {
  // debugDescription leaves out the password and shows the factor with only two decimals, so both
  // are added here: the factor at full std::to_string precision and the password.
  std::string text = c.debugDescription();
  text += "|factor=" + std::to_string(c.videoBitrateLowBandwidthScalingFactor());
  // Only a stream configuration, or a class built on it, has a password, so dynamic_cast picks it
  // up only for those.
  if (auto* s = dynamic_cast<const ZORVStreamConfig*>(&c)) {
    text += "|password=" + s->password();
  }
  return text;
}

// copyTo into each class carries the settings that class has; copy() must keep the concrete class,
// and the versions set by customize do not travel.
TEST(Config, CopiesKeepTheClassAndEverySettingButTheVersions) {
  ZorvaConfig source;
  customize(source);

  // One default target per class, all held as the media base type.
  std::vector<std::pair<std::shared_ptr<ZORVMediaConfig>, const char*>> sources = {
      {std::make_shared<ZORVMediaConfig>(), "media"},
      {std::make_shared<ZORVStreamConfig>(), "stream"},
      {std::make_shared<ZorvaConfig>(), "zorva"},
  };
  for (auto& [config, name] : sources) {
    source.copyTo(*config);  // copyTo into each class takes what the class has
    // copy() returns a base-class pointer. typeid on a reference to a polymorphic object gives its
    // real class, which is how the check below shows the class was kept.
    std::shared_ptr<ZORVMediaConfig> copy = config->copy();
    const ZORVMediaConfig& copied = *copy;
    const ZORVMediaConfig& original = *config;
    EXPECT_EQ(typeid(copied), typeid(original)) << name;
    EXPECT_EQ(allSettings(*copy), allSettings(*config)) << name;
    // customize set the version to 9, yet the mutable copy of the copy reads 0.
    EXPECT_EQ(copy->mutableCopy()->ZORVMediaConfigVersion(), 0) << name;
  }

  // copyConfig returns a ZorvaConfig copy, or null, so the pointer is checked first.
  std::shared_ptr<ZorvaConfig> copy = copyConfig(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(allSettings(*copy), allSettings(source));
  EXPECT_EQ(copy->password(), "s3cret-pw");
  EXPECT_EQ(copy->hlsURL(), "https://cdn.example/live.m3u8");
  EXPECT_EQ(copy->ZORVMediaConfigVersion(), 0);
  EXPECT_EQ(copy->ZORVStreamConfigVersion(), 0);
  EXPECT_EQ(copy->ZorvaConfigVersion(), 0);

  // The copy's parameter map is its own: later changes to the source's map stay there.
  ASSERT_NE(copy->connectionParameters(), nullptr);
  // The copy holds a different map object, not the source's shared one.
  EXPECT_NE(copy->connectionParameters(), source.connectionParameters());
  // One key is added to the source's map and one removed; the copy's description must still show
  // the removed key and not the added one.
  source.connectionParameters()->setString("x", "late");
  source.connectionParameters()->remove("token");
  EXPECT_EQ(copy->connectionParameters()->description().find("late"), std::string::npos);
  EXPECT_NE(copy->connectionParameters()->description().find("token"), std::string::npos);

  // A media configuration takes a stream configuration's media settings only.
  ZORVMediaConfig media;
  source.copyTo(media);
  // The media copy's whole description equals only the media part of the source's description.
  EXPECT_EQ(media.debugDescription(), source.ZORVMediaConfig::debugDescription());
}

// --- texts ---------------------------------------------------------------------------

TEST(Config, DebugDescriptionShowsEverySettingButThePassword) {
  ZorvaConfig c;
  // The exact media section for defaults. Unset strings print "(null)", and the HLS line is
  // matched with its leading space and colon as written.
  EXPECT_EQ(c.ZORVMediaConfig::debugDescription(),
            "ZORVMediaConfig:\n"
            "Video Enabled = YES\nVideo Width = 640\nVideo Height = 480\nVideo Frame Rate = 30\n"
            "Video Keyframe Interval = 30\nVideo Bitrate = 1500000\nFront Camera Mirroring = On\n"
            "Use HLS Playback = Off\n HLS Fallback Url: (null)\n"
            "Audio Enabled = YES\nAudio Channels = 2\nAudio Sample Rate = 0\nAudio Bitrate = 0\n"
            "Rotate Video = YES\nRotate Preview = NO\nBroadcast Orientation = Same as Device\n"
            "Broadcast Scale Mode = Aspect Fit\n"
            "Low bandwidth scaling factor = 0.75\nFrame buffer size multiplier = 4\nEncoder Skip Frame Count = 4\n"
            "Background Broadcast Enabled = NO\n"
            "Video rendering method = Auto\n");
  // The full description is the media section, a newline and the stream section; the connection
  // parameters appear as "Query String" and there is no password line.
  EXPECT_EQ(c.debugDescription(), c.ZORVMediaConfig::debugDescription() +
                                      "\nZORVStreamConfig:\nHost Address = (null)\nPortNumber = 1935\n"
                                      "Application Name = (null)\nStream Name = (null)\nUsername = (null)\n"
                                      "Query String = (null)\n");

  // After customize, only fragments are checked, each with its value and line end.
  customize(c);
  std::string text = c.debugDescription();
  for (const char* part :
       {"Video Enabled = NO\n", "Front Camera Mirroring = Off\n", "Use HLS Playback = On\n",
        " HLS Fallback Url: https://cdn.example/live.m3u8\n", "Broadcast Orientation = Always Landscape\n",
        "Broadcast Scale Mode = Aspect Fill\n", "Low bandwidth scaling factor = 0.50\n",
        "Background Broadcast Enabled = YES\n", "Video rendering method = OpenGL\n", "Host Address = media.example\n",
        "PortNumber = 1936\n", "Username = ann\n", "Query String = ZORVDataMap:"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // The password is in neither the debug text nor the short description.
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(c.description().find("s3cret-pw"), std::string::npos);

  // The same number feeds both settings. Orientation 2 is "Always Portrait", 3 is "Always
  // Landscape", and every other value is "Same as Device". Rendering 1 to 4 are Auto, Metal, Metal
  // sRGB and OpenGL, and 0 and 5 give an empty name.
  struct Row {
    uint64_t value;
    const char* orientation;
    const char* method;
  } rows[] = {{0, "Same as Device", ""},       {1, "Same as Device", "Auto"},
              {2, "Always Portrait", "Metal"}, {3, "Always Landscape", "Metal sRGB"},
              {4, "Same as Device", "OpenGL"}, {5, "Same as Device", ""}};
  for (const Row& r : rows) {
    ZORVMediaConfig m;
    m.setBroadcastVideoOrientation(r.value);
    m.setVideoRenderingMethod(r.value);
    std::string d = m.debugDescription();
    // Matching up to the "\n" makes the whole value count, so "Metal" does not match a "Metal
    // sRGB" line, and an empty name matches only "= \n".
    EXPECT_NE(d.find(std::string("Broadcast Orientation = ") + r.orientation + "\n"), std::string::npos) << r.value;
    EXPECT_NE(d.find(std::string("Video rendering method = ") + r.method + "\n"), std::string::npos) << r.value;
  }
}

// --- keyed archive -------------------------------------------------------------------

Json archiveJson(const ZORVMediaConfig& c) {
  // The encoder's text is parsed as ordered_json, so iterating the JSON follows the order in which
  // the classes wrote their keys.
  KeyedArchiveEncoder coder;
  c.encodeWithCoder(coder);
  return Json::parse(coder.toString());
}

// fromString returns an optional. A parse failure is recorded as a test failure, and an empty
// decoder is returned so the test can go on.
KeyedArchiveDecoder decoderOf(const Json& j) {
  auto d = KeyedArchiveDecoder::fromString(j.dump());
  EXPECT_TRUE(d.has_value());
  return d.value_or(KeyedArchiveDecoder());
}

TEST(ConfigArchive, RoundTripKeepsTheArchivedSettingsAndDropsThePassword) {
  ZorvaConfig source;
  customize(source);
  Json j = archiveJson(source);

  // The keys in the order the classes write them; no password in the file.
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this is the write order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The media keys come first, led by their version, then the stream keys, then ZorvaConfig's
  // version. There are no HLS or password keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ZORVMediaConfigVersion",
                                            "videoEnabled",
                                            "audioEnabled",
                                            "videoWidth",
                                            "videoHeight",
                                            "videoFrameRate",
                                            "videoKeyFrameInterval",
                                            "videoBitrate",
                                            "audioChannels",
                                            "audioSampleRate",
                                            "audioBitrate",
                                            "broadcastVideoOrientation",
                                            "broadcastScaleMode",
                                            "capturedVideoRotates",
                                            "videoPreviewRotates",
                                            "videoBitrateLowBandwidthScalingFactor",
                                            "videoFrameBufferSizeMultiplier",
                                            "videoFrameRateLowBandwidthSkipCount",
                                            "backgroundBroadcastEnabled",
                                            "mirrorFrontCamera",
                                            "videoRenderingMethod",
                                            "ZORVStreamConfigVersion",
                                            "hostAddress",
                                            "portNumber",
                                            "applicationName",
                                            "streamName",
                                            "username",
                                            "connectionParameters",
                                            "ZorvaConfigVersion"}));
  // The password text does not occur anywhere in the dump, not just as a key.
  EXPECT_EQ(j.dump().find("s3cret-pw"), std::string::npos);

  // makeWithCoder returns null for an archive it refuses, so the pointer is checked before use.
  std::shared_ptr<ZorvaConfig> decoded = ZorvaConfig::makeWithCoder(decoderOf(j));
  ASSERT_NE(decoded, nullptr);
  // The decoded versions are 3, 1 and 3, not the 9 that customize set.
  EXPECT_EQ(decoded->ZORVMediaConfigVersion(), 3);
  EXPECT_EQ(decoded->ZORVStreamConfigVersion(), 1);
  EXPECT_EQ(decoded->ZorvaConfigVersion(), 3);
  EXPECT_EQ(decoded->password(), "");
  // HLS settings are not archived.
  EXPECT_FALSE(decoded->allowHLSPlayback());
  EXPECT_EQ(decoded->hlsURL(), "");
  ASSERT_NE(decoded->connectionParameters(), nullptr);
  // The parameter map comes back with the same description.
  EXPECT_EQ(decoded->connectionParameters()->description(), source.connectionParameters()->description());

  // Everything else comes back as it was.
  ZorvaConfig expected;
  // The expected result is the source without what the archive leaves out: the password and both
  // HLS settings.
  source.copyTo(expected);
  expected.setPassword("");
  expected.setAllowHLSPlayback(false);
  expected.setHlsURL("");
  EXPECT_EQ(allSettings(*decoded), allSettings(expected));

  // The base classes read the same archive, ignoring the keys they do not know.
  auto media = ZORVMediaConfig::makeWithCoder(decoderOf(j));
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->debugDescription(), expected.ZORVMediaConfig::debugDescription());
  auto stream = ZORVStreamConfig::makeWithCoder(decoderOf(j));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->hostAddress(), "media.example");
  EXPECT_EQ(stream->portNumber(), 1936u);

  // A password found in an older archive is not taken over either.
  j["password"] = "old-secret";
  decoded = ZorvaConfig::makeWithCoder(decoderOf(j));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->password(), "");
}

TEST(ConfigArchive, AnArchiveWithoutTheNewerKeysGetsTheirDefaults) {
  ZorvaConfig source;
  customize(source);
  Json j = archiveJson(source);
  // These keys are removed; orientation, scale mode and background then read 0 or NO, mirroring
  // reads YES, rendering reads 1 and the versions read 0.
  for (const char* key :
       {"broadcastVideoOrientation", "broadcastScaleMode", "backgroundBroadcastEnabled", "mirrorFrontCamera",
        "videoRenderingMethod", "ZORVMediaConfigVersion", "ZORVStreamConfigVersion", "ZorvaConfigVersion"}) {
    j.erase(key);
  }
  auto decoded = ZorvaConfig::makeWithCoder(decoderOf(j));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->broadcastVideoOrientation(), 0u);
  EXPECT_EQ(decoded->broadcastScaleMode(), 0u);
  EXPECT_FALSE(decoded->backgroundBroadcastEnabled());
  EXPECT_TRUE(decoded->mirrorFrontCamera());
  EXPECT_EQ(decoded->videoRenderingMethod(), 1u);
  EXPECT_EQ(decoded->ZORVMediaConfigVersion(), 0);
  EXPECT_EQ(decoded->ZORVStreamConfigVersion(), 0);
  EXPECT_EQ(decoded->ZorvaConfigVersion(), 0);
  EXPECT_EQ(decoded->videoWidth(), 1000u);  // the older keys are still read

  // Other missing keys read as 0 or NO, the clamped ones as their clamp.
  auto empty = ZorvaConfig::makeWithCoder(KeyedArchiveDecoder());
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->videoEnabled());
  EXPECT_EQ(empty->videoWidth(), 0u);
  EXPECT_EQ(empty->videoFrameRate(), 0u);
  EXPECT_EQ(empty->portNumber(), 0u);
  EXPECT_EQ(empty->hostAddress(), "");
  EXPECT_EQ(empty->connectionParameters(), nullptr);
  EXPECT_EQ(empty->videoBitrateLowBandwidthScalingFactor(), 0.75f);
  EXPECT_EQ(empty->videoFrameBufferSizeMultiplier(), 4u);
  EXPECT_EQ(empty->videoFrameRateLowBandwidthSkipCount(), 4u);
  EXPECT_TRUE(empty->mirrorFrontCamera());
}

// An archived factor goes through the same clamp as the setter. 1e300, beyond float range, becomes
// 1.0, and -5 or 0 fall back to 0.75. NaN and infinity are written as {"$double": ...} objects.
TEST(ConfigArchive, ArchivedScalingFactorPassesTheClamp) {
  struct Row {
    Json value;
    float stored;
  } rows[] = {{Json(1e300), 1.0f},
              {Json(-5), 0.75f},
              {Json(0), 0.75f},
              {Json(0.25), 0.25f},
              {Json::parse(R"({"$double":"nan"})"), 0.75f},
              {Json::parse(R"({"$double":"inf"})"), 1.0f}};
  for (const Row& r : rows) {
    // Each row starts from a default archive and replaces only the factor.
    Json j = archiveJson(ZorvaConfig());
    j["videoBitrateLowBandwidthScalingFactor"] = r.value;
    auto decoded = ZORVMediaConfig::makeWithCoder(decoderOf(j));
    ASSERT_NE(decoded, nullptr) << r.value;
    EXPECT_EQ(decoded->videoBitrateLowBandwidthScalingFactor(), r.stored) << r.value;
  }
}

// Each row gives one key a value of the wrong type or out of range, such as a string for a number,
// a negative or fractional width, an integer or null for a boolean, the largest uint64_t as a
// version, or an array or object where a string or map belongs.
TEST(ConfigArchive, ADamagedArchiveIsRefused) {
  struct Row {
    const char* key;
    Json value;
  } rows[] = {
      {"videoWidth", Json("640")},
      {"videoWidth", Json(-1)},
      {"videoWidth", Json(1.5)},
      {"videoEnabled", Json(1)},
      {"mirrorFrontCamera", Json(nullptr)},
      {"videoBitrateLowBandwidthScalingFactor", Json("0.5")},
      {"ZORVMediaConfigVersion", Json("3")},
      {"ZORVMediaConfigVersion", Json(18446744073709551615ull)},
      {"ZORVStreamConfigVersion", Json(true)},
      {"hostAddress", Json(5)},
      {"hostAddress", Json::array()},
      {"portNumber", Json("1935")},
      {"connectionParameters", Json("a=b")},
      {"connectionParameters", Json::array()},
      {"ZorvaConfigVersion", Json::object()},
  };
  for (const Row& r : rows) {
    // Starting from a valid default archive means only the replaced key can cause the refusal.
    Json j = archiveJson(ZorvaConfig());
    j[r.key] = r.value;
    // The failure message prints the key and its JSON value.
    EXPECT_EQ(ZorvaConfig::makeWithCoder(decoderOf(j)), nullptr) << r.key << " = " << r.value;
  }
}

}  // namespace
}  // namespace zorva
