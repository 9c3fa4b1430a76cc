#pragma once

// The start of a session, the same for a broadcast and a play: connect, log in,
// prepare the session, and wait for the stream to leave its start state.
//
// A server that asks for a login rejects the first connect with a challenge (the
// client keeps its salt, challenge and opaque token and answers 800); the next
// connect carries the response. A redirect answers 800 too, with the client's
// host and port replaced. Either way the connection is closed and made once more
// to the client's (possibly new) host and port: at most two connections, and a
// second 800 ends the start with 800.
//
// Works on a ZORVClient and on the broadcast manager's CastrelBroadcastClient
// alike (the calls of the same names). Runs on the caller's thread, which must be
// the client's (one thread or serial queue at a time). A client interrupted from
// another thread makes every connect and wait fail at once, so a start under way
// ends within one wait.

#include <cstdint>
#include <functional>
#include <string>

#include <zorva/platform/Clock.h>

#include "client/ZORVClientResultCode.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

// Where a session goes and who logs in.
struct ZORVSessionTarget {
  std::string host;
  int port = 0;
  std::string application;
  std::string stream;
  const ZORVDataMap* connectionParameters = nullptr;
  std::string user;
  std::string pass;
  int direction = 0;  // 0 publish, 1 play
};

// One wait for the server's answers during the start.
inline constexpr uint32_t kZORVSessionStartWaitMs = 1000;
// The bound of the wait for the stream to leave its start state, from the first
// wait.
inline constexpr int64_t kZORVSessionStartLimitMs = 15000;
// The cause given when the server did not answer within that bound (it states
// the bound).
inline constexpr char kZORVNoAnswerReason[] = "no answer in 15 s";

struct ZORVSessionStartResult {
  // 200 once the stream left the start state (publishing, playing, or a play the
  // server refused: the first read reports that); otherwise the failure: -2, -3,
  // -100, 202, 220, 300, 800, or -5 for a connection that failed or a start that
  // ran past kZORVSessionStartLimitMs.
  ZORVClientResultCode result = ZORVClientResultCodeSuccess;
  // Where it failed: the connect, the session's preparation, or a wait.
  enum class Stage { Connect, Prepare, Wait };
  Stage stage = Stage::Connect;
  // The start ran past its bound.
  bool timedOut = false;
  // Why it failed, in words for the user (kZORVNoAnswerReason, or the client's
  // failureReason()); empty on success.
  std::string reason;
};

// `prepareStream` runs after each successful prepareSession, before
// preparePublish: the publisher registers its data-event names and its media
// parameters there.
template <class Client>
ZORVSessionStartResult startZORVSession(Client& client, const ZORVSessionTarget& target,
                                        const std::function<void()>& prepareStream = {}) {
  ZORVSessionStartResult outcome;
  // The start ends with `result`; a failure says why.
  auto finish = [&](ZORVClientResultCode result) {
    outcome.result = result;
    if (result != ZORVClientResultCodeSuccess) {
      outcome.reason = outcome.timedOut ? std::string(kZORVNoAnswerReason) : client.failureReason();
    }
    return outcome;
  };
  std::string host = target.host;
  int port = target.port;
  int connections = 0;
  bool waitStarted = false;
  int64_t waitStartNanos = 0;
  for (;;) {
    ZORVClientResultCode result =
        client.connectTo(host, port, target.application, target.stream, target.connectionParameters);
    if (result != ZORVClientResultCodeSuccess) return finish(result);
    outcome.stage = ZORVSessionStartResult::Stage::Prepare;
    connections++;
    client.setUser(target.user);
    client.setPass(target.pass);
    result = client.prepareSession(target.direction);
    if (result != ZORVClientResultCodeSuccess) return finish(result);
    outcome.stage = ZORVSessionStartResult::Stage::Wait;
    if (prepareStream) prepareStream();
    client.preparePublish();
    ZORV_LOG_VERBOSE("preparePublish state:%u", static_cast<unsigned>(client.publishState()));
    if (!waitStarted) {
      waitStarted = true;
      waitStartNanos = platform::monotonicNanos();
    }
    while (result == ZORVClientResultCodeSuccess && client.publishState() == ZORVClientPublishStateStart) {
      result = client.waitForEventWithTimeout(kZORVSessionStartWaitMs);
      if (result == ZORVClientResultCodeReconnect) break;
      // Checked after the wait, so a start seen on a pass that ends past the
      // bound still fails.
      if ((platform::monotonicNanos() - waitStartNanos) / 1000000 > kZORVSessionStartLimitMs) {
        outcome.timedOut = true;
        result = ZORVClientResultCodeReceiveFailed;
        break;
      }
    }
    // A play the server refused has left the start state too: the start is
    // over, and the first read reports the refusal. The refusal also records a
    // session error, so the wait that saw it may have returned 220 rather than
    // 401, or the bound may have passed on that pass.
    if (result == ZORVClientResultCodePlayFailed || client.publishState() == ZORVClientPublishStatePlayFailed) {
      outcome.timedOut = false;
      return finish(ZORVClientResultCodeSuccess);
    }
    if (result == ZORVClientResultCodeReconnect) {
      // A login challenge or a redirect: the client now holds the host and port to
      // go to, and the challenge its next session answers.
      ZORV_LOG_VERBOSE("connect state change failed");
      host = client.host();
      port = client.port();
      client.closeConnection();
      if (connections < 2) {
        outcome.stage = ZORVSessionStartResult::Stage::Connect;
        continue;
      }
    }
    return finish(result);
  }
}

}  // namespace zorva
