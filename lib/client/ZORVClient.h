#pragma once

// ZORVClient: one push-publish session over one TCP socket for one stream, either
// publishing (the broadcast manager) or playing (the stream player).
//
// The client builds the connection URL and its query string, configures the
// session (direction, version string, URL, credentials, login challenge data, one
// stream with its codec parameters), queues media frames, server function calls,
// pings and stream data events, and runs the synchronous pump of its socket after
// each of them. Result blocks of server calls and pings are kept until their
// answers arrive; incoming data events go to the data-event delegate; the last
// onMetaData is kept.
//
// Calling order:
//   set the delegates and playbackIsBuffered; connectTo(); on 200 setUser/setPass,
//   then prepareSession(); on 200, for publishing: preparePublish(),
//   registerPublishDataEventCallback() for each name, prepareVideo() and
//   prepareAudio(), then waitForEventWithTimeout() while publishState() is 1;
//   afterwards the sends. For playing: prepareSession(1), preparePublish(),
//   waitForEventWithTimeout() while publishState() is 1, then readWithTimeout() in
//   a loop. closeConnection() ends every use; after a result of 800 the owner may
//   closeConnection() and connectTo() again with the client's current host() and
//   port() (a redirect replaces them).
//
// Make clients with std::make_shared: the socket refers back to its client
// weakly, and connectTo() refuses a client that no std::shared_ptr owns.
//
// Threads: the client takes no locks. Its owner makes every call, prepareNALSPS()
// included, from one thread or serial queue at a time. The entry points say so
// (ZORVA_SERIAL_USE), the connection's state is guarded by that checker, and a
// debug build stops at a call made while another thread is inside the client. Result blocks and delegate
// calls run synchronously on the thread that is inside the client's read. A block
// or delegate may call closeConnection(): what the running call still uses is
// released when that call returns, and the call then fails.
//
// Answers arrive only while the owner is inside a call that reads: every send,
// call and ping reads what has arrived, and waitForEventWithTimeout() and
// readWithTimeout() wait for more. An owner that sends nothing for a while must
// still read (a wait of 0 ms does) for result blocks to run and for the server's
// own pings to be answered. A result block may run inside the very call that
// sent its request, when the answer is already there, before that call returns.

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/amf.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/QueueChecker.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "client/ZORVClientResultCode.h"
#include "client/ZORVSocket.h"
#include "foundation/TransportHandles.h"
#include "zorva/client/ZORVClientResultBlock.h"
#include "zorva/foundation/ZORVDataMap.h"

namespace zorva {

class ZORVClient;
class ZORVSocket;
class ZORVSocket_TCP;
class Reachability;

// A pending result block.
struct RemoteServerFunctionCallback {
  uint32_t functionId = 0;
  ZORVClientResultBlock callback;
};

// Receiver of the data events the client gets. The list belongs to the client
// and is destroyed when the call returns: copy what you keep.
class ZORVA_EXPORT ZORVClientDataEventDelegate {
 public:
  virtual ~ZORVClientDataEventDelegate();
  // `name` is nullopt for data messages, and the command's name for a command of
  // a registered name sent without a transaction number.
  virtual void didReceiveDataEvent(ZORVClient& client, AMFDataList* event, const std::optional<std::string>& name) = 0;
};

// Receiver of playback media. Bytes and samples belong to the client and are
// released or reused when the call returns: retain or copy what you keep.
class ZORVA_EXPORT ZORVClientPlaybackDelegate {
 public:
  virtual ~ZORVClientPlaybackDelegate();
  virtual void didSetAudioFormatDescription(ZORVClient& client, const platform::AudioFormatDescriptionRef& format) = 0;
  virtual void didReceiveAudioData(ZORVClient& client, const uint8_t* data, uint32_t length,
                                   platform::MediaTime presentationTime, uint32_t sampleType) = 0;
  virtual void didSetVideoFormatDescription(ZORVClient& client, const platform::VideoFormatDescriptionRef& format) = 0;
  virtual void didReceiveVideoSample(ZORVClient& client, const platform::MediaSampleRef& sample,
                                     uint32_t frameType) = 0;
};

// Percent-encodes every byte except ASCII letters, digits and "-._~/?". Text
// outside ASCII is encoded byte by byte as UTF-8.
ZORVA_EXPORT std::string stringByAddingPercentEncodingQueryParams(std::string_view text);

class ZORVA_EXPORT ZORVClient : public std::enable_shared_from_this<ZORVClient> {
 public:
  // Stream slot 0, playbackIsBuffered false, no monitor.
  ZORVClient();
  ~ZORVClient();

