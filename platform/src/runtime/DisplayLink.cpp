/*
 * Drives per-frame callbacks. A DisplayLink keeps the callback, pause state, preferred rate and
 * the last timestamp and duration under its mutex. deliver() records a frame and then calls the
 * callback outside the lock. The "display:" device is served by a TimerDisplayLink, which
 * re-creates a repeating Timer whenever scheduleChanged() finds the run state or interval changed.
 * "test:" devices get a ManualDisplayLink that advances only through tick(). A global registry
 * under gDeviceMutex holds the default device name and weak references to manual links, so find()
 * can return the newest live one.
 */
#include <zorva/platform/DisplayLink.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <zorva/platform/Clock.h>
#include <zorva/platform/Timer.h>

namespace zorva::platform {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Ticks on a repeating timer. Timestamps lie on a grid of frame intervals
// from the moment the link (re)started, like refreshes of a display, and
// always increase.
class TimerDisplayLink final : public DisplayLink {
 public:
  TimerDisplayLink(Callback callback, std::shared_ptr<SerialQueue> queue)
      : DisplayLink(std::move(callback), std::move(queue)) {}

  // The timer is invalidated only after mutex_ is released. Its firings hold the link weakly and
  // find nothing to call while it is being destroyed.
  ~TimerDisplayLink() override {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(mutex_);
      timer = std::move(timer_);
    }
    if (timer) timer->invalidate();
  }

  void scheduleChanged() override {
    std::shared_ptr<Timer> old;
    std::shared_ptr<Timer> started;
    {
      MutexLock lock(mutex_);
      const bool run = valid_ && !paused_;
      const int64_t interval = frameIntervalNanosLocked();
      // Keeping a timer that already runs at the same interval avoids resetting the frame grid on
      // every call.
      if (run && timer_ && timerInterval_ == interval) return;
      old = std::move(timer_);
      if (run) {
        // A new timer starts a new grid, and frames are counted from this epoch.
        epochNanos_ = monotonicNanos();
        lastFrame_ = 0;
        timerInterval_ = interval;
        std::weak_ptr<DisplayLink> weak = weak_from_this();
        timer_ = Timer::make(
            queue(), std::chrono::nanoseconds(interval),
            [weak] {
              // The timer holds the link only weakly, so it never keeps the link alive.
              if (auto self = weak.lock()) static_cast<TimerDisplayLink&>(*self).fire();
            },
            true);
        started = timer_;
      }
    }
    // The old timer is stopped and the new one started outside the lock, old first, so the two
    // never tick together.
    if (old) old->invalidate();
    if (started) started->start();
  }

 private:
  void fire() {
    int64_t timestamp;
    {
      MutexLock lock(mutex_);
      // At 60 fps (interval 16,666,666 ns), 40 ms after the epoch gives frame 2 and timestamp
      // epoch + 33,333,332. A second firing in the same slot still moves on to frame 3, so
      // timestamps strictly increase even if they run ahead of the clock.
      const int64_t frame = std::max((monotonicNanos() - epochNanos_) / timerInterval_, lastFrame_ + 1);
      lastFrame_ = frame;
      timestamp = epochNanos_ + frame * timerInterval_;
    }
    deliver(timestamp);
  }

  std::shared_ptr<Timer> timer_ ZORVA_GUARDED_BY(mutex_);
  int64_t timerInterval_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t epochNanos_ ZORVA_GUARDED_BY(mutex_) = 0;
  int64_t lastFrame_ ZORVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

namespace {

Mutex gDeviceMutex;
std::string gDefaultDevice ZORVA_GUARDED_BY(gDeviceMutex) = "display:";

struct MadeLink {
  std::string device;
  std::weak_ptr<ManualDisplayLink> link;
};
// The manual links DisplayLink::make opened, oldest first.
std::vector<MadeLink> gManualLinks ZORVA_GUARDED_BY(gDeviceMutex);

// A name shorter than five characters comes back whole from substr and cannot equal "test:".
bool isManualName(std::string_view device) { return device.substr(0, 5) == "test:"; }

}  // namespace

bool DisplayLink::isDeviceName(std::string_view device) { return device == "display:" || isManualName(device); }

bool DisplayLink::setDefaultDevice(std::string device) {
  if (!isDeviceName(device)) return false;
  MutexLock lock(gDeviceMutex);
  gDefaultDevice = std::move(device);
  return true;
}

std::string DisplayLink::defaultDevice() {
  MutexLock lock(gDeviceMutex);
  return gDefaultDevice;
}

std::shared_ptr<DisplayLink> DisplayLink::make(Callback callback, std::shared_ptr<SerialQueue> queue,
                                               const std::string& device) {
  // An empty device name selects the current default.
  const std::string name = device.empty() ? defaultDevice() : device;
  if (isManualName(name)) {
    auto link = ManualDisplayLink::make(std::move(callback), std::move(queue));
    MutexLock lock(gDeviceMutex);
    // Expired entries are pruned each time a manual link is made, so the registry holds only live
    // links plus those dropped since the last make.
    std::erase_if(gManualLinks, [](const MadeLink& m) { return m.link.expired(); });
    gManualLinks.push_back(MadeLink{name, link});
    return link;
  }
  // Any name other than "display:" or a "test:" name yields null.
  if (name != "display:") return nullptr;
  std::shared_ptr<DisplayLink> link(new TimerDisplayLink(std::move(callback), std::move(queue)));
  // This runs after the shared_ptr exists, because scheduleChanged() calls weak_from_this() to
  // start the first timer.
  link->scheduleChanged();
  return link;
}

std::shared_ptr<ManualDisplayLink> ManualDisplayLink::find(std::string_view device) {
  std::vector<MadeLink> made;
  {
    MutexLock lock(gDeviceMutex);
    // The registry is copied under the lock so that weak locks and isValid() run outside it.
    made = gManualLinks;
  }
  // Locked outside the registry's lock: a link released here may run its
  // callback's destructor.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (it->device != device) continue;
    auto link = it->link.lock();
    if (link && link->isValid()) return link;
  }
  return nullptr;
}

