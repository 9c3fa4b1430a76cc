// The cloud connection-code resolver against a local HTTPS server: the three
// requests of each kind of code, the QA service, every way a resolution fails,
// path encoding, certificate checks and what the log may show.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/HttpClient.h>
#include <zorva/platform/Queue.h>

#include "foundation/ZCTLogger.h"
#include "https_test_server.h"
#include "zorva/client/QVKTokenProcessor.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

namespace fs = std::filesystem;
using namespace testing_https;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

// How long a test waits for an outcome before it gives up (a guard against a
// hang, not a measurement).
constexpr auto kGuard = std::chrono::seconds(60);

// The keys the cloud services expect, written out here so that a key mistyped in
// the code cannot pass by being compared with itself.
constexpr char kProductionApiKey[] = "Hn4nYk3BlG3mYe2TqQ5rEg5WhT7sYc5GlG7qOx9OmS8bIs6OzU9dNt3WaH7tCi6y";
// Each key is compared with QVKCloudService in DefaultKeysAreTheServicesOwn, checked in request
// headers, and searched for in the verbose log.
constexpr char kProductionULLApiKey[] = "Jc9ZzF1vIf3LxX3gQg5TkI9uXp1DtK9xWx4IaG9dHt7PlT8zH6jHp8Cl4hHe5263";
constexpr char kProductionULLAccessKey[] = "Ld3FgR4aVk0KsU3dKv9GaJ2jDr4MjP5jDa5SnG1uMz5CvS3lJ9qJq2Zy8pOx6565";
constexpr char kQAApiKey[] = "Rk7wM8pIw0BwL4fIw7JjC6vMp3SrP8vVc9NlG5bVk6YkY7pKf2TkE3kNx2MvI2fH";
constexpr char kQAULLApiKey[] = "Pw2DtC8bAz5LwY4nVe3IfP5lZr4NzB1qZp8SmL3lHt7VwN9jX9vDe7Pb0aMw2252";
constexpr char kQAULLAccessKey[] = "Gt6GgD1wBn3KmU0eAr3AxZ0yTb1QpP6tAz2SoX9nJu0HcF9lW2sAz2Xe7xXe6691";

// ---------------------------------------------------------------------------
// The delegate and the notice, recorded.

struct Outcome {
  bool succeeded = false;
  // On success it is the state text passed to the delegate, on failure the message.
  std::string text;  // the state or the failure message
};

// Thread-safe record of delegate outcomes and notices; wait gives the first outcome, count shows
// whether more than one came.
class Recorder : public QVKTokenProcessorDelegate {
 public:
  void QVKTokenProcessorSucceeded(const std::string& state) override { add({true, state}); }
  void QVKTokenProcessorFailed(const std::string& message) override { add({false, message}); }

  // Joined with "|" so a notice compares as one string, such as "Invalid Connection Code|ULL
  // Connection Code is disabled|OK".
  void notice(const std::string& title, const std::string& message, const std::string& button) {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(title + "|" + message + "|" + button);
  }

  // The first outcome (nullopt when none came within the guard time).
  std::optional<Outcome> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns false only when no outcome arrived within kGuard.
    if (!cv_.wait_for(lock, kGuard, [&] { return !outcomes_.empty(); })) return std::nullopt;
    // A copy; later outcomes stay in the list for count.
    return outcomes_.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_.size();
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  bool calledOnMain() const { return allOnMain_; }

 private:
  void add(Outcome o) {
    // Checked per call outside the lock; once false it stays false for this recorder, which is why
    // each case needs a fresh one.
    if (!platform::mainQueue()->isCurrent()) allOnMain_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(o));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
  std::vector<std::string> notices_;
  std::atomic<bool> allOnMain_{true};
};

// ---------------------------------------------------------------------------

const std::string kTarget0 = R"({"transcoder":{"id":"tc1","state":"running","domain_name":"live.example.net",
  "application_name":"app-0","stream_name":"stream-0","publish_username":"user0",
  "publish_password":"Pw0-s3cret-value","port":443}})";

