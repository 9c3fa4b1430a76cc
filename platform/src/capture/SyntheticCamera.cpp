/*
 * Draws a moving colour-bar test pattern with a ten-digit frame index in a black box, and reads
 * that index back from a BGRA buffer. It also builds the test camera's option presets and
 * implements the backend a CaptureDevice streams from. startStreaming stores the sink and, unless
 * pacing is manual, starts a timer on the backend's serial queue. Each tick builds a Frame whose
 * pixels are drawn only when toBGRA() is called, then hands it to the sink outside the mutex. The
 * SyntheticCamera handle forwards test controls (failures, interruptions, hand-emitted frames) to
 * the same backend, whose shared state all sits under one mutex.
 */
#include <zorva/platform/SyntheticCamera.h>

#include <algorithm>
#include <cstring>

#include <zorva/platform/Clock.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/Timer.h>

#include "capture/camera_backend.h"

namespace zorva::platform {

namespace {

constexpr int kDigits = 10;
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kBarStep = 4;  // pixels the bars move each frame

// 5 x 7 digits, one row a byte, the leftmost cell in bit 4.
constexpr uint8_t kGlyphs[10][kGlyphHeight] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Bars at 75 %: white, yellow, cyan, green, magenta, red, blue, black (B, G, R, A).
constexpr uint8_t kBars[8][4] = {{191, 191, 191, 255}, {0, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 0, 255},
                                 {191, 0, 191, 255},   {0, 0, 191, 255},   {191, 0, 0, 255},   {0, 0, 0, 255}};

// Size of one font cell, and whether the index box fits.
size_t cellSize(size_t width, size_t height) { return std::max<size_t>(1, std::min(width / 128, height / 72)); }
// Ten glyphs of five cells, each followed by a one-cell gap, plus one leading cell: 10 × 6 + 1 =
// 61 cells across; seven glyph rows plus a cell above and below make 9 down.
constexpr size_t kBoxCellsWide = kDigits * (kGlyphWidth + 1) + 1;
constexpr size_t kBoxCellsHigh = kGlyphHeight + 2;

// One extra cell each way is needed because the box starts one cell in from the corner. At
// 640×480, k = min(5, 6) = 5: 62 × 5 = 310 ≤ 640 and 10 × 5 = 50 ≤ 480, so it fits. At 352×288, k
// = 2 and it fits as well.
bool boxFits(size_t width, size_t height, size_t k) {
  return (kBoxCellsWide + 1) * k <= width && (kBoxCellsHigh + 1) * k <= height;
}

// Clips to the buffer's width and height and writes 4 bytes a pixel, stepping rows by bytesPerRow.
void fillRect(PixelBuffer& b, size_t x, size_t y, size_t w, size_t h, const uint8_t color[4]) {
  for (size_t row = y; row < y + h && row < b.height(); ++row) {
    uint8_t* p = b.baseAddress() + row * b.bytesPerRow();
    for (size_t col = x; col < x + w && col < b.width(); ++col) std::memcpy(p + col * 4, color, 4);
  }
}

}  // namespace

void SyntheticCamera::drawTestPattern(PixelBuffer& buffer, uint64_t index) {
  const size_t w = buffer.width(), h = buffer.height();
  if (w == 0 || h == 0) return;
  // One row of moving bars, copied to every row.
  uint8_t* first = buffer.baseAddress();
  // The bars slide left by kBarStep pixels a frame and wrap: at w = 640, index 200 gives 800 % 640
  // = 160.
  const size_t shift = static_cast<size_t>((index * kBarStep) % w);
  // ((x + shift) % w) * 8 / w always lands in 0..7. With w = 640 and shift 160, x = 0 picks bar
  // 160 × 8 / 640 = 2, cyan.
  for (size_t x = 0; x < w; ++x) std::memcpy(first + x * 4, kBars[((x + shift) % w) * 8 / w], 4);
  // Only w × 4 bytes are copied, so any padding past the last pixel of each row is left as it is.
  for (size_t y = 1; y < h; ++y) std::memcpy(buffer.baseAddress() + y * buffer.bytesPerRow(), first, w * 4);

  const size_t k = cellSize(w, h);
  // Without room for the box, the frame carries only bars, and readFrameIndex returns nullopt for
  // it.
  if (!boxFits(w, h, k)) return;
  static constexpr uint8_t kBlack[4] = {0, 0, 0, 255};
  static constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
  // The box sits one cell in from the top-left corner and leaves a one-cell black border around
  // the digits.
  fillRect(buffer, k, k, kBoxCellsWide * k, kBoxCellsHigh * k, kBlack);
  uint64_t rest = index;
  // Digits are filled from the rightmost (d = 9) using the lowest decimal digit first. Only the
  // low ten decimal digits of the index are drawn; higher ones are dropped.
  for (int d = kDigits - 1; d >= 0; --d) {
    const auto& glyph = kGlyphs[rest % 10];
    rest /= 10;
    // Box origin k, plus one border cell, plus six cells per earlier digit. With k = 5 and d = 0,
    // x0 = 5 + 5 = 10; y0 is one cell below the box's top edge.
    const size_t x0 = k + (1 + size_t(d) * (kGlyphWidth + 1)) * k, y0 = 2 * k;
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphWidth; ++c) {
        // Bit 4 is the leftmost column, so column c tests 0x10 >> c.
        if (glyph[r] & (0x10 >> c)) fillRect(buffer, x0 + size_t(c) * k, y0 + size_t(r) * k, k, k, kWhite);
      }
    }
  }
}