DisplayLink::DisplayLink(Callback callback, std::shared_ptr<SerialQueue> queue)
    : queue_(queue ? std::move(queue) : mainQueue()) {
  MutexLock lock(mutex_);
  if (callback) {
    callback_ = std::make_shared<Callback>(std::move(callback));
  } else {
    // A null callback leaves the link invalid from the start, so no timer is ever run for it.
    valid_ = false;
  }
}

DisplayLink::~DisplayLink() = default;

void DisplayLink::setPaused(bool paused) {
  {
    MutexLock lock(mutex_);
    if (paused_ == paused) return;
    paused_ = paused;
  }
  scheduleChanged();
}

bool DisplayLink::isPaused() const {
  MutexLock lock(mutex_);
  return paused_;
}

void DisplayLink::setPreferredFramesPerSecond(int framesPerSecond) {
  {
    MutexLock lock(mutex_);
    // Negative values become 0, which means the default rate.
    preferredFramesPerSecond_ = std::clamp(framesPerSecond, 0, kMaximumFramesPerSecond);
  }
  scheduleChanged();
}

int DisplayLink::preferredFramesPerSecond() const {
  MutexLock lock(mutex_);
  return preferredFramesPerSecond_;
}

int64_t DisplayLink::frameIntervalNanosLocked() const {
  const int fps = preferredFramesPerSecond_ > 0 ? preferredFramesPerSecond_ : kDefaultFramesPerSecond;
  // The integer division truncates: 60 fps gives 16,666,666 ns.
  return kNanosPerSecond / fps;
}

double DisplayLink::timestamp() const {
  MutexLock lock(mutex_);
  return double(timestampNanos_) / double(kNanosPerSecond);
}

double DisplayLink::duration() const {
  MutexLock lock(mutex_);
  return double(durationNanos_) / double(kNanosPerSecond);
}

void DisplayLink::invalidate() {
  std::shared_ptr<Callback> callback;
  {
    MutexLock lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    callback = std::move(callback_);
  }
  // scheduleChanged() now sees valid_ false and lets the subclass stop its timer.
  scheduleChanged();
  // The callback goes outside the lock (a call under way holds its own reference).
}

bool DisplayLink::isValid() const {
  MutexLock lock(mutex_);
  return valid_;
}

bool DisplayLink::deliver(int64_t timestampNanos) {
  std::shared_ptr<Callback> callback;
  {
    MutexLock lock(mutex_);
    // Frames that arrive while the link is paused or invalid are dropped. The false return lets
    // tick() report this.
    if (!valid_ || paused_ || !callback_) return false;
    timestampNanos_ = timestampNanos;
    durationNanos_ = frameIntervalNanosLocked();
    callback = callback_;
  }
  (*callback)(*this);
  return true;
}

std::shared_ptr<ManualDisplayLink> ManualDisplayLink::make(Callback callback, std::shared_ptr<SerialQueue> queue,
                                                           int64_t startNanos) {
  return std::shared_ptr<ManualDisplayLink>(new ManualDisplayLink(std::move(callback), std::move(queue), startNanos));
}

ManualDisplayLink::ManualDisplayLink(Callback callback, std::shared_ptr<SerialQueue> queue, int64_t startNanos)
    : DisplayLink(std::move(callback), std::move(queue)) {
  MutexLock lock(mutex_);
  nowNanos_ = startNanos;
}

bool ManualDisplayLink::tick() {
  int64_t timestamp;
  {
    MutexLock lock(mutex_);
    // Manual time advances on every tick, even when paused or invalid, so later ticks continue
    // from the advanced clock.
    nowNanos_ += frameIntervalNanosLocked();
    timestamp = nowNanos_;
    if (!valid_ || paused_) return false;
  }
  // Keeps the link alive while its callback runs on the queue.
  auto self = shared_from_this();
  bool fired = false;
  // Runs on the link's queue and waits for it. When the caller is already on that queue, sync runs
  // the task inline.
  queue()->sync([&] { fired = deliver(timestamp); });
  return fired;
}

int64_t ManualDisplayLink::nowNanos() const {
  MutexLock lock(mutex_);
  return nowNanos_;
}

}  // namespace zorva::platform