// The id holds a space and a slash, so the low-latency path must carry it encoded as st%209%2Fx;
// this target has no port field.
const std::string kTarget2 = R"({"stream_target":{"id":"st 9/x","state":"stopped","domain_name":"edge.example.net",
  "application_name":"app-2","stream_name":"stream-2","publish_username":"user2",
  "publish_password":"Pw2-s3cret-value"}})";

// Certificates are made once per suite because the openssl runs are slow; each SetUp builds a new
// server, configuration and recorder. The QA address points at a closed port so any request that
// wrongly goes to QA fails.
class TokenProcessorTest : public ::testing::Test {
 protected:
  // Held through a pointer to a static optional; it is nullopt when openssl failed, which SetUp
  // reports.
  static void SetUpTestSuite() { certs_ = new std::optional<Certificates>(makeCertificates()); }
  // The error_code overload keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    if (*certs_) {
      std::error_code ec;
      fs::remove_all((*certs_)->dir, ec);
    }
    delete certs_;
    certs_ = nullptr;
  }

  // Tests call SetUp again per case: the old server is destroyed (its thread joined) and config,
  // recorder and the three settings fields are replaced, so each case starts with no routes or
  // requests. Port 4444 is preset so any write to the port shows in expectConfigUntouched.
  void SetUp() override {
    ASSERT_NE(Ssl::get(), nullptr) << "libssl.so.3 not found";
    ASSERT_TRUE(certs_->has_value()) << "the openssl command could not make test certificates";
    server_ = std::make_unique<HttpsServer>(*Ssl::get(), (*certs_)->serverCert, (*certs_)->serverKey);
    ASSERT_TRUE(server_->ok());
    settings_.production.apiURL = server_->url();
    settings_.qa.apiURL = "https://127.0.0.1:" + std::to_string(closedPort());
    settings_.caFile = (*certs_)->caFile.string();
    config_ = std::make_shared<ZorvaConfig>();
    config_->setPortNumber(4444);
    recorder_ = std::make_shared<Recorder>();
  }

  // Stops the server and joins its thread at the end of each test.
  void TearDown() override { server_.reset(); }

  // Resolves `code` on the main queue and returns the first outcome; checks
  // that no second delegate call follows.
  std::optional<Outcome> resolve(const std::string& code) {
    // A new processor per call; the delegate and notice handler are set before populateProfile
    // runs. The count is checked only after drainMainQueue, so a second outcome still queued on
    // the main queue is counted rather than missed.
    auto processor = QVKTokenProcessor::make(settings_);
    processor->setDelegate(recorder_);
    // The handler holds its own shared_ptr, so the recorder lives as long as the processor's
    // handler does.
    auto rec = recorder_;
    processor->setNoticeHandler(
        [rec](const std::string& t, const std::string& m, const std::string& b) { rec->notice(t, m, b); });
    // The task captures the processor and config_ as they are now; a test sets config_ to null
    // before calling to pass no configuration.
    platform::mainQueue()->async([processor, config = config_, code] { processor->populateProfile(config, code); });
    std::optional<Outcome> outcome = recorder_->wait();
    platform::drainMainQueue();
    EXPECT_EQ(recorder_->count(), 1u);
    EXPECT_TRUE(recorder_->calledOnMain());
    // Kept so a test can read longToken, shortToken, isQA or endpointURL after the outcome.
    last_ = processor;
    return outcome;
  }

  // With prefix "/api/v1/token/transcoders/", code "0AbC123" and token "LT0-token" this routes
  // POST .../0AbC123/validate/ and GET .../LT0-token.
  void routeTranscoder(const std::string& prefix, const std::string& code, const std::string& token) {
    server_->route("POST", prefix + code + "/validate/", {200, R"({"access_token":")" + token + R"("})", ""});
    server_->route("GET", prefix + token, {200, kTarget0, ""});
  }

  // The validation answer nests the token under stream_target; its "id":"ignored" does not name
  // the low-latency path, which uses kTarget2's id, as the third route shows.
  void routeStreamTarget(const std::string& code, const std::string& ullAnswer) {
    const std::string prefix = "/api/v2/token/stream_targets/";
    server_->route("POST", prefix + code + "/validate/",
                   {200, R"({"stream_target":{"access_token":"LT2-token","id":"ignored"}})", ""});
    server_->route("GET", prefix + "LT2-token", {200, kTarget2, ""});
    server_->route("GET", "/api/v1.3/stream_targets/ull/st%209%2Fx", {200, ullAnswer, ""});
  }

  // These are a new ZorvaConfig's empty fields and the port SetUp set.
  void expectConfigUntouched() {
    EXPECT_EQ(config_->hostAddress(), "");
    EXPECT_EQ(config_->portNumber(), 4444u);
    EXPECT_EQ(config_->applicationName(), "");
    EXPECT_EQ(config_->streamName(), "");
    EXPECT_EQ(config_->username(), "");
    EXPECT_EQ(config_->password(), "");
  }

  static std::optional<Certificates>* certs_;
  std::unique_ptr<HttpsServer> server_;
  QVKTokenProcessorSettings settings_;
  std::shared_ptr<ZorvaConfig> config_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<QVKTokenProcessor> last_;
};