// Samples the centre of every glyph cell and matches each row pattern against the glyph table. It
// returns nullopt when the box cannot fit, the format is not BGRA, the corner is bright, or any
// digit matches no glyph.
std::optional<uint64_t> SyntheticCamera::readFrameIndex(const PixelBuffer& buffer) {
  const size_t w = buffer.width(), h = buffer.height();
  const size_t k = cellSize(w, h);
  if (!boxFits(w, h, k) || buffer.pixelFormat() != kPixelFormat32BGRA) return std::nullopt;
  auto bright = [&](size_t x, size_t y) {
    const uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
    // All three channels must exceed 160: the glyphs' white (255) passes, and the box's black (0)
    // does not.
    return p[0] > 160 && p[1] > 160 && p[2] > 160;
  };
  // The box's corner cell is dark.
  if (bright(k + k / 2, k + k / 2)) return std::nullopt;
  uint64_t value = 0;
  // Reads left to right, most significant digit first, matching where drawTestPattern put each
  // digit.
  for (int d = 0; d < kDigits; ++d) {
    const size_t x0 = k + (1 + size_t(d) * (kGlyphWidth + 1)) * k, y0 = 2 * k;
    uint8_t rows[kGlyphHeight] = {};
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphWidth; ++c) {
        if (bright(x0 + size_t(c) * k + k / 2, y0 + size_t(r) * k + k / 2)) rows[r] |= uint8_t(0x10 >> c);
      }
    }
    int digit = -1;
    for (int g = 0; g < 10; ++g) {
      if (std::memcmp(rows, kGlyphs[g], kGlyphHeight) == 0) digit = g;
    }
    if (digit < 0) return std::nullopt;
    value = value * 10 + uint64_t(digit);
  }
  return value;
}

// --- options -------------------------------------------------------------------------

std::vector<CaptureDeviceFormat> SyntheticCameraOptions::defaultFormats(double videoMaxZoomFactor) {
  std::vector<CaptureDeviceFormat> formats;
  // Four BGRA sizes, each offering 1 to 30 frames a second and the given maximum zoom.
  for (auto [w, h] : {std::pair{352, 288}, {640, 480}, {1280, 720}, {1920, 1080}}) {
    formats.push_back({kPixelFormat32BGRA, w, h, {FrameRateRange::fromRates(1, 30)}, videoMaxZoomFactor});
  }
  return formats;
}

// The back camera is the default-constructed options.
SyntheticCameraOptions SyntheticCameraOptions::back() { return SyntheticCameraOptions{}; }

