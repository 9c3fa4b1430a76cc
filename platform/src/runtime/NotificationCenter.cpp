/*
 * Delivers named notifications to observers registered under that name. addObserver stores an
 * Observer (a queue plus a handler) in a shared Registry under a fresh id. It returns an
 * ObserverToken that holds the registry weakly, and resetting or destroying the token removes that
 * id. post() snapshots the name's observers under the registry lock, then calls each one directly
 * or through async on its queue, all sharing one immutable copy of the notification. The removed
 * flag is set under the lock, which makes deliveries still queued after removal do nothing.
 */
#include <zorva/platform/NotificationCenter.h>

#include <atomic>
#include <utility>
#include <vector>

#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

namespace {

struct Observer {
  Observer(std::shared_ptr<SerialQueue> q, NotificationHandler h) : queue(std::move(q)), handler(std::move(h)) {}

  void deliver(const Notification& note) const {
    // Checked at call time, so a hop queued before removal calls nothing.
    if (removed.load(std::memory_order_acquire)) return;
    handler(note);
  }

  const std::shared_ptr<SerialQueue> queue;
  const NotificationHandler handler;
  std::atomic<bool> removed{false};
};

}  // namespace

struct ObserverToken::Registry {
  Mutex mutex;
  // Starts at 1 because an id of 0 marks an empty token.
  uint64_t nextId ZORVA_GUARDED_BY(mutex) = 1;
  // Per name, in registration order.
  std::map<std::string, std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>>> byName ZORVA_GUARDED_BY(mutex);
  // Maps each id back to its name, so remove() finds the right list without scanning every name.
  std::map<uint64_t, std::string> names ZORVA_GUARDED_BY(mutex);

  void remove(uint64_t id) {
    std::shared_ptr<Observer> gone;
    {
      MutexLock lock(mutex);
      auto name = names.find(id);
      if (name == names.end()) return;
      auto list = byName.find(name->second);
      names.erase(name);
      if (list == byName.end()) return;
      auto& entries = list->second;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == id) {
          gone = std::move(it->second);
          entries.erase(it);
          break;
        }
      }
      // Dropping empty lists lets post() return early for names with no observers.
      if (entries.empty()) byName.erase(list);
      // Under the lock, so a post that has not taken its snapshot yet cannot
      // see the observer, and one that has sees it removed.
      if (gone) gone->removed.store(true, std::memory_order_release);
    }
    // `gone` (and its handler, unless a delivery still holds it) is released here.
  }

  void removeAll() {
    std::map<std::string, std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>>> gone;
    {
      MutexLock lock(mutex);
      // Swapped out so the observers and their handlers are destroyed when `gone` leaves scope,
      // after the lock is released.
      gone.swap(byName);
      names.clear();
      for (auto& [name, entries] : gone) {
        for (auto& entry : entries) entry.second->removed.store(true, std::memory_order_release);
      }
    }
  }
};

ObserverToken::~ObserverToken() { reset(); }

// The source is left with id 0, so its destructor removes nothing.
ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ObserverToken::reset() {
  const uint64_t id = std::exchange(id_, 0);
  // The registry is held weakly. If the center is gone, reset only clears the token.
  auto registry = std::exchange(registry_, {}).lock();
  if (id != 0 && registry) registry->remove(id);
}

NotificationCenter::NotificationCenter() : registry_(std::make_shared<ObserverToken::Registry>()) {}

// Observers still registered are marked removed, so hops already queued call nothing.
NotificationCenter::~NotificationCenter() { registry_->removeAll(); }

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // never destroyed: usable during exit
  return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, std::shared_ptr<SerialQueue> queue,
                                              NotificationHandler handler) {
  // A null handler registers nothing and returns an empty token.
  if (!handler) return {};
  auto observer = std::make_shared<Observer>(std::move(queue), std::move(handler));
  uint64_t id = 0;
  {
    MutexLock lock(registry_->mutex);
    id = registry_->nextId++;
    // The name is copied here, before it is moved into byName.
    registry_->names.emplace(id, name);
    registry_->byName[std::move(name)].emplace_back(id, std::move(observer));
  }
  return ObserverToken(registry_, id);
}

void NotificationCenter::removeObserver(ObserverToken& token) { token.reset(); }

void NotificationCenter::post(std::string name, UserInfo userInfo) {
  post(Notification{std::move(name), std::move(userInfo)});
}

void NotificationCenter::post(Notification notification) {
  std::vector<std::shared_ptr<Observer>> targets;
  {
    MutexLock lock(registry_->mutex);
    auto list = registry_->byName.find(notification.name);
    if (list == registry_->byName.end()) return;
    targets.reserve(list->second.size());
    // The snapshot lets handlers run without the lock, so they may add or remove observers during
    // a post.
    for (const auto& entry : list->second) targets.push_back(entry.second);
  }
  auto note = std::make_shared<const Notification>(std::move(notification));
  for (const auto& observer : targets) {
    // An observer without a queue runs synchronously on the posting thread.
    if (observer->queue) {
      observer->queue->async([observer, note] { observer->deliver(*note); });
    } else {
      observer->deliver(*note);
    }
  }
}

}  // namespace zorva::platform
