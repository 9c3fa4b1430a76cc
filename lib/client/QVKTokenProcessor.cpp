/*
 * Turns a short connection code into publish settings for a ZorvaConfig through the cloud service.
 * populateProfile resets the run and picks the endpoint. getLongToken posts the code for
 * validation, tokenAnswer takes the long token and calls getTranscoder, and transcoderAnswer
 * either finishes with the target's state or, for stream-target codes, runs a low-latency check on
 * a worker thread that ends in ullAnswer. Every request draws a fresh id from lastConnection_ and
 * stores it in tokenConnection_, transcoderConnection_ or ullConnection_; an answer whose id no
 * longer matches its slot is dropped, which is how a newer populateProfile supersedes an older
 * run. Answers come back through weak pointers, so one arriving after the processor is gone is
 * dropped, and results reach the delegate only through succeed or fail.
 */
#include "zorva/client/QVKTokenProcessor.h"

#include <zorva/platform/Queue.h>

#include "client/QVKTokenAnswersPrivate.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZorvaConfig.h"

namespace zorva {
namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr const char* kNoticeTitle = "Invalid Connection Code";
constexpr const char* kNoticeMessage = "ULL Connection Code is disabled";
constexpr const char* kNoticeButton = "OK";
constexpr uint64_t kPublishPort = 1935;

// At least three characters are needed, so "-qa" alone matches and "qa" does not.
bool endsWithQA(const std::string& code) { return code.size() >= 3 && code.compare(code.size() - 3, 3, "-qa") == 0; }

// What the log shows of a request: the method, the URL as given (secrets
// already hidden by the caller) and the header names without their values.
std::string describe(const HttpRequest& request, const std::string& loggedURL) {
  std::string text = request.method + " " + loggedURL + " headers:";
  for (const auto& header : request.headers) text += " " + header.first;
  return text;
}

// The answer as a JSON object, or a message for the delegate.
std::optional<qvk::Json> answerFrom(const HttpResponse& response, std::string& error) {
  // Checks go from transport to status to body, so the message names the first layer that failed;
  // a transport failure passes on the client's own error text.
  if (response.transportFailed()) {
    error = response.error;
    return std::nullopt;
  }
  if (!response.isSuccessStatus()) {
    error = "The cloud service answered with HTTP status " + std::to_string(response.status);
    return std::nullopt;
  }
  std::optional<qvk::Json> answer = qvk::parseAnswer(response.body, error);
  // Only the outline goes to the log, so no token or password from the answer is written there.
  if (answer) ZORV_LOG_VERBOSE("The Array: %s", qvk::outline(*answer).c_str());
  return answer;
}

}  // namespace

// An empty error with enabled false means the check worked and found low latency turned off;
// ullAnswer looks at the error first to tell the two cases apart.
struct QVKTokenProcessor::ULLCheck {
  bool enabled = false;
  std::string error;  // the check itself failed
};

QVKCloudService QVKCloudService::production() {
  return {"", "Hn4cTw8QsL1vKb6ZyM3rXp9GdE2jAf7UoN5iCq0WtB8mVh3RkY6lDz1PgS4xJe9a",
          "Jc9VhM3tPq6WxB1nZr8LkY4dGs7FeA2uKo5TiN0bQw3CmR9yH6lXj1Dv8zSp4072",
          "Ld3NwK8zQx5TcM2bVr7HpY1sGj9FaE4uRo6KiB0mWn3XtC5hZ9yJl2Pv7dSg1186"};
}

QVKCloudService QVKCloudService::qa() {
  return {"", "Rk7mQ2vXe9TbL4nWc8ZpH3sYd6GjA1uFo5KqN0iVt2MhB7xCw9EyP4lJz8SgD6aU",
          "Pw2LrX7cNq5TzB9kYm4HdG1vSj8FaE3uKo6QiW0nRb5MtC2hV7yJl4Dx9gZe2519",
          "Gt6YbN1kWq8RcV3mXz5LpH9sDj2EfA7uTo4KiQ0wMn6BrC8hZ1yPl5Jv3dSe7734"};
}