// The front preset has no torch, no focus modes and no focus point of interest; exposure options
// stay as the defaults.
SyntheticCameraOptions SyntheticCameraOptions::front() {
  SyntheticCameraOptions o;
  o.uniqueID = "test:front";
  o.localizedName = "Test Pattern Camera (front)";
  o.position = kCaptureDevicePositionFront;
  o.torchModes.clear();
  o.focusModes.clear();
  o.focusPointOfInterest = false;
  return o;
}

// --- the backend -------------------------------------------------------------------

namespace capture_detail {

class SyntheticBackend final : public CameraBackend, public std::enable_shared_from_this<SyntheticBackend> {
 public:
  explicit SyntheticBackend(SyntheticCameraOptions options) : options_(std::move(options)) {
    caps_.formats = options_.formats;
    caps_.torchModes = options_.torchModes;
    caps_.focusModes = options_.focusModes;
    caps_.exposureModes = options_.exposureModes;
    caps_.focusPointOfInterest = options_.focusPointOfInterest;
    caps_.exposurePointOfInterest = options_.exposurePointOfInterest;
    // With empty mode lists, the initial modes keep whatever CameraCapabilities defaults to.
    if (!caps_.focusModes.empty()) caps_.initialFocusMode = caps_.focusModes.front();
    if (!caps_.exposureModes.empty()) caps_.initialExposureMode = caps_.exposureModes.front();
  }

  std::string uniqueID() const override { return options_.uniqueID; }
  std::string localizedName() const override { return options_.localizedName; }
  int64_t position() const override { return options_.position; }
  const CameraCapabilities& capabilities() const override { return caps_; }

  // failWith(true) reports inputFailure_, and failWith(false) reports lockFailure_.
  bool checkAvailable(CaptureError* error) override { return failWith(true, error); }
  bool lockForConfiguration(CaptureError* error) override { return failWith(false, error); }

  bool startStreaming(const CaptureDeviceFormat& format, const MediaTime& frameDuration,
                      std::shared_ptr<CameraStreamSink> sink, CaptureError* error) override {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(mutex_);
      // An injected start failure is checked before the in-use check, so it wins even when a
      // stream is already running.
      if (startFailure_) {
        if (error) *error = *startFailure_;
        return false;
      }
      // Only one sink at a time; a second start fails until stopStreaming is called.
      if (sink_) {
        if (error) *error = {kCaptureErrorDeviceInUseByAnotherApplication, "The camera is in use"};
        return false;
      }
      // A non-numeric or non-positive frame duration falls back to 1/30 s.
      const MediaTime duration =
          frameDuration.isNumeric() && frameDuration.value > 0 ? frameDuration : MediaTime::make(1, 30);
      sink_ = std::move(sink);
      format_ = format;
      duration_ = duration;
      interrupted_ = false;
      failed_ = false;
      // With manual pacing there is no timer; frames come only from emit().
      if (!options_.manualPacing) {
        clockAnchorNanos_ = monotonicNanos();
        lastSlot_ = 0;
        // The timer holds the backend weakly, so a pending firing does not keep it alive, and it
        // fires on queue_.
        timer = Timer::make(
            queue_, std::chrono::nanoseconds(duration.convertScale(1'000'000'000).value),
            [weak = weak_from_this()] {
              if (auto self = weak.lock()) self->tick(true);
            },
            true);
        timer_ = timer;
      }
    }
    // Started after mutex_ is released; tick() takes the same mutex on the queue.
    if (timer) timer->start();
    return true;
  }

  void stopStreaming() override {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(mutex_);
      sink_.reset();
      timer = std::move(timer_);
      format_ = {};
      duration_ = MediaTime::invalid();
    }
    // The timer is invalidated outside the lock, for the same reason.
    if (timer) timer->invalidate();
    // A tick under way finishes before this returns.
    if (!queue_->isCurrent()) queue_->sync([] {});
  }

