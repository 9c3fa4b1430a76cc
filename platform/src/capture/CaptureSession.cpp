/*
 * Joins one device input to any number of video data outputs and drives the camera's streaming
 * from the session's state. Every configuration change (input, outputs, preset, running, or a
 * device change reported through the observer) ends in `reconcileLocked`, which starts or restarts
 * the backend stream only when the wanted device, format or duration differs. Each started stream
 * gets a new generation number, and its `StreamSink` delivers frames and reports events only while
 * the delivery generation still matches, so callbacks from a stopped stream are dropped. Each
 * frame is converted to BGRA at most once, then each output bounds its frames in flight, rotates
 * or mirrors the image and queues a sample to its delegate. Session notices are posted from a
 * private serial queue, never under a lock.
 */
#include <zorva/platform/CaptureSession.h>

#include <algorithm>
#include <optional>

#include <zorva/platform/Clock.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/NotificationCenter.h>

#include "capture/camera_backend.h"

namespace zorva::platform {

using capture_detail::CameraStreamSink;
using capture_detail::RawFrame;

namespace {

// Host timestamps and frame durations are both expressed at this timescale.
constexpr int32_t kNanosecondTimescale = 1'000'000'000;

// Quarter turns counter-clockwise that take the camera's landscape-right frame to
// the connection's orientation.
int quarterTurnsFor(int64_t orientation) {
  // Portrait needs three counter-clockwise quarter turns, which equals one clockwise turn. Every
  // value not listed, including the camera's own landscape-right, needs none.
  switch (orientation) {
    case kCaptureVideoOrientationPortrait:
      return 3;  // a quarter turn clockwise
    case kCaptureVideoOrientationPortraitUpsideDown:
      return 1;
    case kCaptureVideoOrientationLandscapeLeft:
      return 2;
    default:
      return 0;
  }
}

// The frame turned to the orientation and mirrored if asked; the input itself when
// nothing changes. Null when memory runs out.
PixelBufferRef orientFrame(const PixelBufferRef& src, int64_t orientation, bool mirrored) {
  // An unchanged frame is returned as the same reference, without a copy. An odd number of turns
  // swaps the sides, so a 1280x720 frame in portrait goes into a 720x1280 buffer. Mirroring runs
  // after rotation into a second buffer.
  const int turns = quarterTurnsFor(orientation);
  if (turns == 0 && !mirrored) return src;
  PixelBufferRef turned = src;
  if (turns != 0) {
    const bool odd = (turns % 2) != 0;
    turned = PixelBuffer::allocateForOverwrite(odd ? src->height() : src->width(), odd ? src->width() : src->height());
    if (!turned || imageRotate90(imageBufferOf(*src), imageBufferOf(*turned), turns) != kImageNoError) return nullptr;
  }
  if (!mirrored) return turned;
  auto out = PixelBuffer::allocateForOverwrite(turned->width(), turned->height());
  if (!out || imageMirror(imageBufferOf(*turned), imageBufferOf(*out)) != kImageNoError) return nullptr;
  return out;
}

struct FixedPreset {
  const char* name;
  int32_t width, height;
};
constexpr FixedPreset kFixedPresets[] = {{kCaptureSessionPreset352x288, 352, 288},
                                         {kCaptureSessionPreset640x480, 640, 480},
                                         {kCaptureSessionPreset1280x720, 1280, 720},
                                         {kCaptureSessionPreset1920x1080, 1920, 1080},
                                         {kCaptureSessionPreset3840x2160, 3840, 2160}};

// True for the five fixed-size names and the four relative ones.
bool isKnownPreset(std::string_view preset) {
  for (const auto& p : kFixedPresets) {
    if (preset == p.name) return true;
  }
  return preset == kCaptureSessionPresetLow || preset == kCaptureSessionPresetMedium ||
         preset == kCaptureSessionPresetHigh || preset == kCaptureSessionPresetInputPriority;
}

int64_t areaOf(const CaptureDeviceFormat& f) { return int64_t(f.width) * f.height; }

// Is a better than b at the same size: a higher top rate.
bool fasterThan(const CaptureDeviceFormat& a, const CaptureDeviceFormat& b) {
  // A format with a numeric default beats one without. When neither is numeric the result is
  // false, so the earlier format is kept.
  const MediaTime da = a.defaultFrameDuration(), db = b.defaultFrameDuration();
  return da.isNumeric() && (!db.isNumeric() || da < db);
}

// The format a preset gives on a camera; nullopt for InputPriority (the device's own
// choice) or when nothing fits.
std::optional<size_t> formatForPreset(const std::vector<CaptureDeviceFormat>& formats, std::string_view preset) {
  // `consider` takes the first candidate unconditionally and later ones only when they are better,
  // so ties keep the lowest index. A fixed-size preset looks only at exact size matches and takes
  // the fastest; with no match it returns nullopt.
  std::optional<size_t> best;
  auto consider = [&](size_t i, bool better) {
    if (!best || better) best = i;
  };
  for (const auto& p : kFixedPresets) {
    if (preset != p.name) continue;
    for (size_t i = 0; i < formats.size(); ++i) {
      if (formats[i].width == p.width && formats[i].height == p.height)
        consider(i, best && fasterThan(formats[i], formats[*best]));
    }
    return best;
  }
  // High keeps the largest area and Low the smallest, with ties going to the faster format. For
  // Medium and InputPriority this loop only records index 0, which the code below then replaces or
  // discards.
  for (size_t i = 0; i < formats.size(); ++i) {
    const auto& f = formats[i];
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = formats[*best];
    if (preset == kCaptureSessionPresetHigh) {
      consider(i, areaOf(f) > areaOf(b) || (areaOf(f) == areaOf(b) && fasterThan(f, b)));
    } else if (preset == kCaptureSessionPresetLow) {
      consider(i, areaOf(f) < areaOf(b) || (areaOf(f) == areaOf(b) && fasterThan(f, b)));
    }
  }
  // With formats of 320x240, 640x480 and 1280x720, Medium picks 640x480. When every format is
  // wider than 640, it takes the Low choice instead.
  if (preset == kCaptureSessionPresetMedium) {
    // The largest format up to 640 wide, else the smallest.
    best.reset();
    for (size_t i = 0; i < formats.size(); ++i) {
      if (formats[i].width > 640) continue;
      const bool better =
          best && (areaOf(formats[i]) > areaOf(formats[*best]) ||
                   (areaOf(formats[i]) == areaOf(formats[*best]) && fasterThan(formats[i], formats[*best])));
      consider(i, better);
    }
    if (!best) return formatForPreset(formats, kCaptureSessionPresetLow);
  }
  // With an empty format list, every preset returns nullopt.
  if (preset == kCaptureSessionPresetInputPriority) return std::nullopt;
  return best;
}

// A camera frame for the outputs: converted to BGRA once, when the first output
// that takes it asks.
class PendingFrame final : public CaptureFrameSource {
 public:
  explicit PendingFrame(const RawFrame& raw) : raw_(raw) {}
  PixelBufferRef bgra() const override {
    if (!converted_) {
      buffer_ = raw_.toBGRA();
      converted_ = true;
    }
    return buffer_;
  }

