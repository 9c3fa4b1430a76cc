/*
 * Checked readers for the cloud service's JSON answers. parseAnswer turns a body into a non-empty
 * JSON object and refuses over-deep nesting before parsing. The other readers take single members
 * from that object, or from the target object that targetFrom copies out of it. Each reader
 * returns an empty optional and writes one message into the caller's error string at the first
 * missing or mistyped member, so a caller can chain readers with one string and report whichever
 * failed first. outline and hidden render answers and secrets for the log without their contents.
 */
#include "client/QVKTokenAnswersPrivate.h"

#include <zorva/platform/HttpClient.h>
#include <zorva/platform/JsonLimits.h>

namespace zorva::qvk {
namespace {

// Deeper answers are refused before they are parsed.
constexpr size_t kMaxNesting = 32;
// Containers at this depth or deeper print as {...} or [...]. The top level is depth 0, so six
// levels of nesting show in full and the outline stays bounded for any answer.
constexpr int kOutlineDepth = 6;

// Returns null for a value that is not an object as well as for a missing key, so callers can pass
// any value without checking its type first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present member of another type, a number or null included, is an error and is never converted;
// an empty string passes.
std::optional<std::string> requiredString(const Json& object, const char* key, std::string& error) {
  const Json* v = member(object, key);
  if (v == nullptr) {
    error = std::string("The cloud service's answer has no \"") + key + "\"";
    return std::nullopt;
  }
  if (!v->is_string()) {
    error = std::string("The cloud service's answer has a \"") + key + "\" that is not text";
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> stringOrNull(const Json& object, const char* key, std::string& error) {
  const Json* v = member(object, key);
  // A JSON null reads as an empty string, while a missing key still fails through requiredString,
  // so null and absence are told apart.
  if (v != nullptr && v->is_null()) return std::string();
  return requiredString(object, key, error);
}

// appendOutline handles objects and arrays before it gets here; they and any other kind fall to
// "?".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::binary:
      return "binary";
    default:
      return "?";
  }
}

void appendOutline(const Json& v, int depth, std::string& out) {
  if (v.is_object() || v.is_array()) {
    const bool object = v.is_object();
    if (depth >= kOutlineDepth) {
      out += object ? "{...}" : "[...]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      if (object) {
        // The key is written as a quoted JSON string; the replace handler turns invalid UTF-8 into
        // replacement characters instead of throwing.
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
      }
      appendOutline(*it, depth + 1, out);
    }
    out += object ? '}' : ']';
    return;
  }
  // Scalars print as their type name only: {"a": 1, "b": [true, null]} outlines as {"a": number,
  // "b": [boolean, null]}.
  out += typeName(v);
}

}  // namespace

std::optional<Json> parseAnswer(std::string_view body, std::string& error) {
  if (body.empty()) {
    error = "The cloud service sent an empty answer";
    return std::nullopt;
  }
  if (!platform::jsonNestingWithin(body, kMaxNesting)) {
    error = "The cloud service's answer is nested too deeply";
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value instead of a throw, which the next
  // check turns into a message.
  Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded()) {
    error = "The cloud service's answer is not valid JSON";
    return std::nullopt;
  }
  if (!answer.is_object()) {
    error = "The cloud service's answer is not a JSON object";
    return std::nullopt;
  }
  // {} is refused as well, so every reader below starts from an object with at least one member.
  if (answer.empty()) {
    error = "The cloud service's answer is empty";
    return std::nullopt;
  }
  return answer;
}

std::optional<std::string> longTokenFrom(const Json& answer, bool streamTarget, std::string& error) {
  const Json* holder = &answer;
  if (streamTarget) {
    holder = member(answer, "stream_target");
    // A "stream_target" that is present but not an object is reported the same way as a missing
    // one.
    if (holder == nullptr || !holder->is_object()) {
      error = "The cloud service's answer has no \"stream_target\" object";
      return std::nullopt;
    }
  }
  std::optional<std::string> token = requiredString(*holder, "access_token", error);
  if (!token) return std::nullopt;
  // The token goes into the transcoder request's path, so a token that fails HttpClient's
  // path-segment check is refused here.
  if (!platform::HttpClient::isSafePathSegment(*token)) {
    error = "The cloud service's answer has an invalid \"access_token\"";
    return std::nullopt;
  }
  return token;
}

