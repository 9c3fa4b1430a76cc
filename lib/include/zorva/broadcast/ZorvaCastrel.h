#pragma once

// ZorvaCastrel: the application's entry point for broadcasting. One shared
// object, made on first use, that builds and owns the broadcast pipeline (the
// manager facade with its coordinator, the H.264 and AAC encoders), the
// configuration, the last status, the session record, the camera preview and the
// audio device.
//
//   auto sdk = ZorvaCastrel::sharedInstance();
//   sdk->setConfig(config);
//   sdk->setCameraView(view);          // camera preview (and microphone when audio is on)
//   sdk->startStreaming(callback);     // READY (or an error) reaches callback before this
//                                      // returns; BROADCASTING follows on the main queue
//   ...
//   sdk->endStreaming(callback);       // IDLE reaches callback (before this returns
//                                      // unless a status is being delivered meanwhile)
//
// The capture permissions are class operations inherited from
// ZorvaCastrelPermissions (ZorvaCastrel::permissionForType(...)).
//
// Threads: start, end, setConfig, setCameraView and the sink operations are
// called from the application's thread and work on it; start blocks for the
// connection attempt. Statuses reach the callback on the thread the coordinator
// reports them on (the caller's for ready, idle and refused starts; the main
// queue for the connection's outcome, events and stream errors). The fields are
// guarded by one lock, never held while the application is called.

#include <zorva/platform/Export.h>
#include <zorva/platform/NotificationCenter.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zorva/broadcast/ZorvaCastrelPermissions.h"
#include "zorva/broadcast/ZorvaManager.h"
#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVSession.h"

namespace zorva {

class ZORVH264Encoder;
class ZORVAACEncoder;
class ZORVAudioDevice;
class ZORVCameraPreview;
class CastrelCaptureManager;

class ZORVA_EXPORT ZorvaCastrel : public ZorvaCastrelPermissions,
                                  public ZORVBroadcastStatusCallback,
                                  public ZORVBroadcastStatusCallback::OnZORVEvent,
                                  public std::enable_shared_from_this<ZorvaCastrel> {
 public:
  // The one instance, made on first use.
  static std::shared_ptr<ZorvaCastrel> sharedInstance();

  // 0 off, 1 errors, 2 verbose.
  static void setLogLevel(uint64_t level);
  // Does nothing (the transport's prints follow the log level).
  static void setNetworkLogLevel(uint64_t level);

  ~ZorvaCastrel() override;
  ZorvaCastrel(const ZorvaCastrel&) = delete;
  ZorvaCastrel& operator=(const ZorvaCastrel&) = delete;

  // --- configuration and view --------------------------------------------------------
  // Keeps a copy. While streaming the encoders take the new values; otherwise the
  // encoders registered follow what the configuration enables.
  void setConfig(const std::shared_ptr<const ZorvaConfig>& config);
  std::shared_ptr<ZorvaConfig> config() const;
  // Ends a running broadcast, replaces the camera preview (and the audio
  // device), and shows the camera in view. Null: no preview; a broadcast with
  // video enabled still captures and sends the camera (the next start makes a
  // camera preview that shows nothing, which cameraPreview() returns).
  void setCameraView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<platform::View> cameraView() const;
  // Makes the audio device when there is none.
  void prepareAudioDevice();

  bool isAudioMuted() const;
  void setAudioMuted(bool muted);

  // --- broadcast ---------------------------------------------------------------------
  // callback hears this start's statuses until the next start or end. A start
  // while another one gets ready or connects, or while a broadcast runs, is
  // refused: callback alone hears error -1 (ZORVErrorCodeWrongBroadcastState) in
  // the current state, and the start under way keeps its callback.
  void startStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);
  void startStreamingWithConfig(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback,
                                const std::shared_ptr<const ZorvaConfig>& config);
  // Loads preset 0..4 into the current configuration, then starts.
  void startStreamingWithPreset(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback, uint64_t preset);
  // The idle status (or the stop's error) reaches callback during the call, or,
  // when the call is made while a status is being delivered (from inside the
  // callback, or from another thread meanwhile), right after that status;
  // nothing is relayed to it after the idle status until the next start.
  void endStreaming(const std::shared_ptr<ZORVBroadcastStatusCallback>& callback);

  void sendDataEvent(uint64_t scope, const std::optional<std::string>& eventName,
                     const std::shared_ptr<ZORVDataMap>& params, ZORVClientResultBlock callback);
  void sendPingRequest(ZORVClientResultBlock callback);

  // 0 or below means 1500000 bit/s.
  void updateEncoderLimitedBitrate(int64_t bitrate);
  void updateEncoderTargetBitrate(int64_t bitrate);
  // The last measured throughput (kbit/s).
  double getCurrentBroadcastingNetworkBitrateThroughput() const;
  void receivedBroadcastThroughputUpdate(const platform::Notification& notification);