 private:
  const RawFrame& raw_;
  mutable bool converted_ = false;
  mutable PixelBufferRef buffer_;
};

}  // namespace

// --- clock, input, connection ------------------------------------------------------

std::shared_ptr<const CaptureClock> CaptureClock::hostTimeClock() {
  // One shared clock object. Its time is monotonic nanoseconds at the same timescale as frame
  // timestamps.
  static const auto clock = std::make_shared<const CaptureClock>();
  return clock;
}

MediaTime CaptureClock::time() const { return MediaTime::make(monotonicNanos(), kNanosecondTimescale); }

// A null device fills in the error when one is given. The backend's availability check may fill it
// too.
std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::make(const CaptureDeviceRef& device, CaptureError* error) {
  if (!device) {
    if (error) *error = {kCaptureErrorDeviceNotConnected, "No camera"};
    return nullptr;
  }
  if (!device->backend()->checkAvailable(error)) return nullptr;
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device));
}

void CaptureConnection::setVideoOrientation(int64_t orientation) {
  // Values outside Portrait...LandscapeLeft are ignored, which relies on those constants being
  // numerically contiguous. The store is relaxed because each frame reads the value on its own.
  if (orientation < kCaptureVideoOrientationPortrait || orientation > kCaptureVideoOrientationLandscapeLeft) return;
  orientation_.store(orientation, std::memory_order_relaxed);
}

