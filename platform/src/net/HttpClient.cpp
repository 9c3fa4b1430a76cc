/*
 * Performs one blocking HTTPS request per call through libcurl. Headers and the method are checked
 * before any handle exists, the response body is capped, and redirects are not followed. The
 * header list and the easy handle are held in unique_ptrs, so both are released on every return
 * path. perform fills an HttpResponse: on failure it sets the error text, status 0 and an empty
 * body. performAsync runs perform on the global queue and hands the result to the completion on
 * the main queue. Two static helpers prepare URL path segments.
 */
#include <zorva/platform/HttpClient.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <zorva/platform/Queue.h>

namespace zorva::platform {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init must run before any easy handle is made, and call_once lets concurrent first
  // calls do it exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Comparing against the remaining room instead of adding to the body size avoids overflowing
  // size plus n.
  if (n > sink->limit - sink->body->size()) {
    sink->overflow = true;
    // Taking fewer bytes than offered makes curl fail the transfer with a write error; perform
    // then reports the overflow.
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects controls, space, DEL, non-ASCII bytes, colons and semicolons, which would change how
    // curl splits or reads the header line.
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == ';') return false;
  }
  return true;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

HttpResponse HttpClient::perform(const HttpRequest& request) const {
  HttpResponse response;
  initCurlOnce();

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would let it start a further header line.
    if (!validHeaderName(name) || hasLineBreak(value)) {
      response.error = "Invalid request header";
      return response;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      response.error = "Out of memory";
      return response;
    }
    (void)headers.release();
    headers.reset(grown);
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) {
    response.error = "The HTTP client could not be created";
    return response;
  }
  CURL* h = easy.get();
  char errorText[CURL_ERROR_SIZE] = {0};
  BodySink sink{&response.body, settings_.maxBodyBytes};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only https URLs are allowed, and the next option keeps curl from following redirects to
  // another location.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
    // Clearing CAPATH leaves the configured file as the only certificate source.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Without NOSIGNAL, curl may use signals for timeouts, which does not suit use from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!validHeaderName(request.method)) {
      response.error = "Invalid request method";
      return response;
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the data; request.body stays referenced until curl_easy_perform
    // returns, so the pointer remains valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A custom verb such as PUT replaces POST in the request line but keeps the body set above.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    response.status = 0;
    // A partial body from an aborted transfer is discarded.
    response.body.clear();
    if (sink.overflow) {
      response.error = "The answer is too large";
    } else if (errorText[0] != '\0') {
      response.error = errorText;
    } else {
      response.error = curl_easy_strerror(rc);
    }
    return response;
  }
  response.status = status;
  return response;
}

void HttpClient::performAsync(HttpRequest request, Completion completion) const {
  // The client is captured by value, so the background task keeps its own settings however long it
  // runs.
  globalAsync([client = *this, request = std::move(request), completion = std::move(completion)]() mutable {
    HttpResponse response = client.perform(request);
    mainQueue()->async([completion = std::move(completion), response = std::move(response)]() mutable {
      if (completion) completion(std::move(response));
    });
  });
}

std::string HttpClient::percentEncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each unreserved-set miss becomes two uppercase hex digits; a space 0x20 becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// "." and ".." would be resolved as path navigation rather than as a name.
bool HttpClient::isSafePathSegment(std::string_view text) { return !text.empty() && text != "." && text != ".."; }

}  // namespace zorva::platform