  // --- status relay (the coordinator's listener) ---------------------------------------
  void onZORVStatus(const std::shared_ptr<ZORVBroadcastStatus>& status) override;
  void onZORVEvent(const std::shared_ptr<ZORVBroadcastStatus>& status) override;
  void onZORVError(const std::shared_ptr<ZORVBroadcastStatus>& status) override;

  // --- the application's sinks ------------------------------------------------------------
  // Captured frames (the shared video device).
  void registerVideoSink(const std::shared_ptr<ZORVVideoSink>& sink);
  void unregisterVideoSink(const std::shared_ptr<ZORVVideoSink>& sink);
  // Captured audio (the audio device; kept until one exists).
  void registerAudioSink(const std::shared_ptr<ZORVAudioSink>& sink);
  void unregisterAudioSink(const std::shared_ptr<ZORVAudioSink>& sink);
  // Encoded video and bitrate changes (the H.264 encoder).
  void registerVideoEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink);
  void unregisterVideoEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink);
  // Encoded audio (the AAC encoder).
  void registerAudioEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink);
  void unregisterAudioEncoderSink(const std::shared_ptr<ZORVMediaSink>& sink);
  // Received data events.
  void registerDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);
  void unregisterDataSink(const std::shared_ptr<ZORVDataSink>& sink, const std::string& eventName);

  // --- properties ------------------------------------------------------------------------
  // A copy of the last status relayed.
  std::shared_ptr<ZORVBroadcastStatus> status() const;
  bool isStreaming() const;
  std::shared_ptr<ZORVDataMap> metaData();
  uint64_t audioSessionOptions() const;
  // Applies to an audio device made later and to the next connect.
  void setAudioSessionOptions(uint64_t options);
  std::shared_ptr<ZORVSession> session() const;
  std::shared_ptr<ZORVCameraPreview> cameraPreview() const;
  std::shared_ptr<ZORVAudioDevice> audioDevice() const;
  // Video frames lost on the broadcasting side since the last startStreaming:
  // camera frames dropped because the capture queue was late, plus frames the
  // encoder skipped while the link could not keep up. A player of the stream
  // sees these as gaps in the pictures.
  uint64_t droppedVideoFrameCount() const;
  const std::shared_ptr<ZORVH264Encoder>& h264Encoder() const { return h264Encoder_; }
  const std::shared_ptr<ZORVAACEncoder>& aacEncoder() const { return aacEncoder_; }
  const std::shared_ptr<ZorvaManager>& zorvaManager() const { return zorvaManager_; }

 private:
  ZorvaCastrel();
  void initUniqueInstance();
  void relay(const std::shared_ptr<ZORVBroadcastStatus>& status, int kind);
  // With video enabled and no camera preview (no view was set): a preview
  // without a view, registered as the capture front.
  void prepareCaptureWithoutView();
  // Makes the camera's capture front for `view` (null: no preview) and registers
  // it as the broadcast's encoder, unless a front was set meanwhile.
  void installCameraPreview(const std::shared_ptr<platform::View>& view, const std::shared_ptr<ZorvaConfig>& config);

  const std::shared_ptr<ZorvaManager> zorvaManager_;
  const std::shared_ptr<ZORVH264Encoder> h264Encoder_;
  const std::shared_ptr<ZORVAACEncoder> aacEncoder_;
  ObserverList<ZORVAudioSink> audioObservers_;

  mutable platform::Mutex mutex_;
  bool internalAudioMuted_ ZORVA_GUARDED_BY(mutex_) = false;
  std::shared_ptr<ZorvaConfig> config_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<platform::View> cameraView_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVCameraPreview> cameraPreview_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVBroadcastStatus> status_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVAudioDevice> audioDevice_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<ZORVBroadcastStatusCallback> clientCallback_ ZORVA_GUARDED_BY(mutex_);
  // An end is waiting for its idle status (or error) to reach clientCallback_.
  bool endAwaited_ ZORVA_GUARDED_BY(mutex_) = false;
  std::shared_ptr<ZORVSession> session_ ZORVA_GUARDED_BY(mutex_);
  double currentBroadcastingNetworkThroughput_ ZORVA_GUARDED_BY(mutex_) = 0;
  // The capture manager's drop count when streaming started.
  std::weak_ptr<const CastrelCaptureManager> dropsCountedFrom_ ZORVA_GUARDED_BY(mutex_);
  uint64_t dropsAtStart_ ZORVA_GUARDED_BY(mutex_) = 0;
  platform::ObserverToken throughputObserver_;
};

}  // namespace zorva