// --- video data output -------------------------------------------------------------

CaptureVideoDataOutput::CaptureVideoDataOutput()
    : inFlight_(std::make_shared<std::atomic<int>>(0)), dropped_(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::shared_ptr<CaptureVideoDataOutput> CaptureVideoDataOutput::make() {
  return std::shared_ptr<CaptureVideoDataOutput>(new CaptureVideoDataOutput());
}

// An expired delegate clears the queue as well. A live delegate with no queue gets the main queue,
// and `deliverFrame` skips outputs that have no queue.
void CaptureVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputDelegate> delegate,
                                                     std::shared_ptr<SerialQueue> queue) {
  const bool none = delegate.expired();
  MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = none ? nullptr : (queue ? std::move(queue) : mainQueue());
}

std::shared_ptr<SerialQueue> CaptureVideoDataOutput::sampleBufferCallbackQueue() const {
  MutexLock lock(mutex_);
  return queue_;
}

std::vector<CaptureConnectionRef> CaptureVideoDataOutput::connections() const {
  MutexLock lock(mutex_);
  if (!connection_) return {};
  return {connection_};
}

// Returns the single connection only when one of its input ports carries the requested media type.
CaptureConnectionRef CaptureVideoDataOutput::connectionWithMediaType(std::string_view mediaType) const {
  MutexLock lock(mutex_);
  if (!connection_) return nullptr;
  for (const auto& port : connection_->inputPorts()) {
    if (port.mediaType == mediaType) return connection_;
  }
  return nullptr;
}

void CaptureVideoDataOutput::setConnection(CaptureConnectionRef connection) {
  MutexLock lock(mutex_);
  connection_ = std::move(connection);
}

void CaptureVideoDataOutput::deliverFrame(const CaptureFrameSource& frame) {
  // The delegate, queue and connection are read under the lock; all work after that runs unlocked.
  std::weak_ptr<CaptureVideoDataOutputDelegate> delegate;
  std::shared_ptr<SerialQueue> queue;
  CaptureConnectionRef connection;
  {
    MutexLock lock(mutex_);
    delegate = delegate_;
    queue = queue_;
    connection = connection_;
  }
  if (delegate.expired() || !queue || !connection || !connection->isEnabled()) return;

  // A frame the delegate has no room for is dropped before any work is spent on it.
  const int limit = alwaysDiscardsLateVideoFrames() ? 1 : kMaxFramesInFlight;
  int n = inFlight_->load(std::memory_order_acquire);
  do {
    if (n >= limit) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!inFlight_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));

  // The lambda captures the counter's shared pointer, so a slot can be released even after the
  // output is destroyed.
  auto release = [inFlight = inFlight_] { inFlight->fetch_sub(1, std::memory_order_acq_rel); };
  PixelBufferRef source = frame.bgra();
  PixelBufferRef image =
      source ? orientFrame(source, connection->videoOrientation(), connection->isVideoMirrored()) : nullptr;
  // A failed conversion or orientation frees the slot at once.
  if (!image) {
    release();
    return;
  }
  SampleTiming timing;
  timing.presentationTimeStamp = frame.presentationTime;
  timing.duration = frame.duration;
  auto sample = MediaSample::createForImageBuffer(image, VideoFormatDescription::createForImageBuffer(*image), timing);
  // `Done` releases the slot when the block finishes, whether or not the output and delegate are
  // still alive. The output is captured weakly so that a queued block does not keep it alive.
  queue->async([weakSelf = weak_from_this(), delegate, sample, connection, release] {
    struct Done {
      decltype(release) fn;
      ~Done() { fn(); }
    } done{release};
    auto self = weakSelf.lock();
    auto target = delegate.lock();
    if (self && target) target->captureOutputDidOutputSampleBuffer(*self, sample, connection);
  });
}

