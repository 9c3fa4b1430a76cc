#include "zorva/broadcast/ZorvaCastrelPermissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZCTLogger.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {
namespace {

using platform::CaptureAccessCompletion;
using platform::CaptureMediaType;
using platform::CapturePermissions;

// The mutex guards gConsole because log lines can come from whichever thread logs, including the
// thread a test spawns to answer a request.
std::mutex gConsoleMutex;
std::vector<std::string> gConsole;

void captureConsole(const char* text) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gConsole.emplace_back(text);
}

// Matches by substring, so a captured line only needs to contain the text; it returns true if any
// line so far does.
bool logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  for (const auto& l : gConsole) {
    if (l.find(line) != std::string::npos) return true;
  }
  return false;
}

// Answers from a per-type status table and records every question and request.
class PermissionsTest : public ::testing::Test {
 protected:
  // The sink and level are set before the global log is cleared, so the log holds exactly what
  // this test produced. The status lambda counts every query and reads entry 0 for Video and entry
  // 1 otherwise. The request lambda keeps only the latest completion.
  void SetUp() override {
    ZCTLogger::setConsoleSink(&captureConsole);
    ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
    {
      std::lock_guard<std::mutex> lock(gConsoleMutex);
      gConsole.clear();
    }
    CapturePermissions::shared().setProvider(
        [this](CaptureMediaType type) {
          ++statusQueries;
          return static_cast<platform::CaptureAuthorizationStatus>(
              status[type == CaptureMediaType::Video ? 0 : 1].load());
        },
        [this](CaptureMediaType type, CaptureAccessCompletion done) {
          std::lock_guard<std::mutex> lock(mutex);
          asked.push_back(type);
          pending = std::move(done);
        });
  }
  void TearDown() override {
    CapturePermissions::shared().reset();
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    ZCTLogger::setConsoleSink(nullptr);
  }

  // Entry 0 is the camera's (Video) platform status and entry 1 the microphone's; both start
  // undetermined.
  std::atomic<int64_t> status[2] = {platform::kCaptureAuthorizationNotDetermined,
                                    platform::kCaptureAuthorizationNotDetermined};
  std::atomic<int> statusQueries{0};
  std::mutex mutex;
  std::vector<CaptureMediaType> asked;
  // Set by the request lambda; calling it with true or false stands for the user granting or
  // denying access.
  CaptureAccessCompletion pending;
};

// Restricted and Denied both become Denied. Each pass sets one type's entry and leaves the other
// undetermined, which shows that every type reads only its own entry.
TEST_F(PermissionsTest, PermissionFollowsThePlatformStatus) {
  struct Case {
    int64_t status;
    ZorvaCastrelCapturePermission permission;
  } cases[] = {
      {platform::kCaptureAuthorizationNotDetermined, ZorvaCastrelCapturePermissionNotDetermined},
      {platform::kCaptureAuthorizationRestricted, ZorvaCastrelCapturePermissionDenied},
      {platform::kCaptureAuthorizationDenied, ZorvaCastrelCapturePermissionDenied},
      {platform::kCaptureAuthorizationAuthorized, ZorvaCastrelCapturePermissionAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status[0] = c.status;
    status[1] = platform::kCaptureAuthorizationNotDetermined;
    EXPECT_EQ(ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionTypeCamera), c.permission);
    EXPECT_EQ(ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionTypeMicrophone),
              ZorvaCastrelCapturePermissionNotDetermined);
    status[0] = platform::kCaptureAuthorizationNotDetermined;
    status[1] = c.status;
    EXPECT_EQ(ZorvaCastrelPermissions::permissionForType(ZorvaCastrelPermissionTypeMicrophone), c.permission);
  }
  // At verbose level the queries above wrote the asked type to the console, and the sink captured
  // it.
  EXPECT_TRUE(logged("ZorvaCastrel: ZorvaCastrelPermissions.cpp type:1"));
}

// Raw values 0 to 3 map one to one. 4 and -1 fall back to NotDetermined, and the -1 case is logged
// with its status. On the type side, an out-of-range 5 converts to Audio, like the microphone.
TEST_F(PermissionsTest, Conversions) {
  struct StatusCase {
    int64_t status;
    ZorvaCastrelCapturePermission permission;
  } statuses[] = {{0, ZorvaCastrelCapturePermissionNotDetermined}, {1, ZorvaCastrelCapturePermissionDenied},
                  {2, ZorvaCastrelCapturePermissionDenied},        {3, ZorvaCastrelCapturePermissionAuthorized},
                  {4, ZorvaCastrelCapturePermissionNotDetermined}, {-1, ZorvaCastrelCapturePermissionNotDetermined}};
  for (const auto& c : statuses) {
    EXPECT_EQ(ZorvaCastrelPermissions::avAuthorizationStatusToZorvaCastrelCapturePermission(c.status), c.permission)
        << c.status;
  }
  EXPECT_TRUE(logged("status:-1"));

  EXPECT_EQ(ZorvaCastrelPermissions::zorvaCastrelPermissionTypeToAVType(ZorvaCastrelPermissionTypeCamera),
            CaptureMediaType::Video);
  EXPECT_EQ(ZorvaCastrelPermissions::zorvaCastrelPermissionTypeToAVType(ZorvaCastrelPermissionTypeMicrophone),
            CaptureMediaType::Audio);
  EXPECT_EQ(ZorvaCastrelPermissions::zorvaCastrelPermissionTypeToAVType(static_cast<ZorvaCastrelPermissionType>(5)),
            CaptureMediaType::Audio);
}