  // The torch mode is recorded for appliedTorchMode(); the other controls only report success or
  // failure according to controlsFail_.
  bool applyTorchMode(int64_t mode) override { return applied(&appliedTorch_, mode); }
  bool applyFocusMode(int64_t) override { return controlsWork(); }
  bool applyExposureMode(int64_t) override { return controlsWork(); }
  bool applyFocusPoint(const CapturePoint&) override { return controlsWork(); }
  bool applyExposurePoint(const CapturePoint&) override { return controlsWork(); }
  bool applyZoomFactor(double factor) override {
    MutexLock lock(mutex_);
    if (controlsFail_) return false;
    appliedZoom_ = factor;
    return true;
  }
  bool isAdjustingFocus() const override {
    MutexLock lock(mutex_);
    return adjustingFocus_;
  }
  bool isAdjustingExposure() const override {
    MutexLock lock(mutex_);
    return adjustingExposure_;
  }

  // Controls of the test camera.
  void setInputFailure(std::optional<CaptureError> e) { set(&inputFailure_, std::move(e)); }
  void setLockFailure(std::optional<CaptureError> e) { set(&lockFailure_, std::move(e)); }
  void setStartFailure(std::optional<CaptureError> e) { set(&startFailure_, std::move(e)); }
  void setControlsFail(bool fail) {
    MutexLock lock(mutex_);
    controlsFail_ = fail;
  }
  void setAdjusting(bool focus, bool adjusting) {
    MutexLock lock(mutex_);
    (focus ? adjustingFocus_ : adjustingExposure_) = adjusting;
  }

  // Runs on queue_, so it is ordered against ticks. It does nothing when not streaming, after a
  // failure, or when already in the requested state. The sink is told outside the mutex.
  void interruption(bool begin, int64_t reason) {
    queue_->sync([this, begin, reason] {
      std::shared_ptr<CameraStreamSink> sink;
      {
        MutexLock lock(mutex_);
        if (!sink_ || failed_ || interrupted_ == begin) return;
        interrupted_ = begin;
        sink = sink_;
      }
      if (begin) {
        sink->cameraWasInterrupted(reason);
      } else {
        sink->cameraInterruptionEnded();
      }
    });
  }

  // Reports at most once per stream; after it, ticks make no frames and isStreaming() is false.
  void fail(const CaptureError& error) {
    queue_->sync([this, error] {
      std::shared_ptr<CameraStreamSink> sink;
      {
        MutexLock lock(mutex_);
        if (!sink_ || failed_) return;
        failed_ = true;
        sink = sink_;
      }
      sink->cameraDidFail(error);
    });
  }

  // Runs n unpaced ticks in one queue block and returns how many made a frame, which is 0 while
  // stopped, interrupted or failed.
  size_t emit(size_t n) {
    size_t made = 0;
    queue_->sync([&] {
      for (size_t i = 0; i < n; ++i) made += tick(false) ? 1 : 0;
    });
    return made;
  }

  bool isStreaming() const {
    MutexLock lock(mutex_);
    return sink_ != nullptr && !failed_;
  }
  MediaTime frameDuration() const {
    MutexLock lock(mutex_);
    return duration_;
  }
  CaptureDeviceFormat streamingFormat() const {
    MutexLock lock(mutex_);
    return format_;
  }
  uint64_t framesProduced() const { return produced_.load(); }
  int64_t appliedTorchMode() const {
    MutexLock lock(mutex_);
    return appliedTorch_;
  }
  double appliedZoomFactor() const {
    MutexLock lock(mutex_);
    return appliedZoom_;
  }

 private:
  // Pixels are drawn only when toBGRA() is called, into a buffer from the backend's pool. The pool
  // is held by reference, so the frame must not outlive the backend.
  class Frame final : public RawFrame {
   public:
    Frame(size_t w, size_t h, uint64_t index, PixelBufferPool& pool)
        : width_(w), height_(h), index_(index), pool_(pool) {}
    PixelBufferRef toBGRA() const override {
      // The pattern covers every pixel.
      auto buffer = pool_.take(width_, height_);
      // A null buffer from the pool is returned as null, with nothing drawn.
      if (buffer) SyntheticCamera::drawTestPattern(*buffer, index_);
      return buffer;
    }

   private:
    size_t width_, height_;
    uint64_t index_;
    PixelBufferPool& pool_;
  };

