#pragma once

// Network diagnostics for the client's log. Nothing depends on the answers.
//
// Linux has no reachability or captive-network service, so the answers come from
// the interface list (getifaddrs): an interface that is up and running with an
// address makes the network reachable; wireless interfaces ("wl...") stand for
// Wi-Fi, mobile-broadband ones ("ww...") for WWAN; a host is direct when it is a
// loopback name or an address on the subnet of a local interface. No SSID is
// available, so ssid() answers "sim".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zorva/platform/Export.h>

namespace zorva {

class ZORVA_EXPORT Reachability {
 public:
  enum Flags : uint32_t {
    kTransientConnection = 1u << 0,
    kReachable = 1u << 1,
    kConnectionRequired = 1u << 2,
    kConnectionOnTraffic = 1u << 3,
    kInterventionRequired = 1u << 4,
    kConnectionOnDemand = 1u << 5,
    kIsLocalAddress = 1u << 16,
    kIsDirect = 1u << 17,
    kIsWWAN = 1u << 18,
  };
  using ChangeBlock = std::function<void(uint32_t flags)>;

  // Reachable and direct.
  static bool canConnectToHost(const std::string& host);
  // Reachable and direct through a wireless interface.
  static bool onWIFI();
  // Reachable through a mobile-broadband interface.
  static bool onWAN();
  // Logs what the interface list says of the Internet route and answers false.
  static bool onInternet();
  static std::string ssid();
  // The IPv4 address of the first running interface other than loopback, or
  // "failed".
  static std::string getIpAddress();

  // A monitor for a reachable host (null otherwise, with a log line). It is not
  // started; `block` would receive the flags of a change.
  static std::shared_ptr<Reachability> watch(const std::string& host, ChangeBlock block);

  // The flags names as the logs print them ("Reachable Direct ...").
  static std::string describeFlags(uint32_t flags);

  const std::string& host() const { return host_; }

  Reachability(std::string host, ChangeBlock block) : host_(std::move(host)), block_(std::move(block)) {}

 private:
  std::string host_;
  ChangeBlock block_;
};

}  // namespace zorva