std::optional<Certificates>* TokenProcessorTest::certs_ = nullptr;

TEST_F(TokenProcessorTest, TranscoderCodeValidatesFetchesAndFillsTheConfiguration) {
  routeTranscoder("/api/v1/token/transcoders/", "0AbC123", "LT0-token");
  auto outcome = resolve("0AbC123");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded) << outcome->text;
  EXPECT_EQ(outcome->text, "running");

  EXPECT_EQ(config_->hostAddress(), "live.example.net");
  // 1935 even though kTarget0 gives port 443: the answer's port is not what the configuration
  // receives.
  EXPECT_EQ(config_->portNumber(), 1935u);
  EXPECT_EQ(config_->applicationName(), "app-0");
  EXPECT_EQ(config_->streamName(), "stream-0");
  EXPECT_EQ(config_->username(), "user0");
  EXPECT_EQ(config_->password(), "Pw0-s3cret-value");
  EXPECT_EQ(last_->longToken(), "LT0-token");
  EXPECT_FALSE(last_->isQA());

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/token/transcoders/0AbC123/validate/");
  // The validation POST carries no body.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/api/v1/token/transcoders/LT0-token");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("qvk-api-key"), kProductionApiKey);
    // The access key appears only on the low-latency request of a stream target.
    EXPECT_EQ(r.headers.count("qvk-access-key"), 0u);
  }
}

// A code that starts with neither 0 nor 2 still resolves through the transcoders path.
TEST_F(TokenProcessorTest, CodeOfAnotherKindKeepsTheTranscodersPath) {
  routeTranscoder("/api/v1/token/transcoders/", "1xyz", "LT1");
  auto outcome = resolve("1xyz");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded) << outcome->text;
  EXPECT_EQ(outcome->text, "running");
  EXPECT_EQ(last_->endpointURL(), server_->url() + "/api/v1/token/transcoders/");
}

TEST_F(TokenProcessorTest, QACodeUsesTheQAServiceAndKeysWithoutTheSuffix) {
  // Production is unreachable here: only the QA service answers.
  settings_.qa.apiURL = settings_.production.apiURL;
  settings_.production.apiURL = "https://127.0.0.1:" + std::to_string(closedPort());
  routeTranscoder("/api/v1/token/transcoders/", "0qa77", "LTqa");
  auto outcome = resolve("0qa77-qa");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded) << outcome->text;
  EXPECT_TRUE(last_->isQA());
  // The -qa suffix is cut from the request path but kept in shortToken.
  EXPECT_EQ(last_->shortToken(), "0qa77-qa");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/token/transcoders/0qa77/validate/");
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("qvk-api-key"), kQAApiKey);
}

