// Texts of the system that read like typos or odd phrasing, pinned as they stand.
//
// Log lines, error descriptions and wire strings are the system's own: servers,
// log scrapers and host applications match on them, so they are kept exactly,
// misspellings, spacing and capitals included (see ARCHITECTURE.md, "Quoted texts
// are the system's own"). This table holds the ones a newcomer would most likely
// "fix". If a row fails, restore the text; do not change the row.

#include <gtest/gtest.h>
#include <zorv/amf.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>
#include <zorv/testserver/TestServer.h>
#include <zorv/zorv_log.h>
#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioSession.h>
#include <zorva/platform/Queue.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/CastrelBroadcastManager.h"
#include "foundation/ZCTLogger.h"
#include "lib/broadcast/broadcast_test_util.h"
#include "lib/client/client_test_util.h"
#include "publish/base64.h"
#include "support/PacedFeeder.h"
#include "support/PlayerHarness.h"
#include "support/Wait.h"
#include "zorva/capture/AACEncoder.h"
#include "zorva/capture/CastrelCaptureManager.h"
#include "zorva/capture/PCMToAACConverter.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZorvaConfig.h"
#include "zorva/playback/ZORVPlayer.h"

namespace zorva {
namespace {

std::mutex gMutex;
std::string gOutput;

void capture(const char* text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOutput += text;
  gOutput += '\n';
}

std::string takeOutput() {
  std::lock_guard<std::mutex> lock(gMutex);
  return std::exchange(gOutput, {});
}

// Everything the SDK logs (its own lines and the transport library's prints)
// goes to capture() at the verbose level, the transport at level 1.
class QuotedTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZCTLogger::sharedInstance();  // installs the transport print hook
    ZCTLogger::setConsoleSink(&capture);
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);
    ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
    savedTransportLevel_ = ZORVGetLogLevel();
    ZORVSetLogLevel(1);
    takeOutput();
  }
  void TearDown() override {
    ZORVSetLogLevel(savedTransportLevel_);
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    ZCTLogger::setConsoleSink(nullptr);
  }

 private:
  int savedTransportLevel_ = 4;
};

using SessionPtr = std::unique_ptr<PushPublishSessionZORV, decltype(&pushPublishSessionZORVDestroy)>;

SessionPtr newSession() { return SessionPtr(pushPublishSessionZORVNew(), &pushPublishSessionZORVDestroy); }

// The description of a session whose connect was answered with a rejection
// that carries no description of its own.
std::string connectRejectedDescription() {
  SessionPtr session = newSession();
  AMFDataObj* info = amfDataObjNew();
  EXPECT_EQ(0, amfDataObjPutChild(info, "level", &amfDataItemNewChars("error")->head));
  EXPECT_EQ(0, amfDataObjPutChild(info, "code", &amfDataItemNewChars("NetConnection.Connect.Rejected")->head));
  AMFDataList* values = amfDataListNew();
  EXPECT_EQ(0, amfDataListAddChild(values, &amfDataItemNewChars("_error")->head));
  EXPECT_EQ(0, amfDataListAddChild(values, &amfDataItemNewNumber(1)->head));
  EXPECT_EQ(0, amfDataListAddChild(values, &amfDataItemNewNull()->head));
  EXPECT_EQ(0, amfDataListAddChild(values, &info->head));
  pushPublishMessageReceiveHandleResultConnect(session.get(), nullptr, values, PUSH_PUBLISH_NO_STREAM, 1, 1, nullptr,
                                               0);
  amfDataListDestroy(values);
  return pushPublishSessionZORVGetSessionErrorDescription(session.get());
}

// What the transport logs when the server calls a function of ours.
std::string incomingCallLog() {
  SessionPtr session = newSession();
  AMFDataList* values = amfDataListNew();
  EXPECT_EQ(0, amfDataListAddChild(values, &amfDataItemNewChars("onClientPoke")->head));
  EXPECT_EQ(0, amfDataListAddChild(values, &amfDataItemNewNumber(0)->head));
  pushPublishMessageReceiveFunction(session.get(), nullptr, values);
  amfDataListDestroy(values);
  return takeOutput();
}