  ZORVClient(const ZORVClient&) = delete;
  ZORVClient& operator=(const ZORVClient&) = delete;

  // --- connection ------------------------------------------------------------

  // Stores the target, logs the network diagnostics, builds connectionURL
  // ("zorv://host/application/" and the query string; no port, no stream name)
  // and opens the socket. 200, -2 or -3.
  [[nodiscard]] ZORVClientResultCode connectTo(const std::string& host, int port, const std::string& application,
                                               const std::string& stream, const ZORVDataMap* connectionParameters);
  // "" for a null or empty map; otherwise "?" and "key=value" pairs joined by "&"
  // (map order), values formatted by type and percent-encoded; Null, Map and List
  // entries are left out.
  static std::string buildQueryString(const ZORVDataMap* parameters);
  // Creates the session for the direction (0 publish, 1 play) with one stream
  // slot. Login challenge data kept from the last attempt is handed over once.
  // 200 or -100.
  [[nodiscard]] ZORVClientResultCode prepareSession(int direction);
  // Queues the handshake (the session's prepare).
  void preparePublish();
  ZORVClientPublishState publishState() const;

  // --- stream parameters -----------------------------------------------------

  // H.264; the size when both are non-zero, the frame rate when above 0, the bit
  // rate (bits/s, fraction cut off) when above 0.
  void prepareVideo(uint32_t width, uint32_t height, double frameRate, float bitRate);
  // The session keeps copies.
  void prepareNALSPS(std::span<const uint8_t> sps, std::span<const uint8_t> pps);
  // AAC LC with the sample rate, bit rate (bits/s) and channel count.
  void prepareAudio(uint32_t sampleRate, uint32_t bitrate, uint32_t channels);

  // --- sends: each queues one message and runs one exchange; 200 or -4 --------