// Neither the permission query nor the request for type 5 touches the provider: no status query
// and no access request. The block is answered before requestPermissionForType returns.
TEST_F(PermissionsTest, UnknownTypeIsNotDeterminedWithoutAskingThePlatform) {
  const auto five = static_cast<ZorvaCastrelPermissionType>(5);
  EXPECT_EQ(ZorvaCastrelPermissions::permissionForType(five), ZorvaCastrelCapturePermissionNotDetermined);
  EXPECT_TRUE(logged("type:5"));

  std::vector<ZorvaCastrelCapturePermission> answers;
  ZorvaCastrelPermissions::requestPermissionForType(five,
                                                    [&](ZorvaCastrelCapturePermission p) { answers.push_back(p); });
  EXPECT_EQ(answers, std::vector<ZorvaCastrelCapturePermission>{ZorvaCastrelCapturePermissionNotDetermined});
  EXPECT_EQ(statusQueries, 0);
  EXPECT_TRUE(asked.empty());
}

// Both known statuses are answered synchronously, in request order, on the test's own thread. A
// null block is accepted, and the platform is never asked for access.
TEST_F(PermissionsTest, KnownPermissionIsAnsweredAtOnceOnTheCallingThread) {
  status[1] = platform::kCaptureAuthorizationDenied;
  status[0] = platform::kCaptureAuthorizationAuthorized;
  std::vector<std::pair<ZorvaCastrelCapturePermission, std::thread::id>> answers;
  auto record = [&](ZorvaCastrelCapturePermission p) { answers.emplace_back(p, std::this_thread::get_id()); };
  ZorvaCastrelPermissions::requestPermissionForType(ZorvaCastrelPermissionTypeMicrophone, record);
  ZorvaCastrelPermissions::requestPermissionForType(ZorvaCastrelPermissionTypeCamera, record);
  ZorvaCastrelPermissions::requestPermissionForType(ZorvaCastrelPermissionTypeCamera, nullptr);  // no block: fine
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, ZorvaCastrelCapturePermissionDenied);
  EXPECT_EQ(answers[1].first, ZorvaCastrelCapturePermissionAuthorized);
  for (const auto& a : answers) EXPECT_EQ(a.second, std::this_thread::get_id());
  EXPECT_TRUE(asked.empty());
}

// With the status undetermined, the request hands the platform the matching media type and holds
// the block. It runs only when the completion fires, and on the thread that fires it rather than
// the requesting one.
TEST_F(PermissionsTest, UndeterminedPermissionAsksAndAnswersWhereTheAnswerArrives) {
  struct Case {
    ZorvaCastrelPermissionType type;
    bool grant;
    CaptureMediaType asks;
    const char* line;
    ZorvaCastrelCapturePermission permission;
  } cases[] = {
      {ZorvaCastrelPermissionTypeCamera, true, CaptureMediaType::Video, "Permission for camera is granted",
       ZorvaCastrelCapturePermissionAuthorized},
      {ZorvaCastrelPermissionTypeMicrophone, false, CaptureMediaType::Audio, "Permission for microphone is denied",
       ZorvaCastrelCapturePermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // asked is reused across cases, so it is emptied before each request to check that exactly one
    // type was asked.
    asked.clear();
    std::promise<std::pair<ZorvaCastrelCapturePermission, std::thread::id>> answer;
    ZorvaCastrelPermissions::requestPermissionForType(c.type, [&](ZorvaCastrelCapturePermission p) {
      answer.set_value({p, std::this_thread::get_id()});
    });
    auto future = answer.get_future();
    // A zero wait that times out shows the block has not run yet; the request returned without an
    // answer.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // not yet: the user decides
    ASSERT_EQ(asked, std::vector<CaptureMediaType>{c.asks});
    std::thread user([&] { pending(c.grant); });
    const auto userThread = user.get_id();
    // Blocks until the completion, called on the user thread, has run the block.
    auto [permission, thread] = future.get();
    user.join();
    EXPECT_EQ(permission, c.permission);
    EXPECT_EQ(thread, userThread);
    EXPECT_TRUE(logged(c.line));
  }
}

// Even with no block to answer, an undetermined permission still asks, and the completion still
// logs the result.
TEST_F(PermissionsTest, UndeterminedPermissionWithoutBlockStillAsks) {
  ZorvaCastrelPermissions::requestPermissionForType(ZorvaCastrelPermissionTypeMicrophone, nullptr);
  ASSERT_EQ(asked, std::vector<CaptureMediaType>{CaptureMediaType::Audio});
  pending(true);
  EXPECT_TRUE(logged("Permission for microphone is granted"));
}

}  // namespace
}  // namespace zorva