std::string shortBase64Log() {
  uint32_t length = 0;
  free(unbase64("A", 1, &length));
  return takeOutput();
}

std::string oversizedLogfileLog() {
  const int64_t saved = ZORVLogger::getMaximumLogfileSize();
  ZORVLogger::setMaximumLogfileSize(10240001);
  ZORVLogger::setMaximumLogfileSize(saved);
  return takeOutput();
}

std::shared_ptr<ZorvaConfig> broadcastConfig() {
  auto config = std::make_shared<ZorvaConfig>();
  config->setHostAddress("media.example");
  config->setApplicationName("live");
  config->setStreamName("cam");
  config->setVideoEnabled(true);
  config->setAudioEnabled(true);
  config->setAudioSampleRate(44100);
  config->setAudioBitrate(64000);
  return config;
}

// A broadcast manager connected through a stand-in that accepts at once; run()
// gets it and then it is disconnected and drained.
std::string withBroadcastManager(const std::function<void(CastrelBroadcastManager&)>& run) {
  platform::AudioSession::shared().reset();
  auto manager = CastrelBroadcastManager::make([] { return std::make_shared<broadcasttest::InstantClient>(200); });
  run(*manager);
  manager->disconnect();
  manager->senderQueue()->drain();
  platform::drainMainQueue();
  platform::AudioSession::shared().reset();
  return takeOutput();
}

std::string connectLog() {
  return withBroadcastManager([](CastrelBroadcastManager& manager) { manager.connect(broadcastConfig()); });
}

std::string dataEventNameTwiceLog() {
  return withBroadcastManager([](CastrelBroadcastManager& manager) {
    manager.registerPublishDataEventCallback("onScore");
    manager.registerPublishDataEventCallback("onScore");
    manager.senderQueue()->drain();
  });
}

std::string encodingWithoutVideoLog() {
  auto config = std::make_shared<ZorvaConfig>();
  config->setVideoEnabled(false);
  auto manager = CastrelCaptureManager::make(config);
  manager->startEncoding();
  return takeOutput();
}

// The microphone engine on the "test:" microphone, started with AAC capture and
// the given rate and bit rate.
std::string aacEngineLog(uint64_t bitrate, uint64_t sampleRate) {
  auto engine = AACEncoder::make();
  engine->setInputDevice("test:");
  engine->setCapturePCMFormat(false);
  (void)engine->startWithBitrate(bitrate, sampleRate, 1);  // what it logs is the point, not its status
  engine->stop();
  return takeOutput();
}

// 44000 Hz is no AAC rate: the record format cannot be completed.
std::string unsupportedRecordRateLog() { return aacEngineLog(64000, 44000); }

// 1 bit/s is below every rate the encoder can take.
std::string refusedBitRateLog() { return aacEngineLog(1, 44100); }

// The PCM-to-AAC converter when the hardware encoder fails and then the software
// encoder it falls back to fails too (the converter's fault seam).
std::string bothConvertersFailLog() {
  PCMToAACConverter converter(44100, 0);
  const auto format = platform::interleavedPCM16Format(44100, 1);
  if (!converter.canConvert(format)) return "the converter refused 44.1 kHz mono";
  converter.startConverting();
  platform::AudioConverterFaults::setConvertFailure(false, platform::kAudioConverterErr_UnspecifiedError);
  platform::AudioConverterFaults::setConvertFailure(true, platform::kAudioConverterErr_UnspecifiedError);
  const std::vector<int16_t> silence(1024, 0);
  for (int k = 0; k < 2; ++k) {
    const auto time = platform::MediaTime::make(int64_t(k) * 1024, 44100);
    converter.convertPCMSample(&format, silence.data(), uint32_t(silence.size() * 2), time);
  }
  platform::AudioConverterFaults::reset();
  return takeOutput();
}

