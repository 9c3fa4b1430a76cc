/*
 * Adds a stream's connection settings to the media configuration: host, port, application and
 * stream names, credentials and connection parameters. It validates them before a broadcast,
 * copies them deeply, describes them for debugging, and writes and reads them through a keyed
 * archive. Decoding starts from a zeroed object, reads the media fields first and then the stream
 * fields, and gives null at the first key of the wrong kind, logging that key. The password is
 * neither written nor read back.
 */
#include "zorva/foundation/ZORVStreamConfig.h"

#include <cstdarg>
#include <cstdio>

#include <zorva/platform/KeyedArchive.h>

#include "foundation/ZCTLogger.h"
#include "foundation/ZORVErrorMaker.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::ArchiveStatus;
using platform::ArchiveValueKind;
using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;

// Applied only by the preset constructors, not by the zeroed one used for decoding.
constexpr uint64_t kDefaultPort = 1935;

// printf-style text through the logger's formatter (C-locale numbers).
__attribute__((format(printf, 1, 2))) std::string stringWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // va_end has to run after vformat has consumed the arguments. A failed format gives "" rather
  // than an error.
  std::optional<std::string> text = ZCTLogger::vformat(format, args);
  va_end(args);
  return text ? std::move(*text) : std::string();
}

// An empty setting prints as "(null)", so an empty value and an unset one look the same.
const char* orNull(const std::string& s) { return s.empty() ? "(null)" : s.c_str(); }

// Always returns false, so a caller can write "return refuse(...)" or "ok || refuse(...)".
bool refuse(const char* key, const char* why) {
  ZORV_LOG_ERROR("ZORVStreamConfig archive refused: \"%s\" is %s", key, why);
  return false;
}

// A string setting: a string, or null / missing for none.
bool readString(const KeyedArchiveDecoder& coder, const char* key, std::string& out) {
  ArchiveValueKind kind = coder.kind(key);
  // Missing and null both count as "no value": the string is cleared and decoding goes on.
  if (kind == ArchiveValueKind::kMissing || kind == ArchiveValueKind::kNull) {
    out.clear();
    return true;
  }
  ArchiveStatus status = coder.decodeString(key, out);
  // refuse() runs only when decoding failed, so a good value returns true without logging.
  return status == ArchiveStatus::kOk || refuse(key, platform::archiveStatusName(status));
}

}  // namespace

ZORVStreamConfig::ZORVStreamConfig() : ZORVStreamConfig(ZORVMediaConfigPresetMedium) {}

ZORVStreamConfig::ZORVStreamConfig(uint64_t preset) : ZORVMediaConfig(preset), portNumber_(kDefaultPort) {}

ZORVStreamConfig::ZORVStreamConfig(Zeroed zeroed) : ZORVMediaConfig(zeroed) {}

ZORVStreamConfig::~ZORVStreamConfig() = default;

// The checks run in a fixed order and only the first failure is returned; an empty host with port
// 0 reports only the host. Username and password are not checked.
std::optional<Error> ZORVStreamConfig::validateForBroadcast() const {
  ZORV_LOG_VERBOSE("validateForBroadcast");
  if (hostAddress_.empty()) {
    return ZORVErrorMaker::errorWithCode(ZORVErrorCodeInvalidHostAddress, "The host address is missing or invalid");
  }
  if (portNumber_ == 0) {
    return ZORVErrorMaker::errorWithCode(ZORVErrorCodeInvalidPort, "The connection port number is invalid");
  }
  if (applicationName_.empty()) {
    return ZORVErrorMaker::errorWithCode(ZORVErrorCodeInvalidApplicationName,
                                         "The application name is missing or invalid");
  }
  if (streamName_.empty()) {
    return ZORVErrorMaker::errorWithCode(ZORVErrorCodeInvalidStreamName, "The stream name is missing or invalid");
  }
  return std::nullopt;
}

void ZORVStreamConfig::copyTo(ZORVMediaConfig& target) const {
  ZORVMediaConfig::copyTo(target);
  auto* stream = dynamic_cast<ZORVStreamConfig*>(&target);
  // This makes copying a stream configuration into a plain media configuration well defined.
  if (stream == nullptr) return;  // a plain media configuration takes the media settings only
  stream->setHostAddress(hostAddress_);
  stream->setApplicationName(applicationName_);
  stream->setStreamName(streamName_);
  stream->setUsername(username_);
  stream->setPassword(password_);
  // A map of its own, holding the same items.
  stream->setConnectionParameters(connectionParameters_ != nullptr ? connectionParameters_->copy()->mapValue()
                                                                   : nullptr);
  stream->setPortNumber(portNumber_);
}

