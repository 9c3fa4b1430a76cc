// ZORVClient::interrupt() from another thread wakes a read under way and makes
// later reads fail at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <zorv/testserver/TestServer.h>

#include "client/ZORVClient.h"
#include "client_server_util.h"

namespace zorva {
namespace {

using namespace std::chrono;

TEST(ClientInterrupt, WakesABlockedReadAndFailsLaterCalls) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  auto client = std::make_shared<ZORVClient>();
  ASSERT_EQ(clientserver::attempt(*client, server.host(), server.port(), 1), ZORVClientResultCodeSuccess);

  // Nothing arrives: only the interrupt ends the read before its time-out (a
  // read that waited for it would take all of it, however fast the machine).
  constexpr uint32_t kReadTimeoutMs = 60'000;
  const auto begun = steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(100));  // most likely inside the read by now
    client->interrupt();
  });
  int result = ZORVClientResultCodeSuccess;
  while (result == ZORVClientResultCodeSuccess && steady_clock::now() - begun < milliseconds(kReadTimeoutMs)) {
    result = client->readWithTimeout(kReadTimeoutMs);
  }
  other.join();
  EXPECT_NE(result, ZORVClientResultCodeSuccess);
  EXPECT_LT(steady_clock::now() - begun, milliseconds(kReadTimeoutMs));
  EXPECT_EQ(client->readWithTimeout(1000), ZORVClientResultCodeReceiveFailed);
  EXPECT_EQ(client->connectTo(server.host(), server.port(), "live", "cam", nullptr), ZORVClientResultCodeConnectFailed);
  client->closeConnection();
}

}  // namespace
}  // namespace zorva
