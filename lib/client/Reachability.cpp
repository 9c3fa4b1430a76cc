/*
 * Answers the reachability questions from the interface list. summarize walks getifaddrs once and
 * notes whether any non-loopback interface is up and running, whether a wl or ww one is, and
 * whether a probe IPv4 address lies on an interface's subnet. hostFlags and the public calls turn
 * that summary into Reachability flags, log them through describeFlags and test them. Loopback
 * hosts are answered without the walk.
 */
#include "client/Reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

struct InterfaceSummary {
  bool anyUp = false;     // some running interface other than loopback
  bool wireless = false;  // a running "wl..." interface
  bool wwan = false;      // a running "ww..." interface
  bool direct = false;    // the probed IPv4 address lies on a local subnet
};

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  struct in_addr a;
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

InterfaceSummary summarize(const std::string& probe) {
  InterfaceSummary s;
  struct in_addr target;
  // A probe that is not dotted IPv4, such as a host name, is never direct.
  bool haveTarget = ::inet_pton(AF_INET, probe.c_str(), &target) == 1;
  struct ifaddrs* list = nullptr;
  // When getifaddrs fails the summary stays all false, so everything reads as unreachable.
  if (::getifaddrs(&list) != 0) return s;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    s.anyUp = true;
    if (std::strncmp(i->ifa_name, "wl", 2) == 0) s.wireless = true;
    if (std::strncmp(i->ifa_name, "ww", 2) == 0) s.wwan = true;
    if (haveTarget && i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) {
      auto addr = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      auto mask = reinterpret_cast<const struct sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      if ((addr & mask) == (target.s_addr & mask)) s.direct = true;
    }
  }
  ::freeifaddrs(list);
  return s;
}

uint32_t hostFlags(const std::string& host) {
  // Loopback hosts get all three flags, including LocalAddress, which no other host gets.
  if (isLoopbackHost(host)) return Reachability::kReachable | Reachability::kIsDirect | Reachability::kIsLocalAddress;
  InterfaceSummary s = summarize(host);
  uint32_t flags = 0;
  if (s.anyUp) flags |= Reachability::kReachable;
  if (s.direct) flags |= Reachability::kIsDirect;
  return flags;
}

void logFlags(const char* prefix, uint32_t flags) {
  ZORV_LOG_VERBOSE("%s%s", prefix, Reachability::describeFlags(flags).c_str());
}

}  // namespace

std::string Reachability::describeFlags(uint32_t flags) {
  std::string text;
  if (flags & kIsWWAN) text += "WWAN ";
  if (flags & kReachable) text += "Reachable ";
  if (flags & kTransientConnection) text += "Transient ";
  if (flags & kIsDirect) text += "Direct ";
  if (flags & kIsLocalAddress) text += "LocalAddress ";
  if (flags & kConnectionOnDemand) text += "OnDemand ";
  if (flags & kConnectionRequired) text += "Required ";
  if (flags & kConnectionOnTraffic) text += "OnTraffic ";
  if (flags & kInterventionRequired) text += "InterventionRequired ";
  return text;
}

bool Reachability::canConnectToHost(const std::string& host) {
  uint32_t flags = hostFlags(host);
  logFlags("host ", flags);
  // A host name that is not a loopback name can never be direct, so it always gives false here.
  return (flags & kReachable) && (flags & kIsDirect);
}

bool Reachability::onWIFI() {
  // The probe takes no part in the answer; only the wireless flag decides.
  InterfaceSummary s = summarize("169.254.0.0");
  uint32_t flags = s.wireless ? (kReachable | kIsDirect) : 0;
  logFlags("WiFi ", flags);
  return (flags & kReachable) && (flags & kIsDirect);
}

bool Reachability::onWAN() {
  InterfaceSummary s = summarize("169.254.0.0");
  uint32_t flags = s.wwan ? (kReachable | kIsWWAN) : 0;
  logFlags("WAN ", flags);
  return (flags & kReachable) && (flags & kIsWWAN);
}

bool Reachability::onInternet() {
  InterfaceSummary s = summarize("0.0.0.0");
  uint32_t flags = s.anyUp ? kReachable : 0;
  if (s.wwan) flags |= kIsWWAN;
  logFlags("Data ", flags);
  // Logs "no Internet" when nothing is up and "WWAN" when a ww interface runs; otherwise it logs
  // the Wi-Fi line, even for a wired link.
  if ((flags & kReachable) == 0) {
    ZORV_LOG_VERBOSE("no Internet");
  } else if (flags & kIsWWAN) {
    ZORV_LOG_VERBOSE("WWAN");
  } else {
    ZORV_LOG_VERBOSE("WIFI enabled");
  }
  return false;
}

std::string Reachability::ssid() { return "sim"; }

std::string Reachability::getIpAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is saved before logging, since the logging call may change it.
    int err = errno;
    ZORV_LOG_VERBOSE("getifaddrs failed errno:%i (%s)", err, std::strerror(err));
    return "failed";
  }
  std::string address = "failed";
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // The first running non-loopback IPv4 interface in getifaddrs order wins; a host with only
    // IPv6 addresses answers "failed".
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text) !=
        nullptr) {
      address = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return address;
}

std::shared_ptr<Reachability> Reachability::watch(const std::string& host, ChangeBlock block) {
  // Reachability is judged once, at this moment; a monitor is made only for a host that is
  // reachable then.
  if ((hostFlags(host) & kReachable) == 0) {
    ZORV_LOG_VERBOSE("watch cannot start when not reachable");
    return nullptr;
  }
  return std::make_shared<Reachability>(host, std::move(block));
}

}  // namespace zorva
