#pragma once

// Reading the cloud service's JSON answers for QVKTokenProcessor. Every value is
// checked for presence and type here, before anything reaches a configuration;
// each reader returns nothing and sets `error` to a message for the delegate
// when the answer does not hold what it needs. Messages never quote the answer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorva::qvk {

using Json = nlohmann::json;

// The answer body as a JSON object with at least one entry.
std::optional<Json> parseAnswer(std::string_view body, std::string& error);

// The long token: "stream_target.access_token" for stream-target codes, else
// "access_token". A non-empty string that can stand as a path segment.
std::optional<std::string> longTokenFrom(const Json& answer, bool streamTarget, std::string& error);

// The object at "stream_target" (stream-target codes) or "transcoder".
std::optional<Json> targetFrom(const Json& answer, bool streamTarget, std::string& error);

struct PublishSettings {
  std::string hostAddress;
  std::string applicationName;
  std::string streamName;
  std::string username;  // empty when the answer holds null
  std::string password;  // empty when the answer holds null
};

// "domain_name" (non-empty), "application_name", "stream_name" as strings;
// "publish_username" and "publish_password" as strings or null.
std::optional<PublishSettings> publishSettingsFrom(const Json& target, std::string& error);

// The target's "state" as a string.
std::optional<std::string> stateFrom(const Json& target, std::string& error);

// The target's "id", a string or an integer, as path text.
std::optional<std::string> targetIdFrom(const Json& target, std::string& error);

// The low-latency check's answer: the object at "stream_target_ull", or at
// "ull_stream_target" when that is missing, and its Boolean "enabled" (false
// when missing).
std::optional<bool> ullEnabledFrom(const Json& answer, std::string& error);

// The answer's outline for the log: keys and value types, never values.
std::string outline(const Json& value);

// "<hidden, N characters>": how secrets appear in the log.
std::string hidden(std::string_view secret);

}  // namespace zorva::qvk