// A playing client whose stream is in a state the client does not know.
std::string unknownPlaybackStreamLog() {
  clienttest::Listener listener;
  auto client = std::make_shared<ZORVClient>();
  if (!listener.ok()) return "no loopback listener";
  if (client->connectTo("127.0.0.1", listener.port(), "live", "cam", nullptr) != ZORVClientResultCodeSuccess) {
    return "connect failed";
  }
  listener.accept();
  if (client->prepareSession(1) != ZORVClientResultCodeSuccess) return "prepareSession failed";
  PushPublishSessionZORV* session = ZORVClientTestPeer::session(*client);
  (void)pushPublishSessionZORVStreamSetState(session, ZORVClientTestPeer::streamIndex(*client), 555);
  (void)client->sessionUpdate();  // the log line is the point
  client->closeConnection();
  return takeOutput();
}

// The error a playing player reports when the server fails the session mid-play
// (an onStatus error for the stream: the next read returns "rejected").
std::string sessionFailedMidPlayError() {
  using std::chrono::seconds;
  testserver::TestServer server;
  if (!server.start()) return "the test server did not start";
  testsupport::PacedFeeder feeder(server, "cam", testsupport::liveTestMedia());
  feeder.start();
  auto player = ZORVPlayer::make();
  player->setDisplayLinkDevice("test:");
  player->setAudioOutputDevice("test:");
  auto callback = std::make_shared<testsupport::RecordingPlayerCallback>();
  player->play(*testsupport::playConfig(server.host(), server.port()), callback);
  if (!callback->waitForState(ZORVPlayerStatePlaying, testsupport::kPatience)) return "the player did not play";
  const testserver::AmfValue info =
      testserver::AmfValue::makeObject({{"level", testserver::AmfValue::makeString("error")},
                                        {"code", testserver::AmfValue::makeString("NetStream.Record.Failed")}});
  for (const auto& connection : server.connections()) {
    if (!connection.playing.empty()) server.sendCommand(connection.id, "onStatus", 0, {info});
  }
  if (!callback->waitForError(testsupport::kPatience)) return "no error reported";
  player->stop();
  callback->waitForState(ZORVPlayerStateIdle, testsupport::kPatience);
  std::string errors;
  for (const auto& report : callback->reports()) {
    if (report.kind == testsupport::PlayerReport::Error) errors += report.errorText + "\n";
  }
  return errors;
}

TEST_F(QuotedTextsTest, OddTextsStayAsTheyStand) {
  struct Row {
    const char* where;
    std::function<std::string()> produce;
    const char* text;  // found as it stands in what produce() returns
  };
  const Row rows[] = {
      {"session error of a rejected connect", connectRejectedDescription, "Cnnection attempt rejected"},
      {"transport log of an incoming call", incomingCallLog,
       "Function call request received: onClientPoke() wth the following parameters:"},
      {"transport print of a short Base64 text", shortBase64Log,
       "ERROR: You passed an invalid base64 string (too short). You get NULL back.\n"},
      {"logger refusing a log file size", oversizedLogfileLog, "ZorvaCastrel: invalid more than 10meg size:10240001"},
      {"broadcast manager preparing a publish", connectLog, "sampleRate:44100 biRrate:64000 }"},
      {"broadcast manager given a data event name twice", dataEventNameTwiceLog,
       "when dataEventNames already contains :onScore"},
      {"capture manager asked to encode without video", encodingWithoutVideoLog, "videoENabled = NO"},
      {"microphone engine given a rate AAC lacks", unsupportedRecordRateLog,
       "AudoFormatGetProperty failed using defaults"},
      {"microphone engine given a bit rate the encoder refuses", refusedBitRateLog,
       "Could not set audio bit rate to target of &d"},
      {"PCM-to-AAC converter whose software fallback fails too", bothConvertersFailLog,
       "ERROR: Audio conversion failed with softare hardware converter."},
      {"client playing a stream in an unknown state", unknownPlaybackStreamLog, "Playback stream unnkown:555"},
      {"player whose session fails mid-play", sessionFailedMidPlayError,
       "ZorvPlayback EngineLevel: Connection Rejected or Terminated on Broadcast Side."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    const std::string produced = row.produce();
    EXPECT_NE(produced.find(row.text), std::string::npos) << "expected \"" << row.text << "\" in:\n" << produced;
  }
}

}  // namespace
}  // namespace zorva