// --- session -------------------------------------------------------------------------

struct CaptureSession::Impl final : capture_detail::DeviceObserver, std::enable_shared_from_this<Impl> {
  class StreamSink;

  // The stream currently running. Generations start at 1, so a delivery generation of 0 means that
  // no stream is live.
  struct Stream {
    CaptureDeviceRef device;
    size_t format = 0;
    MediaTime duration;
    uint64_t generation = 0;
  };

  // Held weakly so that the session and its `Impl` do not own each other. `post` resolves it when
  // the notice is sent and drops the notice if the session is gone.
  std::weak_ptr<CaptureSession> owner;
  // Notices leave from here: never on the camera's thread, never under a lock.
  const std::shared_ptr<SerialQueue> noticeQueue = SerialQueue::make("zorva.capture.session.notices");

  Mutex mutex;
  CaptureDeviceInputRef input ZORVA_GUARDED_BY(mutex);
  std::vector<CaptureVideoDataOutputRef> outputs ZORVA_GUARDED_BY(mutex);
  std::string preset ZORVA_GUARDED_BY(mutex) = kCaptureSessionPresetHigh;
  bool usesApplicationAudioSession ZORVA_GUARDED_BY(mutex) = true;
  bool configuresApplicationAudioSession ZORVA_GUARDED_BY(mutex) = true;
  bool running ZORVA_GUARDED_BY(mutex) = false;
  int configurationDepth ZORVA_GUARDED_BY(mutex) = 0;
  std::optional<Stream> stream ZORVA_GUARDED_BY(mutex);
  uint64_t nextGeneration ZORVA_GUARDED_BY(mutex) = 1;
  // Read for every frame without a lock, and cleared whenever the stream stops.
  std::atomic<bool> interrupted{false};

  // What the camera's thread reads for each frame.
  Mutex deliveryMutex ZORVA_ACQUIRED_AFTER(mutex);
  // The camera's thread takes only `deliveryMutex`. `stopStreaming` runs under `mutex` and joins
  // that thread, so a sink that waited for `mutex` would deadlock.
  std::vector<CaptureVideoDataOutputRef> deliveryOutputs ZORVA_GUARDED_BY(deliveryMutex);
  uint64_t deliveryGeneration ZORVA_GUARDED_BY(deliveryMutex) = 0;

  void post(const char* name, UserInfo info = {}) {
    noticeQueue->async([weakOwner = owner, name = std::string(name), info = std::move(info)]() mutable {
      auto session = weakOwner.lock();
      if (!session) return;
      info[kCaptureSessionNotificationSessionKey] = session;
      NotificationCenter::defaultCenter().post(std::move(name), std::move(info));
    });
  }

  // Gives the camera's thread its own copy of the output list.
  void publishOutputsLocked() ZORVA_REQUIRES(mutex) {
    MutexLock lock(deliveryMutex);
    deliveryOutputs = outputs;
  }

  void connectOutputsLocked() ZORVA_REQUIRES(mutex) {
    // Each output gets a fresh connection when there is an input and none otherwise. Settings made
    // on the old connection do not carry over.
    for (const auto& output : outputs) output->setConnection(input ? std::make_shared<CaptureConnection>() : nullptr);
  }

  // With InputPriority, or when no format fits, the device keeps its active format.
  void applyPresetLocked() ZORVA_REQUIRES(mutex) {
    if (!input) return;
    const auto& device = input->device();
    if (auto index = formatForPreset(device->formats(), preset)) device->applyFormatForSession(*index);
  }

  // The generation is zeroed before stopping, so frames and interruption reports arriving during
  // the stop are ignored. Clearing `interrupted` lets the next stream start uninterrupted.
  void stopStreamLocked() ZORVA_REQUIRES(mutex) {
    if (!stream) return;
    {
      MutexLock lock(deliveryMutex);
      deliveryGeneration = 0;
    }
    stream->device->backend()->stopStreaming();
    stream.reset();
    interrupted.store(false);
  }