TEST_F(TokenProcessorTest, StreamTargetCodeRunsTheLowLatencyCheckAndReportsStarted) {
  struct Case {
    const char* name;
    std::string ullAnswer;
  };
  const Case cases[] = {
      {"stream_target_ull", R"({"stream_target_ull":{"enabled":true}})"},
      {"ull_stream_target fallback", R"({"ull_stream_target":{"enabled":true,"id":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the server, config and recorder so each case counts its own requests and outcome.
    SetUp();
    routeStreamTarget("2StT", c.ullAnswer);
    auto outcome = resolve("2StT");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded) << outcome->text;
    // "started" although kTarget2's state is "stopped": this path does not report the target's
    // state.
    EXPECT_EQ(outcome->text, "started");
    EXPECT_EQ(config_->hostAddress(), "edge.example.net");
    EXPECT_EQ(config_->portNumber(), 1935u);
    EXPECT_EQ(config_->applicationName(), "app-2");
    EXPECT_EQ(config_->streamName(), "stream-2");
    EXPECT_EQ(config_->username(), "user2");
    EXPECT_EQ(config_->password(), "Pw2-s3cret-value");
    EXPECT_TRUE(recorder_->notices().empty());

    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v2/token/stream_targets/2StT/validate/");
    EXPECT_EQ(reqs[1].path, "/api/v2/token/stream_targets/LT2-token");
    EXPECT_EQ(reqs[1].headers.at("qvk-api-key"), kProductionApiKey);
    // The target's id is one encoded path segment.
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].path, "/api/v1.3/stream_targets/ull/st%209%2Fx");
    EXPECT_EQ(reqs[2].headers.at("qvk-api-key"), kProductionULLApiKey);
    EXPECT_EQ(reqs[2].headers.at("qvk-access-key"), kProductionULLAccessKey);
    EXPECT_EQ(reqs[2].headers.at("accept"), "application/json");
  }
}

// Both a false and a missing enabled field count as disabled.
TEST_F(TokenProcessorTest, DisabledLowLatencyTargetShowsTheNoticeFailsAndLeavesTheConfiguration) {
  const std::string answers[] = {
      R"({"stream_target_ull":{"enabled":false}})",
      R"({"stream_target_ull":{"id":"no enabled field"}})",
  };
  for (const std::string& ull : answers) {
    SCOPED_TRACE(ull);
    SetUp();
    routeStreamTarget("2off", ull);
    auto outcome = resolve("2off");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->text, "ULL Connection Code is disabled");
    EXPECT_EQ(recorder_->notices(),
              std::vector<std::string>{"Invalid Connection Code|ULL Connection Code is disabled|OK"});
    expectConfigUntouched();
  }
}

// Every way the cloud service can let a resolution down ends in one failure
// with a message, and the configuration stays as it was.
TEST_F(TokenProcessorTest, BadAnswersEndInOneFailure) {
  const std::string v = "/api/v1/token/transcoders/0bad/validate/";
  const std::string t = "/api/v1/token/transcoders/LTb";
  const std::string okToken = R"({"access_token":"LTb"})";
  struct Case {
    const char* name;
    // Cases that fail at validation need no GET route; the token fetch is never made.
    std::vector<std::pair<std::string, Answer>> gets;  // GET routes
    Answer validation;
    // Must appear somewhere in the failure message.
    const char* messagePart;
  };
  // The 302 case's Location points at port 1, so following it would fail differently and lose
  // "302". The 5000-level array must be refused with a "nested" message, and ".." as access_token
  // is refused because it cannot be a path segment.
  const std::vector<Case> cases = {
      {"validation HTTP 500", {}, {500, okToken, ""}, "500"},
      {"transcoder HTTP 500", {{t, {500, kTarget0, ""}}}, {200, okToken, ""}, "500"},
      {"validation redirect is not followed", {}, {302, okToken, "Location: https://127.0.0.1:1/x\r\n"}, "302"},
      {"empty validation body", {}, {200, "", ""}, "empty"},
      {"malformed validation JSON", {}, {200, R"({"access_token": "LT)", ""}, "not valid JSON"},
      {"validation answer is an array", {}, {200, R"(["LTb"])", ""}, "not a JSON object"},
      {"validation answer without entries", {}, {200, "{}", ""}, "empty"},
      {"no access_token", {}, {200, R"({"token":"LTb"})", ""}, "access_token"},
      {"access_token not text", {}, {200, R"({"access_token":42})", ""}, "access_token"},
      {"access_token is a dot segment", {}, {200, R"({"access_token":".."})", ""}, "access_token"},
      {"malformed transcoder JSON", {{t, {200, "{\"transcoder\":", ""}}}, {200, okToken, ""}, "not valid JSON"},
      {"deeply nested transcoder JSON",
       {{t, {200, std::string(5000, '[') + std::string(5000, ']'), ""}}},
       {200, okToken, ""},
       "nested"},
      {"no transcoder", {{t, {200, R"({"stream_target":{}})", ""}}}, {200, okToken, ""}, "transcoder"},
      {"domain_name not text",
       {{t, {200, R"({"transcoder":{"domain_name":5,"application_name":"a","stream_name":"s","state":"x"}})", ""}}},
       {200, okToken, ""},
       "domain_name"},
      {"stream_name missing",
       {{t, {200, R"({"transcoder":{"domain_name":"h","application_name":"a","state":"x"}})", ""}}},
       {200, okToken, ""},
       "stream_name"},
      {"state missing",
       {{t,
         {200,
          R"({"transcoder":{"domain_name":"h","application_name":"a","stream_name":"s",
              "publish_username":null,"publish_password":null}})",
          ""}}},
       {200, okToken, ""},
       "state"},
  };
  // Every case resolves the same code "0bad" against freshly routed answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    server_->route("POST", v, c.validation);
    for (const auto& [path, answer] : c.gets) server_->route("GET", path, answer);
    auto outcome = resolve("0bad");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_NE(outcome->text.find(c.messagePart), std::string::npos) << outcome->text;
    expectConfigUntouched();
  }
}

