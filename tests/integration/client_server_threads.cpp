// The client's sends while the server stops reading for a while: the sends wait
// for the socket to drain instead of failing, and every byte arrives once and in
// order. The server runs its own thread; a second thread resumes its reading.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <zorv/testserver/TestServer.h>

#include "client/ZORVClient.h"
#include "client_server_util.h"

namespace zorva {
namespace {

using namespace std::chrono_literals;
using namespace clientserver;
using testserver::RecordedMessage;
using testserver::TestServer;

TEST(ClientServerThreads, StalledReaderReceivesEveryByteOnceAndInOrder) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(attempt(*client, server.host(), server.port(), 0), ZORVClientResultCodeSuccess);
  client->prepareNALSPS(kSps, kPps);

  constexpr int kFrames = 24;
  std::vector<Bytes> frames;
  for (int i = 0; i < kFrames; i++) {
    frames.push_back(accessUnit(i % 8 == 0 ? 0x65 : 0x41, 256 * 1024, static_cast<uint8_t>(i)));
  }

  server.setReading(false);
  // Several megabytes: far more than the socket buffers hold while nobody reads.
  std::thread resume([&server] {
    std::this_thread::sleep_for(400ms);
    server.setReading(true);
  });
  auto timeout = sendTimeout();
  std::vector<int> results;
  for (int i = 0; i < kFrames; i++) {
    results.push_back(client->sendNalWithTimecode(1000 + 33 * static_cast<uint64_t>(i), frames[i].data(),
                                                  static_cast<uint32_t>(frames[i].size()), &timeout));
  }
  resume.join();
  for (int r : results) EXPECT_EQ(r, ZORVClientResultCodeSuccess);

  auto isFrame = [](const RecordedMessage& m) {
    return !m.isProtocol && m.type == 9 && m.body.size() > 5 && m.body[1] == 1;
  };
  ASSERT_TRUE(server.waitUntil(
      [&] {
        auto all = server.messages();
        return std::count_if(all.begin(), all.end(), isFrame) >= kFrames;
      },
      20s));
  std::vector<RecordedMessage> got;
  for (const auto& m : server.messages()) {
    if (isFrame(m)) got.push_back(m);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].timecode, static_cast<uint64_t>(1000 + 33 * i));
    ASSERT_EQ(got[i].body.size(), frames[i].size() + 5);
    EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), got[i].body.begin() + 5));
  }
  client->closeConnection();
}

}  // namespace
}  // namespace zorva