  // One raw AAC access unit at the timecode (ms).
  [[nodiscard]] ZORVClientResultCode sendAACWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                         uint32_t frameDataLength, const struct timeval* timeout);
  // One length-prefixed H.264 access unit (at least 5 bytes); a key frame when
  // one of its NAL units is an IDR slice, whatever units come before it. The
  // timecode goes out as both the decoding and the presentation time (no
  // composition offset), so access units must come in presentation order: send
  // no B-frames (the SDK's own encoder makes none).
  [[nodiscard]] ZORVClientResultCode sendNalWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                         uint32_t frameDataLength, const struct timeval* timeout);
  // Calls a server module. The session takes `dataObj` over (also when the call
  // is refused). A refused call (a reserved name such as "publish", no session)
  // calls the block at once with the error flag and returns -4. `timecode` is
  // not used. The block runs when the answer is read: inside this call or a later
  // one that reads.
  [[nodiscard]] ZORVClientResultCode callServerModuleNamed(const std::string& name, uint64_t timecode,
                                                           AMFDataObjPtr dataObj, const struct timeval* timeout,
                                                           ZORVClientResultBlock callback);
  // The block receives {pingId, timeSent, timeReceived, responseTime}, when the
  // answer is read: inside this call or a later one that reads.
  [[nodiscard]] ZORVClientResultCode sendPingRequest(ZORVClientResultBlock callback, const struct timeval* timeout);
  // The caller keeps and destroys the list.
  [[nodiscard]] ZORVClientResultCode sendStreamEventData(AMFDataList* list, uint64_t timecode,
                                                         const struct timeval* timeout);
  // How far the bytes written to the connection have got (none without one).
  std::optional<ZORVSendProgress> sendProgress();

  // --- waits -----------------------------------------------------------------

  // Writes what is queued, then waits up to `timeoutMs` for input and processes it.
  [[nodiscard]] ZORVClientResultCode waitForEventWithTimeout(uint32_t timeoutMs);
  // Waits up to `timeoutMs` for input and processes it.
  [[nodiscard]] ZORVClientResultCode readWithTimeout(uint32_t timeoutMs);

  // Commands the server sends under this name reach the data-event delegate.
  void registerPublishDataEventCallback(const std::string& name);

  // Drops pending blocks uncalled, closes the socket, sleeps 0.1 s, destroys the
  // session (nothing is sent) and releases the playback format descriptions.
  // host, port, user, pass and the login challenge data stay.
  void closeConnection();

  // From any thread: wakes a read or wait under way (the socket is shut down)
  // and makes this and every later connect, read and wait fail (-3 or -5) at
  // once. The owner still closes the connection on its own thread. Sticky.
  void interrupt();
  bool interrupted() const { return interrupted_.load(); }

  // Why the last connect, wait, read or send failed, in words for the user:
  // "name not found: ...", "connection refused", "connection closed by the
  // server", "connection lost: ...", the server's own words for a refusal ("live1
  // is already publishing."), "stopped" once interrupted. Empty when none is
  // known. Each connect begins afresh.
  std::string failureReason() const;

  // Logs each entry of the map.
  static void logZORVDataMap(const ZORVDataMap* map);

  // The session's handler for registered names, call results and ping answers
  // (ctx is the client). Always 0.
  static uint32_t handlePublishDataEventCallback(PushPublishSessionZORV* session, AMFObj* message, AMFDataList* values,
                                                 uint32_t streamIndex, uint32_t functionId, uint8_t isError, void* ctx,
                                                 uint64_t extra);

  // --- the pump (called by the socket) ----------------------------------------

  // Drains the session's write queue onto the socket. 200, -4 or -1000.
  [[nodiscard]] ZORVClientResultCode sessionWrite();
  // Parses `length` bytes just received into the session's input buffer and
  // routes each media and data message. 200, or a failure of sessionWrite (800
  // when a delegate closed the connection).
  [[nodiscard]] ZORVClientResultCode sessionParseLength(uint32_t length);
  // Maps the session's and the stream's states to a result.
  [[nodiscard]] ZORVClientResultCode sessionUpdate();

  // --- received media (delivery to the playback delegate) ---------------------

  // One message the pump parsed (ZORVClientReceive.cpp): audio and video become
  // elementary frames (codec configurations go to the session), data messages
  // go to the data event delegate, with "onMetaData" kept as onMetaData_; other
  // types were handled by the session.
  void receivedMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder);
  void receivedAudioMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder);
  void receivedVideoMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder);
  void receivedDataMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder);

  // One ADTS-framed AAC frame (7-byte header, no CRC) at `timecode` (ms). The
  // first frame's header makes the audio format description; the raw AAC after
  // the header goes to the playback delegate. Timecode 0, frames shorter than 7
  // bytes and frames without the ADTS sync word are dropped.
  void receivedRawAudioFrame(uint8_t* data, uint32_t size, uint64_t timecode);
  // One Annex-B H.264 access unit at `timecode` (ms). The first SPS and PPS of
  // an access unit make the video format description: the first pair of the
  // connection, and later a key frame's pair that differs from the current one;
  // all the coded slices of the unit (IDR and non-IDR), in order, go to the
  // playback delegate as one length-prefixed sample with one time stamp: a key
  // frame (type 1) when one of them is an IDR slice, else an inter frame (2).
  // Other units (delimiters, SEI, parameter sets) are left out. The bytes are
  // rewritten in place: the slices move to the front of where the first one
  // began, each behind its length.
  void receivedRawVideoFrame(uint8_t* data, uint32_t size, uint64_t timecode);
  // Finds the NAL unit at or after `startIndex`: only the 4-byte start code
  // 00 00 00 01 counts, and a unit needs at least one byte after its start code.
  // `nalIndex` gets the position of its start code, `nalSize` its size with the
  // start code (up to the next start code, or to the end). false when none.
  static bool findNextNALMarker(const uint8_t* data, uint32_t length, uint32_t startIndex, uint32_t* nalIndex,
                                uint32_t* nalSize);
  // One access unit in length-prefixed form (each NAL unit behind its 4-byte
  // big-endian length): one sample goes to the playback delegate with frame
  // type 1 (key frame) or 2 (inter frame). Units shorter than 5 bytes and
  // timecode 0 are dropped.
  void processFrame(uint8_t* data, int64_t length, uint64_t timecode, uint32_t frameType);

  // --- properties ------------------------------------------------------------

  const std::string& host() const { return host_; }
  void setHost(std::string host) { host_ = std::move(host); }
  int port() const { return port_; }
  void setPort(int port) { port_ = port; }
  const std::string& applicationName() const { return applicationName_; }
  void setApplicationName(std::string name) { applicationName_ = std::move(name); }
  const std::string& streamName() const { return streamName_; }
  void setStreamName(std::string name) { streamName_ = std::move(name); }
  const std::string& connectionURL() const { return connectionURL_; }
  void setConnectionURL(std::string url) { connectionURL_ = std::move(url); }

  const std::string& user() const { return user_; }
  void setUser(std::string user) { user_ = std::move(user); }
  const std::string& pass() const { return pass_; }
  void setPass(std::string pass) { pass_ = std::move(pass); }
  const std::string& authSalt() const { return authSalt_; }
  void setAuthSalt(std::string value) { authSalt_ = std::move(value); }
  const std::string& authChallenge() const { return authChallenge_; }
  void setAuthChallenge(std::string value) { authChallenge_ = std::move(value); }
  const std::string& authOpaque() const { return authOpaque_; }
  void setAuthOpaque(std::string value) { authOpaque_ = std::move(value); }

  const std::vector<RemoteServerFunctionCallback>& serverFunctionCallbacks() const { return serverFunctionCallbacks_; }
  uint64_t totalByteLength() const { return totalByteLength_; }
  void setTotalByteLength(uint64_t value) { totalByteLength_ = value; }
  const std::shared_ptr<ZORVDataMap>& onMetaData() const { return onMetaData_; }
  void setOnMetaData(std::shared_ptr<ZORVDataMap> map) { onMetaData_ = std::move(map); }

  std::shared_ptr<ZORVClientDataEventDelegate> dataEventDelegate() const { return dataEventDelegate_.lock(); }
  void setDataEventDelegate(std::weak_ptr<ZORVClientDataEventDelegate> delegate) {
    dataEventDelegate_ = std::move(delegate);
  }
  std::shared_ptr<ZORVClientPlaybackDelegate> playbackDelegate() const { return playbackDelegate_.lock(); }
  void setPlaybackDelegate(std::weak_ptr<ZORVClientPlaybackDelegate> delegate) {
    playbackDelegate_ = std::move(delegate);
  }
  bool playbackIsBuffered() const { return playbackIsBuffered_; }
  void setPlaybackIsBuffered(bool value) { playbackIsBuffered_ = value; }
  const platform::VideoFormatDescriptionRef& videoPlaybackFormatDesc() const { return videoPlaybackFormatDesc_; }
  void setVideoPlaybackFormatDesc(platform::VideoFormatDescriptionRef f) { videoPlaybackFormatDesc_ = std::move(f); }
  const platform::AudioFormatDescriptionRef& audioPlaybackFormatDesc() const { return audioPlaybackFormatDesc_; }
  void setAudioPlaybackFormatDesc(platform::AudioFormatDescriptionRef f) { audioPlaybackFormatDesc_ = std::move(f); }
  uint64_t previousFrameTimecode() const { return previousFrameTimecode_; }
  void setPreviousFrameTimecode(uint64_t value) { previousFrameTimecode_ = value; }

 private:
  friend class ZORVSocket_TCP;
  friend class ZORVClientTestPeer;  // unit tests reach the session through it

  // Keeps the client and its socket alive for one public operation, and releases
  // what a block or delegate closed during it once the outermost one returns.
  class PumpScope;

  // One per-frame exchange of the socket; -4 without a socket.
  ZORVClientResultCode exchange(const struct timeval* timeout) ZORVA_REQUIRES(serialUse_);
  // Closes the socket and destroys the session at once, or, inside a pump, once
  // the outermost operation returns.
  void releaseConnection() ZORVA_REQUIRES(serialUse_);
  // The socket is closed at once and dropped; inside a pump it is kept until the
  // outermost operation returns.
  void retireSocket() ZORVA_REQUIRES(serialUse_);
  // The session is destroyed (nothing is sent) at once, or, inside a pump, once
  // the outermost operation returns.
  void retireSession() ZORVA_REQUIRES(serialUse_);
  void releaseRetired() ZORVA_REQUIRES(serialUse_);
  ZORVClientResultCode handleRedirect() ZORVA_REQUIRES(serialUse_);
  // The socket of the connection, null when none.
  std::shared_ptr<ZORVSocket> currentSocket() const ZORVA_EXCLUDES(interruptMutex_);

  std::string host_;
  int port_ = 0;
  std::string applicationName_;
  std::string streamName_;
  std::string connectionURL_;
  std::string user_;
  std::string pass_;
  std::string authSalt_;
  std::string authChallenge_;
  std::string authOpaque_;
  std::vector<RemoteServerFunctionCallback> serverFunctionCallbacks_;
  uint64_t totalByteLength_ = 0;
  std::shared_ptr<ZORVDataMap> onMetaData_;
  std::weak_ptr<ZORVClientDataEventDelegate> dataEventDelegate_;
  std::weak_ptr<ZORVClientPlaybackDelegate> playbackDelegate_;
  bool playbackIsBuffered_ = false;
  platform::VideoFormatDescriptionRef videoPlaybackFormatDesc_;
  platform::AudioFormatDescriptionRef audioPlaybackFormatDesc_;
  uint64_t previousFrameTimecode_ = 0;

  // Held by every entry point for its run; guards the connection's state.
  mutable platform::SerialUseChecker serialUse_{"ZORVClient"};
  std::atomic<bool> interrupted_{false};
  // Guards the socket, which the entry points change and interrupt() reads from
  // any thread.
  mutable platform::Mutex interruptMutex_;
  std::shared_ptr<ZORVSocket> sock_ ZORVA_GUARDED_BY(interruptMutex_);
  PushPublishSessionPtr session_ ZORVA_GUARDED_BY(serialUse_);
  // The write-queue head being written; not owned.
  PushPublishMessage* pushPublishMessagePtr_ ZORVA_GUARDED_BY(serialUse_) = nullptr;
  uint32_t streamIndex_ ZORVA_GUARDED_BY(serialUse_) = 0;
  std::shared_ptr<Reachability> reach_;
  std::string failureReason_ ZORVA_GUARDED_BY(serialUse_);

  int pumpDepth_ ZORVA_GUARDED_BY(serialUse_) = 0;
  std::vector<PushPublishSessionPtr> retiredSessions_ ZORVA_GUARDED_BY(serialUse_);
  std::vector<std::shared_ptr<ZORVSocket>> retiredSockets_ ZORVA_GUARDED_BY(serialUse_);
};

}  // namespace zorva
