#pragma once

// Results of the client and its socket, and the publish state of the client's
// stream.
//
// Every send, server call, ping and data event of the client returns only
// ZORVClientResultCodeSuccess or ZORVClientResultCodeWriteFailed; the other codes
// come from connecting, preparing the session, reading and state polling.

#include <cstdint>

namespace zorva {

enum ZORVClientResultCode : int {
  // Success.
  ZORVClientResultCodeSuccess = 200,
  // Authentication failed or required.
  ZORVClientResultCodeAuthFailed = 202,
  // Connection rejected, publish denied or a session error.
  ZORVClientResultCodeRejected = 220,
  // Stream unpublished.
  ZORVClientResultCodeUnpublished = 300,
  // Play failed, or there is no session.
  ZORVClientResultCodePlayFailed = 401,
  // Reconnect needed (login challenge or redirect), or the peer closed.
  ZORVClientResultCodeReconnect = 800,
  // Host not resolved, or the socket could not be opened.
  ZORVClientResultCodeHostNotResolved = -2,
  // The TCP connect failed.
  ZORVClientResultCodeConnectFailed = -3,
  // A write failed, the send time-out could not be applied, or a per-frame
  // exchange failed.
  ZORVClientResultCodeWriteFailed = -4,
  // Receiving failed (for example a reset connection).
  ZORVClientResultCodeReceiveFailed = -5,
  // The session or its stream slot could not be created.
  ZORVClientResultCodeNoSession = -100,
  // No input buffer, or the write queue refused the accounting.
  ZORVClientResultCodeNoInputBuffer = -1000,
};

// The state of the client's stream slot.
enum ZORVClientPublishState : uint64_t {
  ZORVClientPublishStateUndefined = 0,
  // Handshake, connect or publish still in progress (stream state 100).
  ZORVClientPublishStateStart = 1,
  ZORVClientPublishStatePublish = 2,      // 200
  ZORVClientPublishStateUnpublish = 3,    // 300
  ZORVClientPublishStatePlay = 4,         // 400
  ZORVClientPublishStatePlayStopped = 5,  // 402
  ZORVClientPublishStatePlayFailed = 6,   // 401
};

}  // namespace zorva
