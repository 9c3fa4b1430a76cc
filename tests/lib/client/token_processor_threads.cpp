// The resolver across its threads: answers come back from worker threads onto
// the main queue while other processors run, and a processor released while
// its request is on the wire is not called back.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/Queue.h>

#include "foundation/ZCTLogger.h"
#include "https_test_server.h"
#include "zorva/client/QVKTokenProcessor.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using namespace testing_https;

// Upper bound for every wait in this file, so a resolver that never answers fails the test instead
// of hanging it.
constexpr auto kGuard = std::chrono::seconds(60);

// Delegate that records each callback as "ok:<state>" or "failed:<message>" under a mutex, because
// callbacks can arrive on a thread other than the test's; wait() returns the first record and
// count() shows whether more arrived.
class Outcomes : public QVKTokenProcessorDelegate {
 public:
  void QVKTokenProcessorSucceeded(const std::string& state) override { add("ok:" + state); }
  void QVKTokenProcessorFailed(const std::string& message) override { add("failed:" + message); }
  std::optional<std::string> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form rechecks after spurious wakeups and yields false only when the guard ran
    // out with nothing recorded, which becomes nullopt.
    if (!cv_.wait_for(lock, kGuard, [&] { return !seen_.empty(); })) return std::nullopt;
    return seen_.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
    // Wakes any thread blocked in wait() once a record exists.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Builds certificates and an HTTPS test server, then points the processor settings' production API
// URL and CA file at them.
struct Fixture {
  std::optional<Certificates> certs = makeCertificates();
  std::unique_ptr<HttpsServer> server;
  QVKTokenProcessorSettings settings;

  bool start() {
    // Fails when no SSL implementation is available or no certificates could be made; tests then
    // stop at ASSERT_TRUE.
    if (Ssl::get() == nullptr || !certs) return false;
    server = std::make_unique<HttpsServer>(*Ssl::get(), certs->serverCert, certs->serverKey);
    settings.production.apiURL = server->url();
    settings.caFile = certs->caFile.string();
    return server->ok();
  }
  ~Fixture() {
    // Stops the server before deleting its certificate directory; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    server.reset();
    std::error_code ec;
    if (certs) std::filesystem::remove_all(certs->dir, ec);
  }
};

// Lookup body for index i, for example i = 2 gives state "s2", domain "host2" and stream
// "stream2", which the tests then find in the callback and the configuration.
std::string transcoder(int i) {
  const std::string n = std::to_string(i);
  return R"({"transcoder":{"state":"s)" + n + R"(","domain_name":"host)" + n +
         R"(","application_name":"app","stream_name":"stream)" + n +
         R"(","publish_username":"u","publish_password":"p"}})";
}

TEST(TokenProcessorThreads, ConcurrentResolutionsEachFillTheirOwnConfiguration) {
  Fixture f;
  ASSERT_TRUE(f.start());
  constexpr int kCount = 4;
  std::vector<std::shared_ptr<QVKTokenProcessor>> processors;
  std::vector<std::shared_ptr<Outcomes>> outcomes;
  std::vector<std::shared_ptr<ZorvaConfig>> configs;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    // Each index gets its own routes: code "0c<i>" validates to token "T<i>" and "T<i>" looks up
    // transcoder(i), so crossed answers would show another index's state or host.
    f.server->route("POST", "/api/v1/token/transcoders/0c" + n + "/validate/",
                    {200, R"({"access_token":"T)" + n + R"("})", ""});
    f.server->route("GET", "/api/v1/token/transcoders/T" + n, {200, transcoder(i), ""});
    processors.push_back(QVKTokenProcessor::make(f.settings));
    outcomes.push_back(std::make_shared<Outcomes>());
    configs.push_back(std::make_shared<ZorvaConfig>());
    processors.back()->setDelegate(outcomes.back());
  }
  // All four resolutions are started back to back from one main-queue task rather than from the
  // test thread.
  platform::mainQueue()->async([&] {
    for (int i = 0; i < kCount; ++i) processors[i]->populateProfile(configs[i], "0c" + std::to_string(i));
  });
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    // Waits on each delegate in turn; completion order does not matter because a wait returns at
    // once if that delegate already has a record.
    auto outcome = outcomes[i]->wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "ok:s" + std::to_string(i));
  }
  // Runs out the main queue so that a second callback still queued would show up in the counts
  // below.
  platform::drainMainQueue();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(outcomes[i]->count(), 1u);
    EXPECT_EQ(configs[i]->hostAddress(), "host" + std::to_string(i));
    EXPECT_EQ(configs[i]->streamName(), "stream" + std::to_string(i));
  }
}

// Log text captured through the console sink, with a condition variable so the test can wait for a
// line written from another thread.
std::mutex gLogMutex;
std::condition_variable gLogChanged;
std::string gLog;

void captureLog(const char* text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog += text;
  gLog += '\n';
  gLogChanged.notify_all();
}

TEST(TokenProcessorThreads, ProcessorReleasedWhileItsRequestRunsIsNotCalledBack) {
  Fixture f;
  ASSERT_TRUE(f.start());
  f.server->route("POST", "/api/v1/token/transcoders/0gone/validate/", {200, R"({"access_token":"T"})", ""});
  f.server->route("GET", "/api/v1/token/transcoders/T", {200, transcoder(0), ""});
  // Holds the server's answers so the request stays pending while the processor is released.
  f.server->hold();

  // The sink and level changed below are global, so the old level is saved and restored before the
  // expectations run.
  const uint64_t savedLevel = ZCTLogger::logLevel();
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  ZCTLogger::setConsoleSink(&captureLog);
  ZORVLogger::setLogLevel(2);

  auto outcomes = std::make_shared<Outcomes>();
  auto config = std::make_shared<ZorvaConfig>();
  auto processor = QVKTokenProcessor::make(f.settings);
  processor->setDelegate(outcomes);
  // The lambda keeps its own shared_ptr copies, so the processor is alive while populateProfile
  // runs on the main queue.
  platform::mainQueue()->async([processor, config] { processor->populateProfile(config, "0gone"); });
  // Waits until the validate request has reached the server.
  ASSERT_TRUE(f.server->waitForRequests(1, kGuard));
  // sync returns only after the processor has been released on the main queue.
  platform::mainQueue()->sync([&] { processor.reset(); });
  // The held answer now goes out to a processor that has been released.
  f.server->release();

  bool dropped = false;
  {
    std::unique_lock<std::mutex> lock(gLogMutex);
    // The drop is visible only through this log line; seeing it shows the answer arrived and was
    // discarded.
    dropped =
        gLogChanged.wait_for(lock, kGuard, [] { return gLog.find("QVKTokenProcessor is gone") != std::string::npos; });
  }
  // Drains before removing the sink, so queued work that logs still writes into captureLog.
  platform::drainMainQueue();
  ZCTLogger::setConsoleSink(nullptr);
  ZORVLogger::setLogLevel(savedLevel);

  EXPECT_TRUE(dropped);
  // No callback, an untouched configuration and a single request: the lookup GET was never sent
  // after the validate answer was dropped.
  EXPECT_EQ(outcomes->count(), 0u);
  EXPECT_EQ(config->hostAddress(), "");
  EXPECT_EQ(f.server->requests().size(), 1u);
}

}  // namespace
}  // namespace zorva