std::optional<Json> targetFrom(const Json& answer, bool streamTarget, std::string& error) {
  const char* key = streamTarget ? "stream_target" : "transcoder";
  const Json* target = member(answer, key);
  if (target == nullptr || !target->is_object()) {
    error = std::string("The cloud service's answer has no \"") + key + "\" object";
    return std::nullopt;
  }
  // The target is returned by value, so it stays valid after the parsed answer is gone.
  return *target;
}

std::optional<PublishSettings> publishSettingsFrom(const Json& target, std::string& error) {
  PublishSettings s;
  auto host = requiredString(target, "domain_name", error);
  if (!host) return std::nullopt;
  // Only the host must be non-empty; empty application and stream names pass.
  if (host->empty()) {
    error = "The cloud service's answer has an empty \"domain_name\"";
    return std::nullopt;
  }
  auto app = requiredString(target, "application_name", error);
  if (!app) return std::nullopt;
  auto stream = requiredString(target, "stream_name", error);
  if (!stream) return std::nullopt;
  auto user = stringOrNull(target, "publish_username", error);
  if (!user) return std::nullopt;
  auto password = stringOrNull(target, "publish_password", error);
  if (!password) return std::nullopt;
  // Every member is read and checked before s is filled, so any failure returns without a
  // half-filled result.
  s.hostAddress = std::move(*host);
  s.applicationName = std::move(*app);
  s.streamName = std::move(*stream);
  s.username = std::move(*user);
  s.password = std::move(*password);
  return s;
}

std::optional<std::string> stateFrom(const Json& target, std::string& error) {
  return requiredString(target, "state", error);
}

std::optional<std::string> targetIdFrom(const Json& target, std::string& error) {
  const Json* id = member(target, "id");
  std::optional<std::string> text;
  // Unsigned is tested before signed because a non-negative integer answers true to both tests: 42
  // takes the uint64_t path and -7 the int64_t path. A float, a Boolean, a missing id or any other
  // kind leaves text empty and fails.
  if (id != nullptr && id->is_string()) {
    text = id->get<std::string>();
  } else if (id != nullptr && id->is_number_unsigned()) {
    text = std::to_string(id->get<uint64_t>());
  } else if (id != nullptr && id->is_number_integer()) {
    text = std::to_string(id->get<int64_t>());
  }
  // The id goes into the low-latency check's URL, so it must pass the same path-segment check as
  // the token.
  if (!text || !platform::HttpClient::isSafePathSegment(*text)) {
    error = "The cloud service's answer has no valid stream target \"id\"";
    return std::nullopt;
  }
  return text;
}

std::optional<bool> ullEnabledFrom(const Json& answer, std::string& error) {
  const Json* target = member(answer, "stream_target_ull");
  // The second key is tried only when the first is absent; a "stream_target_ull" that is present
  // but not an object fails without looking further.
  if (target == nullptr) target = member(answer, "ull_stream_target");
  if (target == nullptr || !target->is_object()) {
    error = "The cloud service's answer has no \"stream_target_ull\" object";
    return std::nullopt;
  }
  const Json* enabled = member(*target, "enabled");
  // A missing value reads as false, but a present value of another type, such as the string
  // "true", is an error.
  if (enabled == nullptr) return false;
  if (!enabled->is_boolean()) {
    error = "The cloud service's answer has an \"enabled\" that is not a Boolean";
    return std::nullopt;
  }
  return enabled->get<bool>();
}

std::string outline(const Json& value) {
  std::string out;
  appendOutline(value, 0, out);
  return out;
}

std::string hidden(std::string_view secret) { return "<hidden, " + std::to_string(secret.size()) + " characters>"; }

}  // namespace zorva::qvk