  // Brings the camera in line with the session: streaming the input's camera at its
  // format and rate while running, nothing otherwise.
  void reconcileLocked() ZORVA_REQUIRES(mutex);

  void handleFailure(uint64_t generation, const CaptureError& error) {
    {
      MutexLock lock(mutex);
      // A failure from a stream that has since been stopped or replaced is ignored. Notices are
      // posted after the mutex is released.
      if (!stream || stream->generation != generation) return;
      stopStreamLocked();
      running = false;
    }
    post(kCaptureSessionRuntimeErrorNotification, {{kCaptureSessionErrorKey, error}});
    post(kCaptureSessionDidStopRunningNotification);
  }

  // Called when the device's format or minimum duration is changed directly. If the preset's
  // choice no longer matches the active format, the preset becomes InputPriority. For example,
  // High choosing 1920x1080 while the user selects 640x480 makes this switch. The stream then
  // restarts unless a configuration block is open.
  void deviceConfigurationDidChange() override {
    MutexLock lock(mutex);
    if (!input) return;
    if (preset != kCaptureSessionPresetInputPriority) {
      const auto& device = input->device();
      auto index = formatForPreset(device->formats(), preset);
      if (!index || *index != device->activeFormatIndex()) preset = kCaptureSessionPresetInputPriority;
    }
    if (configurationDepth == 0) reconcileLocked();
  }

  // Runs from the session's destructor. `running` is cleared first so that nothing restarts the
  // stream, then the device observer and the output connections are detached.
  void shutdown() {
    MutexLock lock(mutex);
    running = false;
    stopStreamLocked();
    if (input) input->device()->setObserver({});
    for (const auto& output : outputs) output->setConnection(nullptr);
  }
};

class CaptureSession::Impl::StreamSink final : public CameraStreamSink {
 public:
  // Bound to the generation it was started for, and to the session weakly.
  StreamSink(std::weak_ptr<Impl> impl, uint64_t generation) : impl_(std::move(impl)), generation_(generation) {}

  void cameraDidCaptureFrame(const RawFrame& raw) override {
    auto impl = impl_.lock();
    // Frames are dropped while interrupted or after the generation has moved on. The outputs are
    // copied so that delivery runs without `deliveryMutex`.
    if (!impl || impl->interrupted.load()) return;
    std::vector<CaptureVideoDataOutputRef> outputs;
    {
      MutexLock lock(impl->deliveryMutex);
      if (impl->deliveryGeneration != generation_) return;
      outputs = impl->deliveryOutputs;
    }
    PendingFrame frame(raw);
    frame.presentationTime = MediaTime::make(raw.hostTimeNanos, kNanosecondTimescale);
    frame.duration = raw.duration.convertScale(kNanosecondTimescale);
    for (const auto& output : outputs) output->deliverFrame(frame);
  }

  void cameraWasInterrupted(int64_t reason) override {
    auto impl = impl_.lock();
    // `exchange(true)` ensures that repeated reports post one notice per interruption, and only
    // for the current stream.
    if (!impl || !current(*impl) || impl->interrupted.exchange(true)) return;
    impl->post(kCaptureSessionWasInterruptedNotification, {{kCaptureSessionInterruptionReasonKey, reason}});
  }

  void cameraInterruptionEnded() override {
    auto impl = impl_.lock();
    // Posts only when the stream was actually interrupted.
    if (!impl || !current(*impl) || !impl->interrupted.exchange(false)) return;
    impl->post(kCaptureSessionInterruptionEndedNotification);
  }

  void cameraDidFail(const CaptureError& error) override {
    auto impl = impl_.lock();
    if (!impl) return;
    // Stopping joins the camera's thread, so it happens elsewhere.
    impl->noticeQueue->async([weak = impl_, generation = generation_, error] {
      // The captured generation lets `handleFailure` ignore a failure from an older stream.
      if (auto target = weak.lock()) target->handleFailure(generation, error);
    });
  }

