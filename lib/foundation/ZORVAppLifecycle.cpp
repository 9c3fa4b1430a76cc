/*
 * Posts each application life-cycle notification by name on the default NotificationCenter, with
 * one thin function per event, so observers receive them as the post call delivers them.
 */
#include "foundation/ZORVAppLifecycle.h"

#include <zorva/platform/NotificationCenter.h>

namespace zorva {

namespace {
// All six posts share this helper; the post carries only the name, with no object or payload.
void postNamed(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }
}  // namespace

void ZORVAppLifecycle::postWillTerminate() { postNamed(ZORVApplicationWillTerminateNotification); }
void ZORVAppLifecycle::postWillResignActive() { postNamed(ZORVApplicationWillResignActiveNotification); }
void ZORVAppLifecycle::postDidBecomeActive() { postNamed(ZORVApplicationDidBecomeActiveNotification); }
void ZORVAppLifecycle::postDidEnterBackground() { postNamed(ZORVApplicationDidEnterBackgroundNotification); }
void ZORVAppLifecycle::postWillEnterForeground() { postNamed(ZORVApplicationWillEnterForegroundNotification); }
void ZORVAppLifecycle::postDidReceiveMemoryWarning() { postNamed(ZORVApplicationDidReceiveMemoryWarningNotification); }

}  // namespace zorva