TEST_F(TokenProcessorTest, StreamTargetFailuresEndInOneFailure) {
  struct Case {
    const char* name;
    std::string validation;
    std::string target;
    Answer ull;
    const char* messagePart;
  };
  // Token nested under stream_target; the first case puts it only at the top level, which must
  // fail.
  const std::string okValidation = R"({"stream_target":{"access_token":"LT2-token"}})";
  const std::vector<Case> cases = {
      {"token at the top level only", R"({"access_token":"LT2-token"})", kTarget2, {200, "{}", ""}, "stream_target"},
      {"target without id",
       okValidation,
       R"({"stream_target":{"domain_name":"h","application_name":"a","stream_name":"s",
           "publish_username":"u","publish_password":"p"}})",
       {200, "{}", ""},
       "id"},
      {"low-latency check HTTP 500",
       okValidation,
       kTarget2,
       {500, R"({"stream_target_ull":{"enabled":true}})", ""},
       "500"},
      {"low-latency answer malformed", okValidation, kTarget2, {200, "{nope", ""}, "not valid JSON"},
      {"low-latency answer without target", okValidation, kTarget2, {200, R"({"other":1})", ""}, "stream_target_ull"},
      {"enabled not a Boolean",
       okValidation,
       kTarget2,
       {200, R"({"stream_target_ull":{"enabled":"yes"}})", ""},
       "enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string prefix = "/api/v2/token/stream_targets/";
    server_->route("POST", prefix + "2bad/validate/", {200, c.validation, ""});
    server_->route("GET", prefix + "LT2-token", {200, c.target, ""});
    server_->route("GET", "/api/v1.3/stream_targets/ull/st%209%2Fx", c.ull);
    auto outcome = resolve("2bad");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_NE(outcome->text.find(c.messagePart), std::string::npos) << outcome->text;
    // Only a disabled low-latency target shows a notice; these failures must not.
    EXPECT_TRUE(recorder_->notices().empty());
    expectConfigUntouched();
  }
}

TEST_F(TokenProcessorTest, RefusedConnectionFails) {
  settings_.production.apiURL = "https://127.0.0.1:" + std::to_string(closedPort());
  auto outcome = resolve("0abc");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->succeeded);
  EXPECT_FALSE(outcome->text.empty());
  expectConfigUntouched();
}