// Ownership by a shared_ptr is what gives weak_from_this in start, startULLCheck and failLater
// something to lock; a processor owned any other way would drop every answer.
std::shared_ptr<QVKTokenProcessor> QVKTokenProcessor::make(QVKTokenProcessorSettings settings) {
  return std::shared_ptr<QVKTokenProcessor>(new QVKTokenProcessor(std::move(settings)));
}

// client_ and endpointURL_ read settings_, not the moved-from parameter. Members are initialised
// in declaration order, so settings_ must be declared before both.
QVKTokenProcessor::QVKTokenProcessor(QVKTokenProcessorSettings settings)
    : settings_(std::move(settings)),
      client_(platform::HttpClientSettings{settings_.caFile}),
      endpointURL_(settings_.production.apiURL + kTranscodersPath) {
  ZORV_LOG_VERBOSE("init");
}

QVKTokenProcessor::~QVKTokenProcessor() = default;

void QVKTokenProcessor::setNoticeHandler(NoticeHandler handler) { noticeHandler_ = std::move(handler); }

void QVKTokenProcessor::populateProfile(std::shared_ptr<ZorvaConfig> config, const std::string& code) {
  ZORV_LOG_VERBOSE("populateProfile");
  // A new code supersedes whatever is still running.
  tokenConnection_ = transcoderConnection_ = ullConnection_ = 0;
  shortToken_ = code;
  longToken_.clear();
  if (endsWithQA(code)) isQA_ = true;
  const std::string& api = service().apiURL;
  // A code starting with '0' uses the transcoders path. Other codes use the stream-targets path
  // only when isStreamTargetCode holds; otherwise endpointURL_ keeps its previous value.
  if (!code.empty() && code[0] == '0') {
    endpointURL_ = api + kTranscodersPath;
  } else if (isStreamTargetCode()) {
    endpointURL_ = api + kStreamTargetsPath;
  }
  config_ = std::move(config);
  // A missing configuration is reported through failLater, so the delegate hears of it later on
  // the main queue and never from inside populateProfile.
  if (!config_) {
    failLater("No configuration to receive the connection settings");
    return;
  }
  getLongToken();
}

platform::HttpRequest QVKTokenProcessor::jsonRequest(std::string method, std::string url) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.timeout = settings_.requestTimeout;
  return request;
}

void QVKTokenProcessor::getLongToken() {
  ZORV_LOG_VERBOSE("shortToken in getLongToken function: %s", qvk::hidden(shortToken_).c_str());
  // Only the suffix is dropped for the request: "123abc-qa" is posted as "123abc", while
  // shortToken_ keeps the suffix.
  const std::string code = endsWithQA(shortToken_) ? shortToken_.substr(0, shortToken_.size() - 3) : shortToken_;
  if (!HttpClient::isSafePathSegment(code)) {
    failLater("The connection code is not valid");
    return;
  }
  // An empty address, or one starting with '/', would leave the request without a host, so nothing
  // is sent.
  if (endpointURL_.empty() || endpointURL_[0] == '/') {
    failLater("The cloud API address is not configured");
    return;
  }
  HttpRequest request = jsonRequest("POST", endpointURL_ + HttpClient::percentEncodePathSegment(code) + "/validate/");
  request.headers.emplace_back("qvk-api-key", service().apiKey);
  // The logged URL shows the code's length in its place, never the code itself.
  const std::string loggedURL = endpointURL_ + qvk::hidden(code) + "/validate/";
  ZORV_LOG_VERBOSE("Long Token Request url: %s", loggedURL.c_str());
  ZORV_LOG_VERBOSE("Long Token Request %s", describe(request, loggedURL).c_str());
  start(tokenConnection_, std::move(request));
}

void QVKTokenProcessor::getTranscoder() {
  ZORV_LOG_VERBOSE("getTranscoder");
  // With no long token, nothing is requested and the delegate is not told.
  if (longToken_.empty()) return;
  HttpRequest request = jsonRequest("GET", endpointURL_ + HttpClient::percentEncodePathSegment(longToken_));
  request.headers.emplace_back("qvk-api-key", service().apiKey);
  const std::string loggedURL = endpointURL_ + qvk::hidden(longToken_);
  ZORV_LOG_VERBOSE("Transcoder Request url %s", loggedURL.c_str());
  ZORV_LOG_VERBOSE("Transcoder Request %s", describe(request, loggedURL).c_str());
  start(transcoderConnection_, std::move(request));
}

