#pragma once

// A small HTTPS client on libcurl.
//
// Only https URLs are fetched, the server's certificate and host name are always
// checked (against the system's CA store, or a CA file of the caller's), and
// redirects are not followed, so request headers never reach another host.
// perform() runs on the calling thread; performAsync() runs the request on a
// worker thread and hands the response to the main queue.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/platform/Export.h>

namespace zorva::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Values are not logged by this layer.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when not empty (a POST with an empty body sends
  // "Content-Length: 0").
  std::string body;
  std::chrono::milliseconds timeout{120000};
};

struct HttpResponse {
  // The HTTP status of the answer; 0 when no answer arrived.
  long status = 0;
  std::string body;
  // Why no complete answer arrived (connection refused, certificate refused,
  // time-out, answer too large, ...); empty when one did.
  std::string error;

  bool transportFailed() const { return !error.empty(); }
  bool isSuccessStatus() const { return status >= 200 && status <= 299; }
};

struct HttpClientSettings {
  // PEM file of the certificate authorities to trust in place of the system's
  // store; empty for the system's.
  std::string caFile;
  // Longest answer body accepted; a longer one fails the request.
  size_t maxBodyBytes = 4 * 1024 * 1024;
};

class ZORVA_EXPORT HttpClient {
 public:
  using Completion = std::function<void(HttpResponse)>;

  explicit HttpClient(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const { return settings_; }

  // Sends the request and waits for the whole answer (or the request's time-out).
  HttpResponse perform(const HttpRequest& request) const;

  // Sends the request on a worker thread; the completion runs on the main queue.
  void performAsync(HttpRequest request, Completion completion) const;

  // Percent-encodes text for use as one path segment: every byte but the
  // unreserved characters (A-Z a-z 0-9 - . _ ~) becomes %XX, so "/", "?", "#",
  // "%" and spaces cannot change the path. Servers read an encoded "." as a dot,
  // so callers refuse segments that are empty, "." or ".." (isSafePathSegment).
  static std::string percentEncodePathSegment(std::string_view text);

  // False for "", "." and "..", which would drop or climb a path level.
  static bool isSafePathSegment(std::string_view text);

 private:
  HttpClientSettings settings_;
};

}  // namespace zorva::platform