// Both servers hold identical routes, so only the certificate check differs: the first case trusts
// a CA that signed nothing shown, the second trusts the right CA but the certificate names only
// wrong.example.
TEST_F(TokenProcessorTest, CertificatesAreChecked) {
  HttpsServer wrongName(*Ssl::get(), (*certs_)->wrongNameCert, (*certs_)->wrongNameKey);
  ASSERT_TRUE(wrongName.ok());
  for (HttpsServer* s : {server_.get(), &wrongName}) {
    s->route("POST", "/api/v1/token/transcoders/0abc/validate/", {200, R"({"access_token":"LT0"})", ""});
    s->route("GET", "/api/v1/token/transcoders/LT0", {200, kTarget0, ""});
  }
  struct Case {
    const char* name;
    std::string apiURL;
    std::string caFile;
  };
  const Case cases[] = {
      {"certificate from an unknown CA", server_->url(), (*certs_)->otherCA.string()},
      {"trusted CA, name not in the certificate", wrongName.url(), (*certs_)->caFile.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder, since resolve expects exactly one outcome and a stored false from
    // calledOnMain would carry over.
    recorder_ = std::make_shared<Recorder>();
    settings_.production.apiURL = c.apiURL;
    settings_.caFile = c.caFile;
    auto outcome = resolve("0abc");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_NE(outcome->text.find("SSL"), std::string::npos) << outcome->text;
    expectConfigUntouched();
  }
  // The handshake fails before any HTTP, so serve never calls handle and nothing is recorded.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(wrongName.requests().empty());
}

// "0a/../b?x#y%" must arrive as "0a%2F..%2Fb%3Fx%23y%25" and the token "t/../k?z" as
// "t%2F..%2Fk%3Fz"; routes match exactly, so success shows both were encoded.
TEST_F(TokenProcessorTest, CodesAndTokensCannotChangeThePath) {
  // The code and the long token each stay one path segment.
  server_->route("POST", "/api/v1/token/transcoders/0a%2F..%2Fb%3Fx%23y%25/validate/",
                 {200, R"({"access_token":"t/../k?z"})", ""});
  server_->route("GET", "/api/v1/token/transcoders/t%2F..%2Fk%3Fz", {200, kTarget0, ""});
  auto outcome = resolve("0a/../b?x#y%");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded) << outcome->text;
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(TokenProcessorTest, UnusableCodesAndSettingsFailWithoutARequest) {
  struct Case {
    const char* name;
    std::string code;
    bool withConfig;
    bool withHost;
  };
  const Case cases[] = {
      {"empty code", "", true, true},
      {"dot-dot code", "..", true, true},
      {"only the QA suffix", "-qa", true, true},
      {"no configuration", "0abc", false, true},
      {"no API address", "0abc", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.withHost) settings_.production.apiURL.clear();
    // QA gets the same address so a "-qa" code that did send a request would be recorded instead
    // of failing on the closed port.
    settings_.qa.apiURL = settings_.production.apiURL;
    auto config = config_;
    // Null only for resolve, then restored.
    if (!c.withConfig) config_ = nullptr;
    auto outcome = resolve(c.code);
    config_ = config;
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_FALSE(outcome->text.empty());
    EXPECT_TRUE(server_->requests().empty());
  }
}

// ---------------------------------------------------------------------------
// The log at its most verbose holds none of the secrets.

std::mutex gLogMutex;
// captureLog is handed over as a plain function, so the text it collects lives in globals guarded
// by gLogMutex.
std::string gLog;

void captureLog(const char* text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog += text;
  gLog += '\n';
}

// Runs one success and one failing QA resolution at log level 2, restores the sink and level, then
// checks that expected lines are present and no secret is.
TEST_F(TokenProcessorTest, VerboseLogHoldsNoSecrets) {
  const uint64_t savedLevel = ZCTLogger::logLevel();
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  ZCTLogger::setConsoleSink(&captureLog);
  ZORVLogger::setLogLevel(2);

  routeStreamTarget("2SecretCode", R"({"stream_target_ull":{"enabled":true}})");
  auto ok = resolve("2SecretCode");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded) << ok->text;

  // A failure path too: the ULL check answers 500, and a QA code.
  SetUp();
  // The code below ends in -qa, so the QA address must reach this server.
  settings_.qa.apiURL = settings_.production.apiURL;
  server_->route("POST", "/api/v2/token/stream_targets/2QaSecret/validate/",
                 {200, R"({"stream_target":{"access_token":"LT2-token"}})", ""});
  server_->route("GET", "/api/v2/token/stream_targets/LT2-token", {200, kTarget2, ""});
  // The error body carries the password, so logging the 500 answer body verbatim would show in the
  // check.
  server_->route("GET", "/api/v1.3/stream_targets/ull/st%209%2Fx", {500, R"({"error":"Pw2-s3cret-value"})", ""});
  auto failed = resolve("2QaSecret-qa");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded);

  ZCTLogger::setConsoleSink(nullptr);
  ZORVLogger::setLogLevel(savedLevel);
  std::string log;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    log = gLog;
  }
  // These lines prove the log was captured, so the absence of secrets does not come from an empty
  // log.
  EXPECT_NE(log.find("Long Token Request url:"), std::string::npos) << log;
  EXPECT_NE(log.find("Transcoder info:"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP status code 500"), std::string::npos) << log;
  const QVKCloudService p = QVKCloudService::production();
  const QVKCloudService q = QVKCloudService::qa();
  const std::string secrets[] = {"2SecretCode",      "2QaSecret", "LT2-token",   "Pw2-s3cret-value", "user2",
                                 "edge.example.net", "stream-2",  p.apiKey,      p.ullApiKey,        p.ullAccessKey,
                                 q.apiKey,           q.ullApiKey, q.ullAccessKey};
  for (const std::string& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in\n" << log;
}

TEST(QVKCloudService, DefaultKeysAreTheServicesOwn) {
  const QVKCloudService p = QVKCloudService::production();
  const QVKCloudService q = QVKCloudService::qa();
  EXPECT_EQ(p.apiKey, kProductionApiKey);
  EXPECT_EQ(p.ullApiKey, kProductionULLApiKey);
  EXPECT_EQ(p.ullAccessKey, kProductionULLAccessKey);
  EXPECT_EQ(q.apiKey, kQAApiKey);
  EXPECT_EQ(q.ullApiKey, kQAULLApiKey);
  EXPECT_EQ(q.ullAccessKey, kQAULLAccessKey);
  // With no built-in address, the settings must always supply apiURL.
  EXPECT_TRUE(p.apiURL.empty());  // no built-in address
  EXPECT_TRUE(q.apiURL.empty());
}

// ---------------------------------------------------------------------------
// The HTTP layer's own guarantees.

TEST(HttpClient, PercentEncodesPathSegments) {
  // Unreserved characters pass unchanged; every other byte becomes %XX in upper-case hex, é as its
  // two UTF-8 bytes, and NUL kept by the explicit length.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"}, {"a/b", "a%2Fb"},       {"?#%", "%3F%23%25"},
      {"sp ace", "sp%20ace"},       {"\xc3\xa9", "%C3%A9"}, {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HttpClient::percentEncodePathSegment(in), out);
  EXPECT_FALSE(HttpClient::isSafePathSegment(""));
  EXPECT_FALSE(HttpClient::isSafePathSegment("."));
  EXPECT_FALSE(HttpClient::isSafePathSegment(".."));
  // Only the empty and the two dot segments are unsafe; three dots are an ordinary name.
  EXPECT_TRUE(HttpClient::isSafePathSegment("..."));
}

TEST_F(TokenProcessorTest, HttpClientRefusesUnsafeRequestsAndOversizedAnswers) {
  server_->route("GET", "/big", {200, std::string(2048, 'x'), ""});
  server_->route("GET", "/small", {200, "fine", ""});
  // The 1024 limit makes the 2048-byte /big answer oversized.
  HttpClient client(platform::HttpClientSettings{(*certs_)->caFile.string(), 1024});

  // This request reaches the server and is recorded, but the oversized body turns it into a
  // transport failure with an empty body.
  HttpRequest big;
  big.url = server_->url() + "/big";
  HttpResponse r = client.perform(big);
  EXPECT_TRUE(r.transportFailed());
  EXPECT_TRUE(r.body.empty());

  HttpRequest plain;
  plain.url = "http" + server_->url().substr(5) + "/small";
  r = client.perform(plain);
  EXPECT_NE(r.error.find("Protocol"), std::string::npos) << r.error;

  HttpRequest injected;
  injected.url = server_->url() + "/small";
  // A CR LF in a header value is refused before anything is sent.
  injected.headers = {{"qvk-api-key", "k\r\nX-Evil: 1"}};
  EXPECT_TRUE(client.perform(injected).transportFailed());

  HttpRequest small;
  small.url = server_->url() + "/small";
  r = client.perform(small);
  EXPECT_FALSE(r.transportFailed()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
  // Only the two well-formed https requests reached the server.
  EXPECT_EQ(server_->requests().size(), 2u);
}

}  // namespace
}  // namespace zorva