void QVKTokenProcessor::start(uint64_t& connection, platform::HttpRequest request) {
  // Pre-increment keeps 0 free to mean "no request". The id is in the caller's slot before the
  // request starts, so no answer can come back for an id not yet recorded.
  const uint64_t id = ++lastConnection_;
  connection = id;
  std::weak_ptr<QVKTokenProcessor> weak = weak_from_this();
  // The callback holds only a weak pointer, so a pending request does not keep the processor
  // alive.
  client_.performAsync(std::move(request), [weak, id](const HttpResponse& response) {
    auto self = weak.lock();
    if (!self) {
      ZORV_LOG_VERBOSE("QVKTokenProcessor is gone; answer dropped");
      return;
    }
    self->handleAnswer(id, response);
  });
}

void QVKTokenProcessor::handleAnswer(uint64_t id, const platform::HttpResponse& response) {
  // Cleared slots hold 0, hence the guard. Each slot is zeroed before its handler runs, so a
  // handler that starts the next request records a new id unhindered.
  if (id != 0 && id == tokenConnection_) {
    tokenConnection_ = 0;
    tokenAnswer(response);
  } else if (id != 0 && id == transcoderConnection_) {
    transcoderConnection_ = 0;
    transcoderAnswer(response);
  } else {
    ZORV_LOG_VERBOSE("answer of an earlier request dropped");
  }
}

void QVKTokenProcessor::tokenAnswer(const platform::HttpResponse& response) {
  std::string error;
  std::optional<qvk::Json> answer = answerFrom(response, error);
  std::optional<std::string> token;
  // One error string runs through the chain: whichever step fails first writes the message that
  // fail reports.
  if (answer) token = qvk::longTokenFrom(*answer, isStreamTargetCode(), error);
  if (!token) {
    fail(error);
    return;
  }
  longToken_ = std::move(*token);
  getTranscoder();
}

void QVKTokenProcessor::transcoderAnswer(const platform::HttpResponse& response) {
  std::string error;
  std::optional<qvk::Json> answer = answerFrom(response, error);
  const bool streamTarget = isStreamTargetCode();
  std::optional<qvk::Json> target;
  if (answer) target = qvk::targetFrom(*answer, streamTarget, error);
  if (!target) {
    fail(error);
    return;
  }
  ZORV_LOG_VERBOSE("Transcoder info: %s", qvk::outline(*target).c_str());
  std::optional<qvk::PublishSettings> publish = qvk::publishSettingsFrom(*target, error);
  if (!publish) {
    fail(error);
    return;
  }
  // Transcoder codes finish with the target's own state; stream-target codes need the low-latency
  // check and finish with "started" once it passes.
  if (!streamTarget) {
    std::optional<std::string> state = qvk::stateFrom(*target, error);
    if (!state) {
      fail(error);
      return;
    }
    finish(*publish, *state);
    return;
  }
  std::optional<std::string> targetId = qvk::targetIdFrom(*target, error);
  if (!targetId) {
    fail(error);
    return;
  }
  startULLCheck(*targetId, *publish);
}

// The check is a blocking request; it runs on a worker thread so that the main
// queue never waits for the network.
void QVKTokenProcessor::startULLCheck(const std::string& targetId, const qvk::PublishSettings& publish) {
  // Ids come from the same counter as start's, but this answer returns through ullAnswer instead
  // of handleAnswer.
  const uint64_t id = ++lastConnection_;
  ullConnection_ = id;
  std::weak_ptr<QVKTokenProcessor> weak = weak_from_this();
  platform::globalAsync(
      [weak, id, client = client_, service = service(), targetId, timeout = settings_.requestTimeout, publish]() {
        ULLCheck check = isULLStreamTargetEnabled(client, service, targetId, timeout);
        // The result goes back to the main queue, where ullAnswer compares ids.
        platform::mainQueue()->async([weak, id, check = std::move(check), publish]() {
          auto self = weak.lock();
          if (!self) {
            ZORV_LOG_VERBOSE("QVKTokenProcessor is gone; answer dropped");
            return;
          }
          self->ullAnswer(id, check, publish);
        });
      });
}