  // On the camera's queue, for the timer (paced) or for emitFrames(). Returns
  // whether a frame was made.
  bool tick(bool paced) {
    std::shared_ptr<CameraStreamSink> sink;
    CaptureDeviceFormat format;
    MediaTime duration;
    uint64_t index = 0;
    // The time is read before taking the lock.
    int64_t stamp = monotonicNanos();
    {
      MutexLock lock(mutex_);
      if (!sink_ || interrupted_ || failed_) return false;
      if (!options_.manualPacing) {
        // The timer's frames are stamped like a sensor's: at the start of their
        // period on the camera's own frame clock, one frame a period. A timer
        // running late can fire twice within one period (even within a
        // millisecond); the second firing makes no frame rather than one with
        // (nearly) the same time. A frame emitted by hand takes its period too.
        const int64_t step = std::max<int64_t>(duration_.convertScale(1'000'000'000).value, 1);
        // At 30 fps the step is 33,333,333 ns. A firing 100 ms after the anchor is slot 3, and its
        // stamp snaps to the anchor plus 99,999,999 ns; another firing at 110 ms is still slot 3
        // and makes nothing. Since lastSlot_ starts at 0, the first paced frame comes in slot 1.
        const int64_t slot = (stamp - clockAnchorNanos_) / step;
        if (paced) {
          if (slot <= lastSlot_) return false;
          stamp = clockAnchorNanos_ + slot * step;
        }
        // A hand-emitted frame keeps its real time, but it still claims its period, so the timer
        // makes no second frame in it.
        lastSlot_ = std::max(lastSlot_, slot);
      }
      sink = sink_;
      format = format_;
      duration = duration_;
      // The index advances only for frames that are made, so indices have no gaps.
      index = nextIndex_++;
    }
    // Sizes are clamped to at least 1, so a zero-sized format still yields a drawable frame.
    Frame frame(size_t(std::max(format.width, 1)), size_t(std::max(format.height, 1)), index, *pictures_);
    frame.hostTimeNanos = stamp;
    if (frameTraceEnabled()) {
      // Keyed by the frame's time stamp, marked when the frame is made.
      markFrameAt(FramePoint::Captured, frameTraceKey(MediaTime::make(frame.hostTimeNanos, 1000000000)),
                  monotonicNanos(), static_cast<int64_t>(index));
    }
    frame.duration = duration;
    produced_.fetch_add(1);
    // Called on queue_ without the mutex held, so the sink may call back into the backend.
    sink->cameraDidCaptureFrame(frame);
    return true;
  }

  bool failWith(bool inputFailure, CaptureError* error) {
    MutexLock lock(mutex_);
    const auto& failure = inputFailure ? inputFailure_ : lockFailure_;
    if (!failure) return true;
    if (error) *error = *failure;
    return false;
  }
  bool controlsWork() {
    MutexLock lock(mutex_);
    return !controlsFail_;
  }
  // Writes the value into the given field only when controls are not set to fail.
  bool applied(int64_t* slot, int64_t value) {
    MutexLock lock(mutex_);
    if (controlsFail_) return false;
    *slot = value;
    return true;
  }
  void set(std::optional<CaptureError>* slot, std::optional<CaptureError> value) {
    MutexLock lock(mutex_);
    *slot = std::move(value);
  }

  const SyntheticCameraOptions options_;
  // The frames' pixels: a stream of one size goes round a few buffers.
  const PixelBufferPoolRef pictures_ = PixelBufferPool::make();
  CameraCapabilities caps_;
  // One serial queue orders ticks, interruptions, failures and emitted frames with one another.
  const std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("zorva.capture.test-camera");
  // Atomic so framesProduced() can read it without the mutex.
  std::atomic<uint64_t> produced_{0};

  mutable Mutex mutex_;
  std::optional<CaptureError> inputFailure_ ZORVA_GUARDED_BY(mutex_);
  std::optional<CaptureError> lockFailure_ ZORVA_GUARDED_BY(mutex_);
  std::optional<CaptureError> startFailure_ ZORVA_GUARDED_BY(mutex_);
  bool controlsFail_ ZORVA_GUARDED_BY(mutex_) = false;
  bool adjustingFocus_ ZORVA_GUARDED_BY(mutex_) = false;
  bool adjustingExposure_ ZORVA_GUARDED_BY(mutex_) = false;
  int64_t appliedTorch_ ZORVA_GUARDED_BY(mutex_) = kCaptureTorchModeOff;
  double appliedZoom_ ZORVA_GUARDED_BY(mutex_) = 1.0;
  std::shared_ptr<CameraStreamSink> sink_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<Timer> timer_ ZORVA_GUARDED_BY(mutex_);
  CaptureDeviceFormat format_ ZORVA_GUARDED_BY(mutex_);
  MediaTime duration_ ZORVA_GUARDED_BY(mutex_) = MediaTime::invalid();
  bool interrupted_ ZORVA_GUARDED_BY(mutex_) = false;
  bool failed_ ZORVA_GUARDED_BY(mutex_) = false;
  uint64_t nextIndex_ ZORVA_GUARDED_BY(mutex_) = 0;
  // The frame clock of a paced stream: its start, and the last period that made a frame.
  int64_t clockAnchorNanos_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t lastSlot_ ZORVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace capture_detail

// --- the handle --------------------------------------------------------------------

using capture_detail::SyntheticBackend;

SyntheticCamera::SyntheticCamera(std::shared_ptr<SyntheticBackend> backend, CaptureDeviceRef device)
    : backend_(std::move(backend)), device_(std::move(device)) {}

std::shared_ptr<SyntheticCamera> SyntheticCamera::make(SyntheticCameraOptions options) {
  auto backend = std::make_shared<SyntheticBackend>(std::move(options));
  auto device = CaptureDevice::makeWithBackend(backend);
  return std::make_shared<SyntheticCamera>(std::move(backend), std::move(device));
}

// Returns null for a null device or one whose backend is not a SyntheticBackend. Each call makes a
// new handle over the same backend.
std::shared_ptr<SyntheticCamera> SyntheticCamera::of(const CaptureDeviceRef& device) {
  if (!device) return nullptr;
  auto backend = std::dynamic_pointer_cast<SyntheticBackend>(device->backend());
  if (!backend) return nullptr;
  return std::make_shared<SyntheticCamera>(std::move(backend), device);
}

void SyntheticCamera::setInputFailure(std::optional<CaptureError> e) { backend_->setInputFailure(std::move(e)); }
void SyntheticCamera::setLockFailure(std::optional<CaptureError> e) { backend_->setLockFailure(std::move(e)); }
void SyntheticCamera::setStartFailure(std::optional<CaptureError> e) { backend_->setStartFailure(std::move(e)); }
void SyntheticCamera::setControlsFail(bool fail) { backend_->setControlsFail(fail); }
// setAdjusting(true, …) sets the focus flag; false sets the exposure flag.
void SyntheticCamera::setAdjustingFocus(bool adjusting) { backend_->setAdjusting(true, adjusting); }
void SyntheticCamera::setAdjustingExposure(bool adjusting) { backend_->setAdjusting(false, adjusting); }
void SyntheticCamera::beginInterruption(int64_t reason) { backend_->interruption(true, reason); }
// The reason is passed only to satisfy interruption(); ending never reports it.
void SyntheticCamera::endInterruption() { backend_->interruption(false, 0); }
void SyntheticCamera::failStreaming(const CaptureError& error) { backend_->fail(error); }
bool SyntheticCamera::isStreaming() const { return backend_->isStreaming(); }
MediaTime SyntheticCamera::frameDuration() const { return backend_->frameDuration(); }
CaptureDeviceFormat SyntheticCamera::streamingFormat() const { return backend_->streamingFormat(); }
// Produces frames synchronously on the camera's queue, whatever the pacing option.
size_t SyntheticCamera::emitFrames(size_t n) { return backend_->emit(n); }
uint64_t SyntheticCamera::framesProduced() const { return backend_->framesProduced(); }
int64_t SyntheticCamera::appliedTorchMode() const { return backend_->appliedTorchMode(); }
double SyntheticCamera::appliedZoomFactor() const { return backend_->appliedZoomFactor(); }

}  // namespace zorva::platform
