#pragma once

// The configuration of a stream on the in-process test server, as a play or a
// broadcast takes it; a test sets the rest (sizes, rates, channels).

#include <cstdint>
#include <memory>
#include <string>

#include "zorva/foundation/ZorvaConfig.h"

namespace zorva::testsupport {

// host, port, application "live", the stream; audio and video enabled.
inline std::shared_ptr<ZorvaConfig> serverConfig(const std::string& host, int port, const std::string& stream = "cam") {
  auto config = std::make_shared<ZorvaConfig>();
  config->setHostAddress(host);
  config->setPortNumber(uint64_t(port));
  config->setApplicationName("live");
  config->setStreamName(stream);
  config->setAudioEnabled(true);
  config->setVideoEnabled(true);
  return config;
}

}  // namespace zorva::testsupport
