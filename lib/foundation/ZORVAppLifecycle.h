#pragma once

// Application life-cycle notifications. The host posts them (through the
// functions below) when its application terminates, goes to the background and
// so on; SDK objects observe them on the default NotificationCenter.

#include <zorva/platform/Export.h>

namespace zorva {

inline constexpr char ZORVApplicationWillTerminateNotification[] = "ZORVApplicationWillTerminateNotification";
inline constexpr char ZORVApplicationWillResignActiveNotification[] = "ZORVApplicationWillResignActiveNotification";
inline constexpr char ZORVApplicationDidBecomeActiveNotification[] = "ZORVApplicationDidBecomeActiveNotification";
inline constexpr char ZORVApplicationDidEnterBackgroundNotification[] = "ZORVApplicationDidEnterBackgroundNotification";
inline constexpr char ZORVApplicationWillEnterForegroundNotification[] =
    "ZORVApplicationWillEnterForegroundNotification";
inline constexpr char ZORVApplicationDidReceiveMemoryWarningNotification[] =
    "ZORVApplicationDidReceiveMemoryWarningNotification";

// Posts the notifications on the default NotificationCenter, synchronously on
// the calling thread for observers without a queue.
class ZORVA_EXPORT ZORVAppLifecycle {
 public:
  ZORVAppLifecycle() = delete;

  static void postWillTerminate();
  static void postWillResignActive();
  static void postDidBecomeActive();
  static void postDidEnterBackground();
  static void postWillEnterForeground();
  static void postDidReceiveMemoryWarning();
};

}  // namespace zorva
