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

  const auto begun = steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(100));
    client->interrupt();
  });
  int result = ZORVClientResultCodeSuccess;
  while (result == ZORVClientResultCodeSuccess && steady_clock::now() - begun < seconds(5)) {
    result = client->readWithTimeout(5000);  // nothing arrives: only the interrupt ends it
  }
  other.join();
  EXPECT_NE(result, ZORVClientResultCodeSuccess);
  EXPECT_LT(steady_clock::now() - begun, seconds(3));
  EXPECT_EQ(client->readWithTimeout(1000), ZORVClientResultCodeReceiveFailed);
  EXPECT_EQ(client->connectTo(server.host(), server.port(), "live", "cam", nullptr), ZORVClientResultCodeConnectFailed);
  client->closeConnection();
}

}  // namespace
}  // namespace zorva
