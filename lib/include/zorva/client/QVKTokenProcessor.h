#pragma once

// Turns a cloud connection code into the publish settings of a configuration.
//
// The code is validated into a long token (POST), the transcoder or stream
// target is fetched with it (GET), and for stream targets (codes starting with
// "2") the ultra-low-latency target is checked (GET) before the host,
// application, stream name and credentials are written into the configuration.
// Codes starting with "0" are transcoders; a code ending in "-qa" goes to the
// QA service.
//
// Threads: the processor belongs to the main queue. Call it there; requests run
// on worker threads and every delegate and notice call arrives on the main
// queue. Each populateProfile() ends in exactly one delegate call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>
#include <zorva/platform/HttpClient.h>

namespace zorva {

class ZorvaConfig;
namespace qvk {
struct PublishSettings;
}

class ZORVA_EXPORT QVKTokenProcessorDelegate {
 public:
  virtual ~QVKTokenProcessorDelegate() = default;
  // The configuration holds the target's settings. `state` is "started" for
  // stream targets, the transcoder's "state" otherwise.
  virtual void QVKTokenProcessorSucceeded(const std::string& state) = 0;
  // The resolution stopped; the configuration is unchanged.
  virtual void QVKTokenProcessorFailed(const std::string& message) = 0;
};

// One cloud service: its API address and the keys sent to it.
struct ZORVA_EXPORT QVKCloudService {
  // "https://host[:port]" of the cloud API, without a trailing "/". There is no
  // built-in address: the application supplies it.
  std::string apiURL;
  // "qvk-api-key" of the validation and transcoder requests.
  std::string apiKey;
  // "qvk-api-key" and "qvk-access-key" of the ultra-low-latency check.
  std::string ullApiKey;
  std::string ullAccessKey;

  static QVKCloudService production();
  static QVKCloudService qa();
};

struct ZORVA_EXPORT QVKTokenProcessorSettings {
  QVKCloudService production = QVKCloudService::production();
  QVKCloudService qa = QVKCloudService::qa();
  // PEM file of the certificate authorities to trust in place of the system's.
  std::string caFile;
  std::chrono::milliseconds requestTimeout{120000};
};

class ZORVA_EXPORT QVKTokenProcessor : public std::enable_shared_from_this<QVKTokenProcessor> {
 public:
  // Shown when a stream target's ultra-low-latency check says it is disabled:
  // a title, a message and the label of the one button.
  using NoticeHandler =
      std::function<void(const std::string& title, const std::string& message, const std::string& button)>;

  static constexpr const char* kTranscodersPath = "/api/v1/token/transcoders/";
  static constexpr const char* kStreamTargetsPath = "/api/v2/token/stream_targets/";
  static constexpr const char* kULLStreamTargetPath = "/api/v1.3/stream_targets/ull/";

  // The base URL starts as the transcoders path on the production service.
  static std::shared_ptr<QVKTokenProcessor> make(QVKTokenProcessorSettings settings = {});
  ~QVKTokenProcessor();
  QVKTokenProcessor(const QVKTokenProcessor&) = delete;
  QVKTokenProcessor& operator=(const QVKTokenProcessor&) = delete;

  std::shared_ptr<QVKTokenProcessorDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<QVKTokenProcessorDelegate>& delegate) { delegate_ = delegate; }

  // Replaces the notice; null restores the default, which logs it.
  void setNoticeHandler(NoticeHandler handler);

  // Starts resolving `code` into `config`; the outcome reaches the delegate.
  void populateProfile(std::shared_ptr<ZorvaConfig> config, const std::string& code);

  // The validation request (the first step of populateProfile).
  void getLongToken();
  // The transcoder or stream-target request; does nothing without a long token.
  void getTranscoder();

  const std::string& shortToken() const { return shortToken_; }
  const std::string& longToken() const { return longToken_; }
  const std::string& endpointURL() const { return endpointURL_; }
  // Set by a code ending in "-qa" and never cleared.
  bool isQA() const { return isQA_; }
  const QVKTokenProcessorSettings& settings() const { return settings_; }

 private:
  explicit QVKTokenProcessor(QVKTokenProcessorSettings settings);

  struct ULLCheck;

  const QVKCloudService& service() const { return isQA_ ? settings_.qa : settings_.production; }
  bool isStreamTargetCode() const { return !shortToken_.empty() && shortToken_[0] == '2'; }
  platform::HttpRequest jsonRequest(std::string method, std::string url) const;
  void start(uint64_t& connection, platform::HttpRequest request);
  void handleAnswer(uint64_t id, const platform::HttpResponse& response);
  void tokenAnswer(const platform::HttpResponse& response);
  void transcoderAnswer(const platform::HttpResponse& response);
  void startULLCheck(const std::string& targetId, const qvk::PublishSettings& publish);
  void ullAnswer(uint64_t id, const ULLCheck& check, const qvk::PublishSettings& publish);
  void finish(const qvk::PublishSettings& publish, const std::string& state);
  void succeed(const std::string& state);
  void fail(const std::string& message);
  // Reports a failure found before any request ran, from a later main-queue task.
  void failLater(std::string message);

  // Runs the low-latency check synchronously on the calling thread.
  static ULLCheck isULLStreamTargetEnabled(const platform::HttpClient& client, const QVKCloudService& service,
                                           const std::string& targetId, std::chrono::milliseconds timeout);

  const QVKTokenProcessorSettings settings_;
  const platform::HttpClient client_;
  std::weak_ptr<QVKTokenProcessorDelegate> delegate_;
  NoticeHandler noticeHandler_;
  std::shared_ptr<ZorvaConfig> config_;

  std::string shortToken_;
  std::string longToken_;
  std::string endpointURL_;
  bool isQA_ = false;

  // Ids of the running requests (0: none). An answer whose id is no longer
  // current belongs to an earlier resolution and is dropped.
  uint64_t tokenConnection_ = 0;
  uint64_t transcoderConnection_ = 0;
  uint64_t ullConnection_ = 0;
  uint64_t lastConnection_ = 0;
};

}  // namespace zorva