 private:
  bool current(Impl& impl) const {
    MutexLock lock(impl.deliveryMutex);
    return impl.deliveryGeneration == generation_;
  }

  const std::weak_ptr<Impl> impl_;
  const uint64_t generation_;
};

void CaptureSession::Impl::reconcileLocked() {
  // Nothing happens while the wanted device, format and duration equal the running stream's. For
  // example, changing the minimum duration from 1/30 to 1/15 changes `effectiveFrameDuration` and
  // forces a restart.
  std::optional<Stream> wanted;
  if (running && input) {
    const auto& device = input->device();
    wanted = Stream{device, device->activeFormatIndex(), device->effectiveFrameDuration(), 0};
  }
  if (stream && wanted && stream->device == wanted->device && stream->format == wanted->format &&
      stream->duration == wanted->duration) {
    return;
  }
  stopStreamLocked();
  if (!wanted) return;

  const auto formats = wanted->device->formats();
  CaptureError error{kCaptureErrorFormatUnsupported, "The camera has no format to capture in"};
  bool started = false;
  // An out-of-range format index, as on a device with no formats, keeps the default "format
  // unsupported" error. The generation is published before starting, so the new sink's first
  // frames pass its check.
  if (wanted->format < formats.size()) {
    wanted->generation = nextGeneration++;
    {
      MutexLock lock(deliveryMutex);
      deliveryGeneration = wanted->generation;
    }
    auto sink = std::make_shared<StreamSink>(weak_from_this(), wanted->generation);
    started = wanted->device->backend()->startStreaming(formats[wanted->format], wanted->duration, sink, &error);
  }
  // On failure the generation goes back to 0 and `running` is cleared, so `startRunning` posts no
  // start notice; a runtime error is posted instead.
  if (!started) {
    {
      MutexLock lock(deliveryMutex);
      deliveryGeneration = 0;
    }
    running = false;
    post(kCaptureSessionRuntimeErrorNotification, {{kCaptureSessionErrorKey, error}});
    return;
  }
  stream = std::move(wanted);
}

CaptureSession::CaptureSession() : impl_(std::make_shared<Impl>()) {}

// The weak owner can be set only once the shared pointer exists.
CaptureSessionRef CaptureSession::make() {
  CaptureSessionRef session(new CaptureSession());
  session->impl_->owner = session;
  return session;
}

// Stops any stream, joining the camera's thread, before `Impl` can outlive the session through
// queued blocks.
CaptureSession::~CaptureSession() { impl_->shutdown(); }

// Blocks nest. Only the outermost commit reconciles, and commits past zero are ignored.
void CaptureSession::beginConfiguration() {
  MutexLock lock(impl_->mutex);
  ++impl_->configurationDepth;
}

void CaptureSession::commitConfiguration() {
  MutexLock lock(impl_->mutex);
  if (impl_->configurationDepth > 0) --impl_->configurationDepth;
  if (impl_->configurationDepth == 0) impl_->reconcileLocked();
}

// A session takes one input, and the device must support the current preset unless that preset is
// InputPriority.
bool CaptureSession::canAddInput(const CaptureDeviceInputRef& input) const {
  if (!input) return false;
  MutexLock lock(impl_->mutex);
  if (impl_->input) return false;
  return impl_->preset == kCaptureSessionPresetInputPriority ||
         input->device()->supportsAVCaptureSessionPreset(impl_->preset);
}

void CaptureSession::addInput(const CaptureDeviceInputRef& input) {
  if (!canAddInput(input)) return;
  MutexLock lock(impl_->mutex);
  // Checked again because `canAddInput` released the lock before this point.
  if (impl_->input) return;
  impl_->input = input;
  input->device()->setObserver(impl_);
  impl_->applyPresetLocked();
  impl_->connectOutputsLocked();
  if (impl_->configurationDepth == 0) impl_->reconcileLocked();
}

// Detaching the input also clears the outputs' connections. A running stream stops, because
// reconcile then wants no stream.
void CaptureSession::removeInput(const CaptureDeviceInputRef& input) {
  MutexLock lock(impl_->mutex);
  if (!input || impl_->input != input) return;
  input->device()->setObserver({});
  impl_->input.reset();
  impl_->connectOutputsLocked();
  if (impl_->configurationDepth == 0) impl_->reconcileLocked();
}

