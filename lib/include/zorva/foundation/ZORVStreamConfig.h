#pragma once

// The server and stream to connect to, on top of the media settings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorva/platform/Export.h>

#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVMediaConfig.h"

namespace zorva {

class ZORVDataMap;

class ZORVA_EXPORT ZORVStreamConfig : public ZORVMediaConfig {
 public:
  // The media defaults (Medium preset), port 1935, no connection parameters.
  ZORVStreamConfig();
  explicit ZORVStreamConfig(uint64_t preset);
  ~ZORVStreamConfig() override;

  // The first missing piece for a broadcast, in this order: host (1), port (2),
  // application (3), stream name (4); nothing when all are there.
  std::optional<Error> validateForBroadcast() const;

  // Copies the media settings, then (when the target is a stream configuration)
  // the connection settings; the parameter map is copied, not shared.
  void copyTo(ZORVMediaConfig& target) const override;
  std::shared_ptr<ZORVMediaConfig> copy() const override;

  // The media debug text and the connection settings. Never shows the password.
  std::string debugDescription() const override;

  // The media keys, then the connection keys. The password is not archived: a
  // decoded configuration has none, and the application supplies it.
  void encodeWithCoder(platform::KeyedArchiveEncoder& coder) const override;
  static std::shared_ptr<ZORVStreamConfig> makeWithCoder(const platform::KeyedArchiveDecoder& coder);

  // Server host name or address; empty when not set.
  const std::string& hostAddress() const { return hostAddress_; }
  void setHostAddress(std::string v) { hostAddress_ = std::move(v); }
  uint64_t portNumber() const { return portNumber_; }
  void setPortNumber(uint64_t v) { portNumber_ = v; }
  const std::string& applicationName() const { return applicationName_; }
  void setApplicationName(std::string v) { applicationName_ = std::move(v); }
  const std::string& streamName() const { return streamName_; }
  void setStreamName(std::string v) { streamName_ = std::move(v); }
  const std::string& username() const { return username_; }
  void setUsername(std::string v) { username_ = std::move(v); }
  const std::string& password() const { return password_; }
  void setPassword(std::string v) { password_ = std::move(v); }
  // Extra parameters sent as the connection query; may be null. The map is held
  // by reference (a copy of the configuration gets a map of its own).
  const std::shared_ptr<ZORVDataMap>& connectionParameters() const { return connectionParameters_; }
  void setConnectionParameters(std::shared_ptr<ZORVDataMap> v) { connectionParameters_ = std::move(v); }

  // The version read from an archive (0 otherwise); never copied.
  int64_t ZORVStreamConfigVersion() const { return streamConfigVersion_; }
  void setZORVStreamConfigVersion(int64_t v) { streamConfigVersion_ = v; }

 protected:
  explicit ZORVStreamConfig(Zeroed zeroed);
  // The media keys, then this class's keys; false for a damaged archive.
  bool decodeStreamFields(const platform::KeyedArchiveDecoder& coder);

 private:
  std::string hostAddress_;
  uint64_t portNumber_ = 0;
  std::string applicationName_;
  std::string streamName_;
  std::string username_;
  std::string password_;
  std::shared_ptr<ZORVDataMap> connectionParameters_;
  int64_t streamConfigVersion_ = 0;
};

}  // namespace zorva
