#pragma once

// In-process notifications by name.
//
//   ObserverToken token = NotificationCenter::defaultCenter().addObserver(
//       "ZORVBitrateUpdate", queue, [](const Notification& n) { ... });
//   NotificationCenter::defaultCenter().post("ZORVBitrateUpdate", {{"bitrate", 500000}});
//
// Observers registered with a queue are called on it (an async hop); those
// without one run synchronously on the posting thread. Observers are called
// in registration order, never under a lock of the centre's, so they may post,
// add and remove observers themselves. An observer removed (its token reset,
// destroyed or passed to removeObserver) is not called after the removal
// returns, except for a call that had already begun on another thread.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/Queue.h>

namespace zorva::platform {

using UserInfo = std::map<std::string, std::any>;

struct ZORVA_EXPORT Notification {
  std::string name;
  UserInfo userInfo;

  // The value under key if it is there and holds a T, else null.
  template <class T>
  const T* value(const std::string& key) const {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

using NotificationHandler = std::function<void(const Notification&)>;

// Keeps an observer registered while it lives. Move-only; an empty token does
// nothing. Outliving its centre is harmless.
class ZORVA_EXPORT ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken();
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  // Unregisters now (same as NotificationCenter::removeObserver).
  void reset();
  explicit operator bool() const { return id_ != 0; }

  struct Registry;

 private:
  friend class NotificationCenter;
  ObserverToken(std::weak_ptr<Registry> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}

  std::weak_ptr<Registry> registry_;
  uint64_t id_ = 0;
};

class ZORVA_EXPORT NotificationCenter {
 public:
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide centre (never destroyed).
  static NotificationCenter& defaultCenter();

  // Registers handler for notifications named name. With a queue, the handler
  // runs on that queue (which the registration keeps alive); without one, on
  // the posting thread.
  [[nodiscard]] ObserverToken addObserver(std::string name, std::shared_ptr<SerialQueue> queue,
                                          NotificationHandler handler);

  void removeObserver(ObserverToken& token);

  void post(std::string name, UserInfo userInfo = {});
  void post(Notification notification);

 private:
  std::shared_ptr<ObserverToken::Registry> registry_;
};

}  // namespace zorva::platform