std::vector<CaptureDeviceInputRef> CaptureSession::inputs() const {
  MutexLock lock(impl_->mutex);
  if (!impl_->input) return {};
  return {impl_->input};
}

// Only duplicates are refused; there is no limit on the number of outputs.
bool CaptureSession::canAddOutput(const CaptureVideoDataOutputRef& output) const {
  if (!output) return false;
  MutexLock lock(impl_->mutex);
  return std::find(impl_->outputs.begin(), impl_->outputs.end(), output) == impl_->outputs.end();
}

void CaptureSession::addOutput(const CaptureVideoDataOutputRef& output) {
  if (!canAddOutput(output)) return;
  MutexLock lock(impl_->mutex);
  impl_->outputs.push_back(output);
  output->setConnection(impl_->input ? std::make_shared<CaptureConnection>() : nullptr);
  impl_->publishOutputsLocked();
}

void CaptureSession::removeOutput(const CaptureVideoDataOutputRef& output) {
  MutexLock lock(impl_->mutex);
  auto it = std::find(impl_->outputs.begin(), impl_->outputs.end(), output);
  if (it == impl_->outputs.end()) return;
  impl_->outputs.erase(it);
  output->setConnection(nullptr);
  impl_->publishOutputsLocked();
}

std::vector<CaptureVideoDataOutputRef> CaptureSession::outputs() const {
  MutexLock lock(impl_->mutex);
  return impl_->outputs;
}

std::string CaptureSession::sessionPreset() const {
  MutexLock lock(impl_->mutex);
  return impl_->preset;
}

// Without an input, any known preset is accepted.
bool CaptureSession::canSetSessionPreset(std::string_view preset) const {
  if (!isKnownPreset(preset)) return false;
  MutexLock lock(impl_->mutex);
  return !impl_->input || impl_->input->device()->supportsAVCaptureSessionPreset(preset);
}

bool CaptureSession::setSessionPreset(std::string_view preset) {
  if (!canSetSessionPreset(preset)) return false;
  MutexLock lock(impl_->mutex);
  impl_->preset = std::string(preset);
  impl_->applyPresetLocked();
  if (impl_->configurationDepth == 0) impl_->reconcileLocked();
  return true;
}

// These two flags are only stored and read back; nothing else in this file uses them.
bool CaptureSession::usesApplicationAudioSession() const {
  MutexLock lock(impl_->mutex);
  return impl_->usesApplicationAudioSession;
}

void CaptureSession::setUsesApplicationAudioSession(bool uses) {
  MutexLock lock(impl_->mutex);
  impl_->usesApplicationAudioSession = uses;
}

bool CaptureSession::automaticallyConfiguresApplicationAudioSession() const {
  MutexLock lock(impl_->mutex);
  return impl_->configuresApplicationAudioSession;
}

void CaptureSession::setAutomaticallyConfiguresApplicationAudioSession(bool configures) {
  MutexLock lock(impl_->mutex);
  impl_->configuresApplicationAudioSession = configures;
}

void CaptureSession::startRunning() {
  MutexLock lock(impl_->mutex);
  if (impl_->running) return;
  impl_->running = true;
  // Reconcile may clear `running` if the stream fails to start. With no input, the session counts
  // as running and posts a start notice without a stream.
  impl_->reconcileLocked();
  if (impl_->running) impl_->post(kCaptureSessionDidStartRunningNotification);
}

void CaptureSession::stopRunning() {
  MutexLock lock(impl_->mutex);
  if (!impl_->running) return;
  impl_->running = false;
  impl_->stopStreamLocked();
  impl_->post(kCaptureSessionDidStopRunningNotification);
}

bool CaptureSession::isRunning() const {
  MutexLock lock(impl_->mutex);
  return impl_->running;
}

// Read without the session lock.
bool CaptureSession::isInterrupted() const { return impl_->interrupted.load(); }

}  // namespace zorva::platform