std::shared_ptr<ZORVMediaConfig> ZORVStreamConfig::copy() const {
  // The new object starts from the medium preset; copyTo() then overwrites every field it copies.
  auto config = std::make_shared<ZORVStreamConfig>();
  copyTo(*config);
  return config;
}

std::string ZORVStreamConfig::debugDescription() const {
  std::string media = ZORVMediaConfig::debugDescription();
  // A null parameter map prints "(null)"; otherwise it uses the map's own description, shown under
  // "Query String". The password is left out of the text.
  std::string parameters = connectionParameters_ != nullptr ? connectionParameters_->description() : "(null)";
  std::string stream = stringWithFormat(
      "Host Address = %s\nPortNumber = %lu\nApplication Name = %s\nStream Name = %s\nUsername = %s\nQuery String = %s",
      orNull(hostAddress_), static_cast<unsigned long>(portNumber_), orNull(applicationName_), orNull(streamName_),
      orNull(username_), parameters.c_str());
  return stringWithFormat("%s\nZORVStreamConfig:\n%s\n", media.c_str(), stream.c_str());
}

void ZORVStreamConfig::encodeWithCoder(KeyedArchiveEncoder& coder) const {
  // The base fields come first, then this class's version key and fields; decodeStreamFields()
  // reads the same keys.
  ZORVMediaConfig::encodeWithCoder(coder);
  coder.encodeInt64("ZORVStreamConfigVersion", ZORVLatestZORVStreamConfigVersion);
  coder.encodeString("hostAddress", hostAddress_);
  coder.encodeUInt64("portNumber", portNumber_);
  coder.encodeString("applicationName", applicationName_);
  coder.encodeString("streamName", streamName_);
  coder.encodeString("username", username_);
  // The password stays out of the archive: it would lie in the file in the clear.
  if (connectionParameters_ != nullptr) {
    KeyedArchiveEncoder parameters;
    connectionParameters_->encodeWithCoder(parameters);
    coder.encodeObject("connectionParameters", std::move(parameters));
  } else {
    // An explicit null is written, and decoding accepts both null and a missing key as "no
    // parameters".
    coder.encodeNull("connectionParameters");
  }
}

bool ZORVStreamConfig::decodeStreamFields(const KeyedArchiveDecoder& coder) {
  // Decoding stops at the first refused key and leaves any fields already read; makeWithCoder()
  // then discards the object. A missing version or port is accepted, leaving that field as it was.
  if (!decodeMediaFields(coder)) return false;
  ArchiveStatus status = coder.decodeInt64("ZORVStreamConfigVersion", streamConfigVersion_);
  if (status != ArchiveStatus::kOk && status != ArchiveStatus::kMissing) {
    return refuse("ZORVStreamConfigVersion", platform::archiveStatusName(status));
  }
  if (!readString(coder, "hostAddress", hostAddress_)) return false;
  status = coder.decodeUInt64("portNumber", portNumber_);
  if (status != ArchiveStatus::kOk && status != ArchiveStatus::kMissing) {
    return refuse("portNumber", platform::archiveStatusName(status));
  }
  if (!readString(coder, "applicationName", applicationName_)) return false;
  if (!readString(coder, "streamName", streamName_)) return false;
  if (!readString(coder, "username", username_)) return false;
  // A password in an older archive is not taken over.
  password_.clear();

  // Reset first, so that an absent or null entry leaves no parameters behind.
  connectionParameters_.reset();
  switch (coder.kind("connectionParameters")) {
    case ArchiveValueKind::kMissing:
    case ArchiveValueKind::kNull:
      break;
    case ArchiveValueKind::kObject: {
      KeyedArchiveDecoder parameters;
      // This status shadows the outer one; the outer status is not updated here.
      if (ArchiveStatus status = coder.decodeObject("connectionParameters", parameters); status != ArchiveStatus::kOk) {
        return refuse("connectionParameters", platform::archiveStatusName(status));
      }
      connectionParameters_ = ZORVDataMap::makeWithCoder(parameters);
      if (connectionParameters_ == nullptr) return refuse("connectionParameters", "not a data map");
      break;
    }
    default:
      // Any other kind, such as a string or a number, refuses the archive.
      return refuse("connectionParameters", "not a data map");
  }
  return true;
}

std::shared_ptr<ZORVStreamConfig> ZORVStreamConfig::makeWithCoder(const KeyedArchiveDecoder& coder) {
  ZORV_LOG_VERBOSE("makeWithCoder");
  // Starting from the zeroed configuration means no preset value can survive into a decoded
  // object; any refused field yields null.
  std::shared_ptr<ZORVStreamConfig> config(new ZORVStreamConfig(Zeroed{}));
  if (!config->decodeStreamFields(coder)) return nullptr;
  return config;
}

}  // namespace zorva
