// Helpers of the client's tests against the loopback test server: the calling
// order the broadcast manager and the stream player follow, and test frames.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zorv/testserver/TestServer.h>

#include "client/ZORVClient.h"
#include "support/WireBytes.h"

namespace clientserver {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::wire::avcC;
using zorva::testsupport::wire::kPps;
using zorva::testsupport::wire::kSps;

// One length-prefixed access unit: a single NAL unit with the header byte and
// `size` payload bytes derived from `seed`.
inline Bytes accessUnit(uint8_t nalHeader, size_t size, uint8_t seed) {
  uint32_t length = static_cast<uint32_t>(size + 1);
  Bytes b = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length), nalHeader};
  for (size_t i = 0; i < size; i++) b.push_back(static_cast<uint8_t>(seed + i * 7));
  return b;
}

inline struct timeval sendTimeout() { return {3, 0}; }

// Waits while the stream is starting; the last wait's result.
inline int waitWhileStarting(zorva::ZORVClient& client) {
  int result = zorva::ZORVClientResultCodeSuccess;
  for (int i = 0; i < 20 && result == zorva::ZORVClientResultCodeSuccess &&
                  client.publishState() == zorva::ZORVClientPublishStateStart;
       i++) {
    result = client.waitForEventWithTimeout(1000);
  }
  return result;
}

// A client that publishes "cam" of "live" on the server and stays open until
// released (its leaving ends the stream); null when the publish did not start.
inline std::shared_ptr<zorva::ZORVClient> publishCam(const zorva::testserver::TestServer& server) {
  auto publisher = std::make_shared<zorva::ZORVClient>();
  if (publisher->connectTo(server.host(), server.port(), "live", "cam", nullptr) !=
          zorva::ZORVClientResultCodeSuccess ||
      publisher->prepareSession(0) != zorva::ZORVClientResultCodeSuccess) {
    return nullptr;
  }
  publisher->preparePublish();
  if (waitWhileStarting(*publisher) != zorva::ZORVClientResultCodeSuccess) return nullptr;
  return publisher->publishState() == zorva::ZORVClientPublishStatePublish ? publisher : nullptr;
}

// One connection attempt as the broadcast manager makes it: connect, prepare,
// stream parameters, then wait for the publish (or play).
inline int attempt(zorva::ZORVClient& client, const std::string& host, int port, int direction,
                   const std::vector<std::string>& eventNames = {}) {
  int r = client.connectTo(host, port, "live", "cam", nullptr);
  if (r != zorva::ZORVClientResultCodeSuccess) return r;
  r = client.prepareSession(direction);
  if (r != zorva::ZORVClientResultCodeSuccess) return r;
  client.preparePublish();
  for (const auto& name : eventNames) client.registerPublishDataEventCallback(name);
  if (direction == 0) {
    client.prepareVideo(640, 360, 30.0, 800000.0f);
    client.prepareAudio(44100, 64000, 2);
  }
  return waitWhileStarting(client);
}

// attempt(), and once more after a 800 at the client's (possibly redirected)
// host and port, as the broadcast manager does.
inline int connectWithRetry(zorva::ZORVClient& client, const std::string& host, int port, int direction,
                            int* attempts = nullptr) {
  int r = attempt(client, host, port, direction);
  int n = 1;
  if (r == zorva::ZORVClientResultCodeReconnect) {
    std::string nextHost = client.host();
    int nextPort = client.port();
    client.closeConnection();
    r = attempt(client, nextHost, nextPort, direction);
    n++;
  }
  if (attempts != nullptr) *attempts = n;
  return r;
}

// Reads until `done` holds or about `ms` pass; false on a read failure.
template <class Pred>
bool readUntil(zorva::ZORVClient& client, Pred done, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (client.readWithTimeout(50) != zorva::ZORVClientResultCodeSuccess) return done();
  }
  return true;
}

}  // namespace clientserver