QVKTokenProcessor::ULLCheck QVKTokenProcessor::isULLStreamTargetEnabled(const platform::HttpClient& client,
                                                                        const QVKCloudService& service,
                                                                        const std::string& targetId,
                                                                        std::chrono::milliseconds timeout) {
  ULLCheck check;
  HttpRequest request;
  request.method = "GET";
  request.url = service.apiURL + kULLStreamTargetPath + HttpClient::percentEncodePathSegment(targetId);
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"qvk-api-key", service.ullApiKey},
                     {"qvk-access-key", service.ullAccessKey}};
  request.timeout = timeout;
  const HttpResponse response = client.perform(request);
  if (response.transportFailed()) {
    check.error = response.error;
    return check;
  }
  // A status other than 200 is only logged here; answerFrom below makes the decision with its own
  // status check.
  if (response.status != 200) {
    ZORV_LOG_ERROR("Error getting %s, HTTP status code %F", request.url.c_str(), static_cast<double>(response.status));
  }
  std::optional<qvk::Json> answer = answerFrom(response, check.error);
  if (!answer) return check;
  ZORV_LOG_VERBOSE("ULL target info %s", qvk::outline(*answer).c_str());
  std::optional<bool> enabled = qvk::ullEnabledFrom(*answer, check.error);
  // When the answer cannot be read, enabled stays false and check.error holds the message.
  if (enabled) check.enabled = *enabled;
  return check;
}

void QVKTokenProcessor::ullAnswer(uint64_t id, const ULLCheck& check, const qvk::PublishSettings& publish) {
  if (id == 0 || id != ullConnection_) {
    ZORV_LOG_VERBOSE("answer of an earlier request dropped");
    return;
  }
  ullConnection_ = 0;
  if (!check.error.empty()) {
    fail(check.error);
    return;
  }
  if (!check.enabled) {
    // The handler is copied before the call, so a handler that replaces itself through
    // setNoticeHandler does not destroy the function that is running.
    NoticeHandler notice = noticeHandler_;
    if (notice) {
      notice(kNoticeTitle, kNoticeMessage, kNoticeButton);
    } else {
      ZORV_LOG_ERROR("%s: %s", kNoticeTitle, kNoticeMessage);
    }
    // After the notice or the log line, a disabled target still fails for the delegate, with the
    // notice's message.
    fail(kNoticeMessage);
    return;
  }
  finish(publish, "started");
}

void QVKTokenProcessor::finish(const qvk::PublishSettings& publish, const std::string& state) {
  // Checked again because finish runs from answers that arrive after populateProfile has returned.
  if (!config_) {
    fail("No configuration to receive the connection settings");
    return;
  }
  config_->setHostAddress(publish.hostAddress);
  // The port is always kPublishPort; the answer supplies no port.
  config_->setPortNumber(kPublishPort);
  config_->setApplicationName(publish.applicationName);
  config_->setStreamName(publish.streamName);
  config_->setUsername(publish.username);
  config_->setPassword(publish.password);
  succeed(state);
}

void QVKTokenProcessor::succeed(const std::string& state) {
  // The delegate is held weakly; once it is gone the result is dropped without a trace, while fail
  // still logs.
  if (auto d = delegate_.lock()) d->QVKTokenProcessorSucceeded(state);
}

void QVKTokenProcessor::fail(const std::string& message) {
  ZORV_LOG_ERROR("QVKTokenProcessor failed: %s", message.c_str());
  if (auto d = delegate_.lock()) d->QVKTokenProcessorFailed(message);
}

void QVKTokenProcessor::failLater(std::string message) {
  // Held like a request, so that a newer populateProfile() supersedes it.
  const uint64_t id = ++lastConnection_;
  tokenConnection_ = id;
  std::weak_ptr<QVKTokenProcessor> weak = weak_from_this();
  platform::mainQueue()->async([weak, id, message = std::move(message)]() {
    auto self = weak.lock();
    if (!self) {
      ZORV_LOG_VERBOSE("QVKTokenProcessor is gone; failure dropped");
      return;
    }
    // A newer request or populateProfile has changed tokenConnection_ since, so this failure is
    // stale and is dropped.
    if (id != self->tokenConnection_) return;
    self->tokenConnection_ = 0;
    self->fail(message);
  });
}

}  // namespace zorva
