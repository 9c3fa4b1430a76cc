#include "client/ZORVClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <zorv/push_publish_media.h>
#include <zorv/push_publish_receive.h>
#include <zorv/url_utils.h>

#include "client/Reachability.h"
#include "client/ZORVSocket_TCP.h"
#include "foundation/ZORVDataConversion.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVVersionInfo.h"

namespace zorva {

ZORVClientDataEventDelegate::~ZORVClientDataEventDelegate() = default;
ZORVClientPlaybackDelegate::~ZORVClientPlaybackDelegate() = default;

namespace {

constexpr int32_t kVideoCodecH264 = 7;
constexpr int32_t kAudioCodecAAC = 10;
constexpr uint32_t kAACObjectTypeLC = 2;

// Besides the URI unreserved characters, '/' and '?' pass unencoded, so "a/b?c" is sent as is
// while "a b&c" becomes "a%20b%26c".
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == '?';
}

// Formats with six fixed decimals: 2.5 gives "2.500000". 400 characters hold the widest double,
// about 309 digits before the point, and a conversion error falls back to zero.
std::string formatFixed6(double value) {
  char text[400];
  auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "0.000000";
  return std::string(text, r.ptr);
}

// The text a value is sent (and logged) as; nothing for entries left out.
std::optional<std::string> valueText(const ZORVDataItem& item) {
  switch (item.type()) {
    case ZORVDataTypeString:
      return item.stringValue();
    case ZORVDataTypeBoolean:
      // Booleans go as "1" and "0".
      return std::string(item.boolValue() ? "1" : "0");
    case ZORVDataTypeDate: {
      auto date = item.dateValue();
      if (!date) return std::nullopt;
      // Whole milliseconds since 1970, truncated toward zero: 1.5 s after the epoch gives "1500".
      double ms = std::trunc(detail::secondsSince1970(*date) * 1000.0);
      // A long long holds up to about 9.22e18, so anything beyond 9e18 ms, and NaN or infinity, is
      // left out instead of cast.
      if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) return std::nullopt;
      return std::to_string(static_cast<long long>(ms));
    }
    case ZORVDataTypeInteger:
      return std::to_string(item.integerValue());
    case ZORVDataTypeFloat:
      return formatFixed6(static_cast<double>(item.floatValue()));
    case ZORVDataTypeDouble:
      return formatFixed6(item.doubleValue());
    default:
      return std::nullopt;
  }
}

// Connection parameters and login data can carry secrets: logs show the keys of
// a query and hide its values.
std::string redactQuery(std::string_view query) {
  std::string out;
  size_t pos = 0;
  // An empty query runs once and appends nothing. Each pair keeps its key and '=', and only a
  // non-empty value becomes ***: "user=bob&flag&x=" gives "user=***&flag&x=".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.append(pair);
    } else {
      out.append(pair.substr(0, eq + 1));
      if (eq + 1 < pair.size()) out.append("***");
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

// A URL as logs show it: a password in its user part and the values of its query
// hidden.
std::string redactURL(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  // The last '@' before the end of the authority is taken, so a password containing '@' is hidden
  // whole, and an '@' in the path or query is not mistaken for one.
  const size_t at = url.substr(0, hostEnd).rfind('@');
  if (at != std::string_view::npos && at >= hostStart) {
    const size_t colon = url.substr(0, at).find(':', hostStart);
    if (colon != std::string_view::npos) {
      out.append(url.substr(0, colon + 1)).append("***");
      url.remove_prefix(at);
    }
  }
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out.append(url);
  // Everything after the first '?' goes through redactQuery; a URL with neither a password nor a
  // query comes back unchanged.
  return out.append(url.substr(0, q + 1)) + redactQuery(url.substr(q + 1));
}

// Whether a host taken from a server's redirect URL can be connected to: the URL
// has a scheme, and the host is not empty and holds nothing that a URL reader
// refuses in a host (blanks, control characters, quotes, angle brackets, a
// backslash). The transport's split copies any text; the client connects to it.
bool usableRedirectHost(std::string_view url, std::string_view host) {
  if (url.starts_with("://") || host.empty()) return false;
  for (char c : host) {
    // Every byte at or below 0x20 is refused, which covers space, tab, line breaks and the other
    // control bytes.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

// Only a bare address such as "::1" matches; a bracketed "[::1]" does not and goes into the URL as
// given.
bool isIPv6Literal(const std::string& host) {
  struct in6_addr a;
  return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Whether a length-prefixed access unit holds an IDR slice: that makes it a key
// frame, whatever comes first (encoders put a delimiter, an SEI or the parameter
// sets before the slices). The walk stops at a unit that runs past the end.
bool containsIDRSlice(const uint8_t* data, uint32_t length) {
  constexpr uint8_t kNALTypeIDR = 5;
  uint64_t offset = 0;
  // The test keeps the 4-byte length and the following header byte inside the buffer, and the
  // 64-bit offset cannot wrap when a length field is near 2^32. Example: 00 00 00 02 09 F0 00 00
  // 00 05 65 ... skips the 2-byte unit of type 9 to offset 6 and finds header 0x65, type 5.
  while (offset + 4 < length) {
    const uint64_t unitLength = (uint64_t{data[offset]} << 24) | (uint64_t{data[offset + 1]} << 16) |
                                (uint64_t{data[offset + 2]} << 8) | uint64_t{data[offset + 3]};
    // A zero-length unit has no header of its own, so its next byte is not read as one and the
    // walk moves on by 4 bytes.
    if (unitLength > 0 && (data[offset + 4] & 0x1F) == kNALTypeIDR) return true;
    offset += 4 + unitLength;
  }
  return false;
}

// A text the session keeps (a redirect address, a login value), whole: a copy
// cut to a fixed buffer could name another host or carry another key.
std::string sessionText(uint32_t (*get)(const PushPublishSessionZORV*, char*, uint32_t),
                        const PushPublishSessionZORV* session) {
  // The first call, with no buffer, asks for the length; 0 and UINT32_MAX both give an empty text.
  // The second call gets one extra byte for the terminating NUL, which resize then drops.
  const uint32_t length = get(session, nullptr, 0);
  if (length == 0 || length == UINT32_MAX) return {};
  std::string text(length + 1, '\0');
  get(session, text.data(), length + 1);
  text.resize(length);
  return text;
}

}  // namespace

// Encoding goes byte by byte, so each byte of a UTF-8 character becomes its own escape: "é" (C3
// A9) gives "%C3%A9".
std::string stringByAddingPercentEncodingQueryParams(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

class ZORVClient::PumpScope {
 public:
  // self_ keeps the client alive and sock_ the socket, even if a callback inside drops the
  // client's last owner or closes the connection; self_ stays null for a client not owned by a
  // shared_ptr. While pumpDepth_ is above zero, retireSocket and retireSession park objects
  // instead of freeing them.
  explicit PumpScope(ZORVClient& client) ZORVA_REQUIRES(client.serialUse_)
      : client_(client), self_(client.weak_from_this().lock()), sock_(client.currentSocket()) {
    ++client_.pumpDepth_;
  }
  // Ends in the entry point that made it, which holds the checker still.
  ~PumpScope() ZORVA_NO_THREAD_SAFETY_ANALYSIS {
    // Only the outermost scope frees the parked objects; a nested pump, such as a send made from a
    // callback, leaves them for it.
    if (--client_.pumpDepth_ == 0) client_.releaseRetired();
  }
  PumpScope(const PumpScope&) = delete;
  PumpScope& operator=(const PumpScope&) = delete;

  const std::shared_ptr<ZORVSocket>& socket() const { return sock_; }

 private:
  ZORVClient& client_;
  std::shared_ptr<ZORVClient> self_;
  std::shared_ptr<ZORVSocket> sock_;
};

ZORVClient::ZORVClient() = default;

ZORVClient::~ZORVClient() {
  ZORVA_SERIAL_USE(serialUse_);
  // closeConnection without its pause: nothing is left to settle.
  serverFunctionCallbacks_.clear();
  // Depth is forced to zero so the socket and session are freed directly, and releaseRetired then
  // frees whatever an earlier pump parked.
  pumpDepth_ = 0;
  releaseConnection();
  releaseRetired();
}

void ZORVClient::releaseConnection() {
  retireSocket();
  retireSession();
}

// The shared pointer is copied under interruptMutex_, which lets interrupt() on another thread
// reach the socket while the owner's queue replaces it.
std::shared_ptr<ZORVSocket> ZORVClient::currentSocket() const {
  platform::MutexLock guard(interruptMutex_);
  return sock_;
}

void ZORVClient::retireSocket() {
  const std::shared_ptr<ZORVSocket> socket = currentSocket();
  if (!socket) return;
  // Only the first reason is kept; connectTo clears it for each new attempt.
  if (failureReason_.empty()) failureReason_ = socket->failureReason();
  socket->close();
  // Inside a pump the closed socket is parked, so a read or write still under way never sees it
  // destroyed.
  if (pumpDepth_ > 0) retiredSockets_.push_back(socket);
  // The pointer is cleared last and under the lock, so interrupt() meets either the closed socket
  // or none.
  platform::MutexLock guard(interruptMutex_);
  sock_.reset();
}

void ZORVClient::retireSession() {
  // The message in progress belongs to the session, so it is forgotten before the session can go.
  pushPublishMessagePtr_ = nullptr;
  if (!session_) return;
  if (pumpDepth_ > 0) {
    retiredSessions_.push_back(std::move(session_));
  } else {
    session_.reset();
  }
}

void ZORVClient::releaseRetired() {
  std::vector<PushPublishSessionPtr> sessions;
  // Swapping into a local vector first means retiredSessions_ is already empty while the sessions
  // are destroyed.
  sessions.swap(retiredSessions_);
  sessions.clear();
  retiredSockets_.clear();
}

// --- connection --------------------------------------------------------------

ZORVClientResultCode ZORVClient::connectTo(const std::string& host, int port, const std::string& application,
                                           const std::string& stream, const ZORVDataMap* connectionParameters) {
  ZORVA_SERIAL_USE(serialUse_);
  retireSocket();  // connected before without closeConnection: that socket ends here
  // retireSocket above may have stored the old socket's reason; clearing it lets the new attempt
  // start without one.
  failureReason_.clear();
  host_ = host;
  port_ = port;
  applicationName_ = application;
  streamName_ = stream;
  totalByteLength_ = 0;
  previousFrameTimecode_ = 0;

  // Diagnostics only: none of this changes what follows.
  bool canConnect = Reachability::canConnectToHost(host);
  bool onWAN = Reachability::onWAN();
  bool onWifi = Reachability::onWIFI();
  std::string ssid = Reachability::ssid();
  std::string ip = Reachability::getIpAddress();
  bool onInternet = Reachability::onInternet();
  ZORV_LOG_VERBOSE("Reachability canConnect:%s onWAN:%s onWifi:%s ssid : %s : %s onInternet:%s ",
                   canConnect ? "YES" : "NO", onWAN ? "YES" : "NO", onWifi ? "YES" : "NO", ssid.c_str(), ip.c_str(),
                   onInternet ? "YES" : "NO");
  std::weak_ptr<ZORVClient> weakSelf = weak_from_this();
  // The block holds only a weak pointer and only logs, so the monitor in reach_ never keeps the
  // client alive or changes the connection.
  reach_ = Reachability::watch(host, [weakSelf](uint32_t flags) {
    if (weakSelf.expired()) {
      ZORV_LOG_VERBOSE("weak self is nil");
      return;
    }
    ZORV_LOG_VERBOSE("Reachability callback %s", Reachability::describeFlags(flags).c_str());
  });
  if (!reach_) ZORV_LOG_VERBOSE("Reachability watch failed, can '%s' be reached", host.c_str());
  if (!canConnect) ZORV_LOG_VERBOSE("Reachability canConnect = NO");

  ZORV_LOG_VERBOSE("using ZORV protocol");
  // The socket reaches the client through weakSelf, so a client not owned by a shared_ptr gets no
  // socket; this is reported as a resolve failure.
  if (weakSelf.expired()) {
    ZORV_LOG_ERROR("ZORVClient must be owned by a std::shared_ptr to connect");
    return ZORVClientResultCodeHostNotResolved;
  }
  auto socket = std::make_shared<ZORVSocket_TCP>(weakSelf);
  {
    platform::MutexLock guard(interruptMutex_);
    // The socket is published under the lock before interrupted_ is checked. An interrupt()
    // arriving earlier is seen by the check, and one arriving later reaches the socket through
    // currentSocket(), so none is lost.
    sock_ = socket;
  }
  if (interrupted_.load()) {
    ZORV_LOG_VERBOSE("interrupted, not connecting");
    return ZORVClientResultCodeConnectFailed;
  }

  // An IPv6 literal goes into the URL in brackets.
  std::string urlHostText = isIPv6Literal(host) ? "[" + host + "]" : host;
  connectionURL_ = "zorv://" + urlHostText + "/" + application + "/" + buildQueryString(connectionParameters);
  ZORV_LOG_VERBOSE("url:%s", redactURL(connectionURL_).c_str());

  // The scope keeps client and socket alive through connect and parks anything closed in the
  // meantime.
  PumpScope scope(*this);
  if (interrupted_.load()) socket->interrupt();
  const ZORVClientResultCode result = socket->connect(host, static_cast<uint32_t>(port));
  // A connect cut short by interrupt() reports ConnectFailed, whatever the socket returned.
  if (interrupted_.load()) return ZORVClientResultCodeConnectFailed;
  return result;
}

std::string ZORVClient::failureReason() const {
  ZORVA_SERIAL_USE(serialUse_);
  // An interrupt outranks every other reason, then comes the recorded reason, then the live
  // socket's own.
  if (interrupted_.load()) return "stopped";
  if (!failureReason_.empty()) return failureReason_;
  const std::shared_ptr<ZORVSocket> socket = currentSocket();
  return socket ? socket->failureReason() : std::string();
}

void ZORVClient::interrupt() {
  // Marks no serial use, so it can be called from another thread. The flag is set before the
  // socket is fetched, the mirror of the order connectTo uses.
  interrupted_.store(true);
  if (const std::shared_ptr<ZORVSocket> socket = currentSocket()) socket->interrupt();
}

std::string ZORVClient::buildQueryString(const ZORVDataMap* parameters) {
  // A null or empty map gives "" with no '?'.
  if (parameters == nullptr || parameters->data().empty()) return "";
  std::string query = "?";
  bool first = true;
  for (const auto& [key, item] : parameters->data()) {
    // Entries with no item or no text (Null, Map, List, or a Date that cannot be sent) are skipped
    // without leaving a stray '&'. Keys go in as they are and only values are encoded; when every
    // entry is skipped the result is "?" alone.
    if (!item) continue;
    std::optional<std::string> text = valueText(*item);
    if (!text) continue;
    if (!first) query += "&";
    first = false;
    query += key;
    query += "=";
    query += stringByAddingPercentEncodingQueryParams(*text);
  }
  return query;
}

ZORVClientResultCode ZORVClient::prepareSession(int direction) {
  ZORVA_SERIAL_USE(serialUse_);
  // Direction 1 adds the "Playback " prefix; the version parts are joined as
  // major.minor.revision:build, for example 1.2.3:45.
  std::string version =
      std::string(direction == 1 ? "Playback " : "") + "Zorva Castrel SDK/" +
      std::to_string(ZORVVersionInfo::majorVersion()) + "." + std::to_string(ZORVVersionInfo::minorVersion()) + "." +
      std::to_string(ZORVVersionInfo::revision()) + ":" + std::to_string(ZORVVersionInfo::buildNumber());
  ZORV_LOG_VERBOSE("FlashVersion : '%s'", version.c_str());

  onMetaData_.reset();
  // Callbacks pending on the old session are dropped uncalled along with it.
  serverFunctionCallbacks_ = {};

  retireSession();  // prepared twice: the old one ends
  session_.reset(pushPublishSessionZORVNew());
  PushPublishSessionZORV* session = session_.get();
  if (session == nullptr) {
    ZORV_LOG_VERBOSE("pushPublishSessionZORVNew returned nil, should this ever happen?");
    return ZORVClientResultCodeNoSession;
  }

  pushPublishSessionZORVSetDirection(session, static_cast<uint32_t>(direction));
  pushPublishSessionZORVSetConnectionFlashVersion(session, version.c_str());
  // A URL the session refuses ends preparation before credentials or stream are set.
  if (pushPublishSessionZORVSetConnectionURL(session, connectionURL_.c_str()) != 0) {
    ZORV_LOG_ERROR("pushPublishSessionZORVSetConnectionURL refused url:%s", redactURL(connectionURL_).c_str());
    return ZORVClientResultCodeNoSession;
  }
  ZORV_LOG_VERBOSE("url prefix:%s domain:%s port:%d query:%s name:%s",
                   orEmpty(pushPublishSessionZORVGetConnectionTcURLPrefix(session)),
                   orEmpty(pushPublishSessionZORVGetConnectionDomain(session)),
                   static_cast<int>(pushPublishSessionZORVGetConnectionPort(session)),
                   redactQuery(orEmpty(pushPublishSessionZORVGetConnectionQueryStr(session))).c_str(),
                   orEmpty(pushPublishSessionZORVGetDstApplicationName(session)));

  if (!user_.empty()) pushPublishSessionZORVSetAuthUserName(session, user_.c_str());
  if (!pass_.empty()) pushPublishSessionZORVSetAuthPassword(session, pass_.c_str());
  // The challenge data serves one connection only.
  if (!authSalt_.empty()) {
    // sessionUpdate stores these on NEEDAUTH and returns Reconnect, so they reach the next
    // prepareSession once; clearing them means any later connection starts without them.
    pushPublishSessionZORVSetAuthSalt(session, authSalt_.c_str());
    authSalt_.clear();
  }
  if (!authChallenge_.empty()) {
    pushPublishSessionZORVSetAuthChallenge(session, authChallenge_.c_str());
    authChallenge_.clear();
  }
  if (!authOpaque_.empty()) {
    pushPublishSessionZORVSetAuthOpaque(session, authOpaque_.c_str());
    authOpaque_.clear();
  }

  ZORV_LOG_VERBOSE("pushPublishSessionZORVAddStream id:%d '%s'", static_cast<int>(streamIndex_), streamName_.c_str());
  uint32_t index = pushPublishSessionZORVAddStream(session);
  // Checked for PUSH_PUBLISH_NO_STREAM before streamIndex_ is overwritten, so a failure leaves the
  // previous index in place.
  if (index == PUSH_PUBLISH_NO_STREAM) {
    ZORV_LOG_VERBOSE("pushPublishSessionZORVAddStream failed err:%d", static_cast<int>(index));
    return ZORVClientResultCodeNoSession;
  }
  streamIndex_ = index;
  // A stream that cannot take its name ends preparation with NoSession.
  if (pushPublishSessionZORVStreamSetStreamName(session, streamIndex_, streamName_.c_str()) != 0) {
    ZORV_LOG_ERROR("pushPublishSessionZORVStreamSetStreamName failed: no memory for the stream name");
    return ZORVClientResultCodeNoSession;
  }
  return ZORVClientResultCodeSuccess;
}

void ZORVClient::preparePublish() {
  ZORVA_SERIAL_USE(serialUse_);
  // A failed prepare sets the session error, which the next sessionUpdate() reports.
  (void)pushPublishSessionZORVPrepare(session_.get());
}

ZORVClientPublishState ZORVClient::publishState() const {
  ZORVA_SERIAL_USE(serialUse_);
  // Maps the stream state one to one; an unknown value is logged and read as Undefined.
  uint32_t state = pushPublishSessionZORVStreamGetState(session_.get(), streamIndex_);
  switch (state) {
    case STREAMSTATE_UNDEFINED:
      return ZORVClientPublishStateUndefined;
    case STREAMSTATE_START:
      return ZORVClientPublishStateStart;
    case STREAMSTATE_PUBLISH:
      return ZORVClientPublishStatePublish;
    case STREAMSTATE_UNPUBLISH:
      return ZORVClientPublishStateUnpublish;
    case STREAMSTATE_PLAY:
      return ZORVClientPublishStatePlay;
    case STREAMSTATE_PLAYSTOP:
      return ZORVClientPublishStatePlayStopped;
    case STREAMSTATE_PLAYFAILED:
      return ZORVClientPublishStatePlayFailed;
    default:
      ZORV_LOG_VERBOSE("UNKNOWN:%d", static_cast<int>(state));
      return ZORVClientPublishStateUndefined;
  }
}

// --- stream parameters ---------------------------------------------------------

void ZORVClient::prepareVideo(uint32_t width, uint32_t height, double frameRate, float bitRate) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  ZORV_LOG_VERBOSE("w:%d h:%d %.02ffps %.01fbps", static_cast<int>(width), static_cast<int>(height), frameRate,
                   static_cast<double>(bitRate));
  ZORV_LOG_VERBOSE("codec id:%d", kVideoCodecH264);
  pushPublishSessionZORVStreamSetVideoCodecId(session, streamIndex_, kVideoCodecH264);
  // A zero width or height means this call sets no frame or display size; when both are given, the
  // display size equals the frame size.
  if (width != 0 && height != 0) {
    ZORV_LOG_VERBOSE("frame w:%d h:%d", static_cast<int>(width), static_cast<int>(height));
    pushPublishSessionZORVStreamSetVideoFrameSize(session, streamIndex_, width, height);
    pushPublishSessionZORVStreamSetVideoDisplaySize(session, streamIndex_, width, height);
  }
  if (frameRate > 0) {
    // The clamp serves only the int cast in the log line; the session gets the unclamped double.
    ZORV_LOG_VERBOSE("frame rate:%d", static_cast<int>(std::min(frameRate, 2147483647.0)));
    pushPublishSessionZORVStreamSetVideoFrameRate(session, streamIndex_, frameRate);
  }
  if (bitRate > 0) {
    // The bit rate is truncated and capped to the uint32_t range: 1500.5 gives 1500, and 5e9 gives
    // 4294967295.
    double whole = std::min(std::trunc(static_cast<double>(bitRate)), 4294967295.0);
    auto rate = static_cast<uint32_t>(whole);
    ZORV_LOG_VERBOSE("data rate:%d", static_cast<int>(rate));
    pushPublishSessionZORVStreamSetVideoDataRate(session, streamIndex_, rate);
  }
}

void ZORVClient::prepareNALSPS(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  // The || stops at the first failure, so PPS is not set when SPS fails. Either failure gives the
  // same log line, and nothing is returned to the caller.
  if (pushPublishSessionZORVStreamSetVideoNALSPS(session, streamIndex_, sps.data(),
                                                 static_cast<uint32_t>(sps.size())) != 0 ||
      pushPublishSessionZORVStreamSetVideoNALPPS(session, streamIndex_, pps.data(),
                                                 static_cast<uint32_t>(pps.size())) != 0) {
    ZORV_LOG_ERROR("prepareNALSPS failed: no memory for the parameter sets");
  }
}

void ZORVClient::prepareAudio(uint32_t sampleRate, uint32_t bitrate, uint32_t channels) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  ZORV_LOG_VERBOSE("ch:%d r:%d %dbps", static_cast<int>(channels), static_cast<int>(sampleRate),
                   static_cast<int>(bitrate));
  ZORV_LOG_VERBOSE("CODEC_AUDIO_AAC:%d", kAudioCodecAAC);
  ZORV_LOG_VERBOSE("AUDIO_AAC_OBJECTTYPE_AAC_LC:%d (codec=mp4a.40.2)", static_cast<int>(kAACObjectTypeLC));
  ZORV_LOG_VERBOSE("channels:%d", static_cast<int>(channels));
  ZORV_LOG_VERBOSE("sample rate:%d", static_cast<int>(sampleRate));
  ZORV_LOG_VERBOSE("data rate:%d", static_cast<int>(bitrate));
  // Codec and object type are fixed to AAC LC; only channels, sample rate and data rate come from
  // the caller.
  pushPublishSessionZORVStreamSetAudioCodecId(session, streamIndex_, kAudioCodecAAC);
  pushPublishSessionZORVStreamSetAudioAACObjectType(session, streamIndex_, kAACObjectTypeLC);
  pushPublishSessionZORVStreamSetAudioChannels(session, streamIndex_, channels);
  pushPublishSessionZORVStreamSetAudioSampleRate(session, streamIndex_, sampleRate);
  pushPublishSessionZORVStreamSetAudioDataRate(session, streamIndex_, bitrate);
}

// --- sends ---------------------------------------------------------------------

ZORVClientResultCode ZORVClient::exchange(const struct timeval* timeout) {
  // exchange marks no serial use of its own because the send methods that call it already have.
  // The scope holds the socket through the write, so a close inside it cannot free the socket
  // mid-write.
  PumpScope scope(*this);
  if (!scope.socket()) {
    ZORV_LOG_VERBOSE("no socket");
    return ZORVClientResultCodeWriteFailed;
  }
  return scope.socket()->writeNalOrAAC(timeout);
}

ZORVClientResultCode ZORVClient::sendAACWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                     uint32_t frameDataLength, const struct timeval* timeout) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  if (session == nullptr || frameData == nullptr) {
    ZORV_LOG_VERBOSE("no session or no frame");
    return ZORVClientResultCodeWriteFailed;
  }
  // The frame is queued in the session first; nothing goes out until exchange pumps it.
  uint32_t r = pushPublishSessionZORVStreamAddAudioFrame(session, streamIndex_, timecode, frameData, frameDataLength);
  if (r != 0) {
    ZORV_LOG_ERROR("pushPublishSessionZORVStreamAddAudioFrame failed r:%u", r);
    return ZORVClientResultCodeWriteFailed;
  }
  return exchange(timeout);
}

ZORVClientResultCode ZORVClient::sendNalWithTimecode(uint64_t timecode, const uint8_t* frameData,
                                                     uint32_t frameDataLength, const struct timeval* timeout) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  // A 4-byte length and the first NAL header at least.
  if (session == nullptr || frameData == nullptr || frameDataLength < 5) {
    ZORV_LOG_VERBOSE("no session or frame shorter than 5 bytes (%u)", frameDataLength);
    return ZORVClientResultCodeWriteFailed;
  }
  // Anything without an IDR slice is sent as an inter frame, including data whose unit lengths run
  // past the end.
  const uint32_t frameType =
      containsIDRSlice(frameData, frameDataLength) ? PUSH_PUBLISH_FRAME_TYPE_KEY : PUSH_PUBLISH_FRAME_TYPE_INTER;
  uint32_t r = pushPublishSessionZORVStreamAddVideoFrame(session, streamIndex_, timecode, timecode, frameType,
                                                         frameData, frameDataLength);
  if (r != 0) {
    ZORV_LOG_ERROR("pushPublishSessionZORVStreamAddVideoFrame failed r:%u", r);
    return ZORVClientResultCodeWriteFailed;
  }
  return exchange(timeout);
}

ZORVClientResultCode ZORVClient::callServerModuleNamed(const std::string& name, uint64_t /*timecode*/,
                                                       AMFDataObjPtr dataObj, const struct timeval* timeout,
                                                       ZORVClientResultBlock callback) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  if (session == nullptr) {
    // With no session the arguments are freed here and the callback hears of an error at once.
    dataObj.reset();
    ZORV_LOG_VERBOSE("no session for %s", name.c_str());
    if (callback) callback(nullptr, true);
    return ZORVClientResultCodeWriteFailed;
  }
  // The id read before sending is the key under which the callback is stored.
  uint32_t functionId = pushPublishSessionZORVGetNextFunctionId(session);
  // The session takes the arguments over, also when it refuses the call.
  AMFDataObj* arguments = dataObj.release();
  uint32_t r =
      pushPublishMessageSendModuleFunctionCall(session, name.c_str(), arguments != nullptr ? &arguments->head : nullptr,
                                               &ZORVClient::handlePublishDataEventCallback, this);
  if (r != 0) {
    // A reserved name ("connect", "createStream", "publish", "play") or no memory.
    ZORV_LOG_ERROR("server call %s refused", name.c_str());
    if (callback) callback(nullptr, true);
    return ZORVClientResultCodeWriteFailed;
  }
  // The callback is stored only after the session accepted the call, so a refused call never
  // leaves one waiting.
  serverFunctionCallbacks_.push_back(RemoteServerFunctionCallback{functionId, std::move(callback)});
  return exchange(timeout);
}

std::optional<ZORVSendProgress> ZORVClient::sendProgress() {
  ZORVA_SERIAL_USE(serialUse_);
  const std::shared_ptr<ZORVSocket> socket = currentSocket();
  return socket ? socket->sendProgress() : std::nullopt;
}

ZORVClientResultCode ZORVClient::sendPingRequest(ZORVClientResultBlock callback, const struct timeval* timeout) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  if (session == nullptr) {
    ZORV_LOG_VERBOSE("no session");
    return ZORVClientResultCodeWriteFailed;
  }
  // The ping's id keys its callback like a function call's; 0 means no ping was sent, and then the
  // callback is not stored.
  uint32_t pingId = pushPublishMessageSendPing(session, &ZORVClient::handlePublishDataEventCallback, this);
  if (pingId == 0) {
    ZORV_LOG_ERROR("pushPublishMessageSendPing failed");
    return ZORVClientResultCodeWriteFailed;
  }
  serverFunctionCallbacks_.push_back(RemoteServerFunctionCallback{pingId, std::move(callback)});
  return exchange(timeout);
}

ZORVClientResultCode ZORVClient::sendStreamEventData(AMFDataList* list, uint64_t timecode,
                                                     const struct timeval* timeout) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  if (session == nullptr || list == nullptr) {
    ZORV_LOG_VERBOSE("no session or no list");
    return ZORVClientResultCodeWriteFailed;
  }
  uint32_t r = pushPublishMessageSendStreamDataEvent(session, streamIndex_, timecode, list);
  if (r != 0) {
    ZORV_LOG_ERROR("pushPublishMessageSendStreamDataEvent failed r:%u", r);
    return ZORVClientResultCodeWriteFailed;
  }
  return exchange(timeout);
}

// --- waits -----------------------------------------------------------------------

ZORVClientResultCode ZORVClient::waitForEventWithTimeout(uint32_t timeoutMs) {
  ZORVA_SERIAL_USE(serialUse_);
  PumpScope scope(*this);
  // An interrupt ends every wait at once with ReceiveFailed, before the socket is touched.
  if (interrupted_.load()) return ZORVClientResultCodeReceiveFailed;
  if (!scope.socket()) {
    ZORV_LOG_VERBOSE("no socket");
    return ZORVClientResultCodeReceiveFailed;
  }
  return scope.socket()->waitForProcessedEventWithTimeout(timeoutMs);
}

ZORVClientResultCode ZORVClient::readWithTimeout(uint32_t timeoutMs) {
  ZORVA_SERIAL_USE(serialUse_);
  PumpScope scope(*this);
  if (interrupted_.load()) return ZORVClientResultCodeReceiveFailed;
  if (!scope.socket()) {
    ZORV_LOG_VERBOSE("no socket");
    return ZORVClientResultCodeReceiveFailed;
  }
  return scope.socket()->readAndProcessEventsWithTimeout(timeoutMs);
}

void ZORVClient::registerPublishDataEventCallback(const std::string& name) {
  ZORVA_SERIAL_USE(serialUse_);
  ZORV_LOG_VERBOSE("event:%s", name.c_str());
  if (!session_) return;
  // Names registered here come back as data events with function id 0 and go to the data-event
  // delegate.
  if (pushPublishSessionAddFunctionCallback(session_.get(), name.c_str(), &ZORVClient::handlePublishDataEventCallback,
                                            this) != 0) {
    ZORV_LOG_ERROR("registerPublishDataEventCallback failed: no memory for event:%s", name.c_str());
  }
}

void ZORVClient::closeConnection() {
  ZORVA_SERIAL_USE(serialUse_);
  // Pending blocks are released uncalled.
  std::vector<RemoteServerFunctionCallback> dropped;
  // Swapping first means serverFunctionCallbacks_ is already empty while the blocks are destroyed.
  dropped.swap(serverFunctionCallbacks_);
  dropped.clear();

  retireSocket();
  // The 0.1 s pause holds up the owner's queue on every close (a connect and
  // disconnect cycle costs about 0.2 s). Nothing in this process depends on it:
  // the client has no thread of its own, its owner makes every call from one
  // queue, a call under way keeps what it uses as retired, and the socket is
  // closed (its FIN sent) before the pause. It stays because a server may need
  // it: an owner that connects again at once (a redirect, a broadcast started
  // right after one ended) gives the server that long to see the old connection
  // end and let go of the stream name before the same name is published again.
  ZORV_LOG_VERBOSE("sleep +");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ZORV_LOG_VERBOSE("sleep -");
  releaseConnection();  // the session: nothing is sent on closing
  // Playback format descriptions go with the connection, so the next connection starts without
  // them.
  videoPlaybackFormatDesc_.reset();
  audioPlaybackFormatDesc_.reset();
}

void ZORVClient::logZORVDataMap(const ZORVDataMap* map) {
  if (map == nullptr || map->data().empty()) {
    ZORV_LOG_VERBOSE("map is nil or empty");
    return;
  }
  for (const auto& [key, item] : map->data()) {
    if (!item) continue;
    // Values appear as valueText renders them: a Date that cannot be sent prints as empty, and
    // Null, Map and List print their type only.
    std::string text = valueText(*item).value_or("");
    switch (item->type()) {
      case ZORVDataTypeString:
        ZORV_LOG_VERBOSE("String %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeBoolean:
        ZORV_LOG_VERBOSE("Boolean %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeDate:
        ZORV_LOG_VERBOSE("Date %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeInteger:
        ZORV_LOG_VERBOSE("Integer %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeFloat:
        ZORV_LOG_VERBOSE("Float %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeDouble:
        ZORV_LOG_VERBOSE("Double %s=%s", key.c_str(), text.c_str());
        break;
      case ZORVDataTypeNull:
        ZORV_LOG_VERBOSE("Null");
        break;
      case ZORVDataTypeMap:
        ZORV_LOG_VERBOSE("Map");
        break;
      case ZORVDataTypeList:
        ZORV_LOG_VERBOSE("List");
        break;
    }
  }
}

uint32_t ZORVClient::handlePublishDataEventCallback(PushPublishSessionZORV* /*session*/, AMFObj* /*message*/,
                                                    AMFDataList* values, uint32_t /*streamIndex*/, uint32_t functionId,
                                                    uint8_t isError, void* ctx, uint64_t /*extra*/) {
  // ctx is the client, which registers itself with each call, ping and event name.
  auto* client = static_cast<ZORVClient*>(ctx);
  // A non-zero id marks the answer to a call or ping this client sent; zero marks a data event.
  if (functionId != 0) {
    // An answer: to the first pending block with the id.
    if (client == nullptr) return 0;
    auto& pending = client->serverFunctionCallbacks_;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [functionId](const RemoteServerFunctionCallback& e) { return e.functionId == functionId; });
    if (it == pending.end()) return 0;
    std::shared_ptr<ZORVDataMap> result;
    AMFDataObj* object = nullptr;
    // The result object is the list's fifth value, at index 4, when the list has one and it is an
    // object; otherwise the block gets a null map.
    if (amfDataListGetCount(values) >= 5 && amfDataListGetObj(values, 4, &object) == 0) {
      result = toZORVDataMap(object);
      logZORVDataMap(result.get());
    }
    // Out of the list before it runs: the block may send, call or close.
    ZORVClientResultBlock block = std::move(it->callback);
    pending.erase(it);
    // A non-zero isError is passed to the block as true.
    if (block) block(result, isError != 0);
    return 0;
  }
  // A data event: a registered name sent without a transaction number.
  const char* name = nullptr;
  // The event name is the list's first value; a list without a string there is ignored.
  if (amfDataListGetString(values, 0, &name) != 0 || name == nullptr) return 0;
  ZORV_LOG_VERBOSE("amfDataListGetString id:%d str:%s", static_cast<int>(functionId), name);
  if (client == nullptr) return 0;
  // The delegate is held weakly; with none, the event is dropped after the log line.
  if (auto delegate = client->dataEventDelegate_.lock()) {
    delegate->didReceiveDataEvent(*client, values, std::string(name));
  }
  return 0;
}

// --- the pump ----------------------------------------------------------------------

ZORVClientResultCode ZORVClient::sessionWrite() {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  std::shared_ptr<ZORVSocket> socket = currentSocket();
  // The message in progress is held in a member so retireSession can forget it along with the
  // session.
  pushPublishMessagePtr_ = pushPublishSessionZORVGetMessagesToWrite(session);
  // Each message is written and accounted for before the session is asked for the next; the first
  // failed write returns and leaves the rest queued.
  while (pushPublishMessagePtr_ != nullptr) {
    if (!socket) {
      ZORV_LOG_VERBOSE("sock writeBuffer failed");
      return ZORVClientResultCodeWriteFailed;
    }
    uint8_t* bytes = pushPublishSessionZORVGetMessagesToWritePtr(session, pushPublishMessagePtr_);
    uint32_t length = pushPublishSessionZORVGetMessagesToWriteLen(session, pushPublishMessagePtr_);
    uint32_t sent = 0;
    const ZORVClientResultCode result = socket->writeBuffer(bytes, length, &sent);
    // What went out is accounted also when the write failed part way, so a later
    // write goes on after it: no byte is lost or sent twice.
    uint32_t r = 0;
    // Example: a 1000-byte message that fails after 600 bytes records those 600, so the next write
    // starts at byte 600.
    if (sent > 0 || result == ZORVClientResultCodeSuccess) {
      r = pushPublishSessionZORVIncrementMessageBytesWritten(session, pushPublishMessagePtr_, sent);
    }
    if (result != ZORVClientResultCodeSuccess) {
      ZORV_LOG_VERBOSE("sock writeBuffer failed");
      return ZORVClientResultCodeWriteFailed;
    }
    if (r != 0) {
      ZORV_LOG_VERBOSE("pushPublishSessionZORVIncrementMessageBytesWritten failed r:%d", static_cast<int>(r));
      // NoInputBuffer tells a failed accounting apart from a failed write.
      return ZORVClientResultCodeNoInputBuffer;
    }
    pushPublishMessagePtr_ = pushPublishSessionZORVGetMessagesToWrite(session);
  }
  return ZORVClientResultCodeSuccess;
}

ZORVClientResultCode ZORVClient::sessionParseLength(uint32_t length) {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  // A message handler may close or reconnect; the scope keeps the objects alive, and the session_
  // checks below notice the change.
  PumpScope scope(*this);
  uint32_t parser = 0;
  pushPublishSessionZORVParserInit(session, &parser, length);

  for (;;) {
    PushPublishMessageHolder holder;
    // The holder is cleared before every parse, so no field carries over from the previous
    // message.
    std::memset(&holder, 0, sizeof holder);
    if (pushPublishSessionZORVParserNextMessage(session, &parser, &holder) != 0) break;
    // Compared by address: a close or a new prepareSession replaces session_ while the old session
    // is only parked, so the loop stops before using it again and returns Reconnect.
    if (session_.get() != session) {
      ZORV_LOG_VERBOSE("connection closed while a message was handled");
      return ZORVClientResultCodeReconnect;
    }

    receivedMessage(session, &holder);
    if (session_.get() != session) {
      ZORV_LOG_VERBOSE("connection closed while a message was handled");
      return ZORVClientResultCodeReconnect;
    }
  }
  pushPublishSessionZORVParserDone(session, &parser);

  // Answers queued while handling the messages go out at once.
  if (pushPublishSessionZORVGetTotalBytesPending(session) > 0) {
    const ZORVClientResultCode result = sessionWrite();
    if (result != ZORVClientResultCodeSuccess) {
      ZORV_LOG_VERBOSE("sessionWrite failed error:%d", result);
      return result;
    }
  }
  return ZORVClientResultCodeSuccess;
}

ZORVClientResultCode ZORVClient::handleRedirect() {
  const std::string url = sessionText(pushPublishSessionZORVGetRedirectURL, session_.get());
  ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_REDIRECT url:%s", redactURL(url).c_str());
  // The buffer is one byte longer than the URL, so any host split out of it fits with its NUL.
  std::vector<char> splitHost(url.size() + 1);
  uint32_t port = 0;
  uint32_t flags = 0;
  const int split = urlUtilsConnectionURLToDomainAndPort(url.c_str(), splitHost.data(),
                                                         static_cast<uint32_t>(splitHost.size()), &port, &flags);
  const std::string host(splitHost.data());
  // Refused when the split fails, the host fails usableRedirectHost or the port is 0; a host
  // holding a blank is refused even when the split succeeds, and the connection ends as Rejected.
  if (split != 0 || !usableRedirectHost(url, host) || port == 0) {
    // Reconnecting would go nowhere: the connection fails instead.
    ZORV_LOG_ERROR("redirect url has no usable host or port");
    return ZORVClientResultCodeRejected;
  }
  // Reconnect is returned with host_ and port_ already pointing at the new server.
  host_ = host;
  port_ = static_cast<int>(port);
  return ZORVClientResultCodeReconnect;
}

ZORVClientResultCode ZORVClient::sessionUpdate() {
  ZORVA_SERIAL_USE(serialUse_);
  PushPublishSessionZORV* session = session_.get();
  // An error overrides every state but one pairing: error AUTH_FAILED in state AUTHFAILED reaches
  // the switch and gives AuthFailed, while any other error gives Rejected.
  uint32_t error = pushPublishSessionZORVGetSessionError(session);
  uint32_t state = pushPublishSessionZORVGetSessionState(session);
  if (error != 0) {
    const char* description = pushPublishSessionZORVGetSessionErrorDescription(session);
    ZORV_LOG_VERBOSE("pushPublishSessionZORVGetSessionError returned error:%d: %s", static_cast<int>(error),
                     description != nullptr && *description != '\0' ? description : "Unknown");
    // The server's own words for a refusal ("live1 is already publishing."), or the
    // session's for a peer it could not follow.
    if (description != nullptr && *description != '\0') failureReason_ = description;
    // Refused credentials are reported as such, not as a connection error.
    if (!(error == SESSIONERROR_AUTH_FAILED && state == SESSIONSTATE_CONNECT_AUTH_AUTHFAILED)) {
      return ZORVClientResultCodeRejected;
    }
  } else {
    pushPublishSessionZORVClearError(session);
  }

  switch (state) {
    case SESSIONSTATE_CONNECT_SENT:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_SENT");
      break;
    case SESSIONSTATE_CONNECT_AUTH_NEEDAUTH: {
      ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_AUTH_NEEDAUTH");
      // The challenge is kept whole and Reconnect is returned, so the next prepareSession answers
      // it.
      authSalt_ = sessionText(pushPublishSessionZORVGetAuthSalt, session);
      authChallenge_ = sessionText(pushPublishSessionZORVGetAuthChallenge, session);
      authOpaque_ = sessionText(pushPublishSessionZORVGetAuthOpaque, session);
      return ZORVClientResultCodeReconnect;
    }
    case SESSIONSTATE_CONNECT_AUTH_AUTHFAILED:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_AUTH_AUTHFAILED");
      return ZORVClientResultCodeAuthFailed;
    case SESSIONSTATE_CONNECT_AUTH_AUTHREQ:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_AUTH_AUTHREQ");
      // A server asking for credentials at this stage is reported as AuthFailed too.
      return ZORVClientResultCodeAuthFailed;
    case SESSIONSTATE_CONNECT_REDIRECT:
      return handleRedirect();
    case SESSIONSTATE_CONNECT_REJECTED:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CONNECT_REJECTED");
      return ZORVClientResultCodeRejected;
    case SESSIONSTATE_PUBLISH_DENIED:
      ZORV_LOG_VERBOSE("SESSIONSTATE_PUBLISH_DENIED");
      return ZORVClientResultCodeRejected;
    case SESSIONSTATE_CONNECTED:
      // Connected, closing and closed states fall through to the stream's own state.
      break;
    case SESSIONSTATE_CLOSING:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CLOSING");
      break;
    case SESSIONSTATE_CLOSED:
      ZORV_LOG_VERBOSE("SESSIONSTATE_CLOSED");
      break;
    default:
      ZORV_LOG_VERBOSE("SESSIONSTATE:%u", state);
      break;
  }

  // The stream.
  if (session == nullptr) {
    ZORV_LOG_VERBOSE("pptr is NIL, KS_PLAYBACK_PLAYFAILED");
    // Without a session the stream state cannot be read, and this is reported as PlayFailed.
    return ZORVClientResultCodePlayFailed;
  }
  uint32_t streamState = pushPublishSessionZORVStreamGetState(session, streamIndex_);
  // Only UNPUBLISH and PLAYFAILED give errors; START, PUBLISH, PLAY, PLAYSTOP and unknown states
  // all count as success.
  switch (streamState) {
    case STREAMSTATE_START:
      ZORV_LOG_VERBOSE("STREAMSTATE_START");
      return ZORVClientResultCodeSuccess;
    case STREAMSTATE_PUBLISH:
    case STREAMSTATE_PLAY:
      return ZORVClientResultCodeSuccess;
    case STREAMSTATE_UNPUBLISH:
      ZORV_LOG_VERBOSE("STREAMSTATE_UNPUBLISH");
      return ZORVClientResultCodeUnpublished;
    case STREAMSTATE_PLAYFAILED:
      ZORV_LOG_VERBOSE("STREAMSTATE_PLAYFAILED");
      return ZORVClientResultCodePlayFailed;
    case STREAMSTATE_PLAYSTOP:
      ZORV_LOG_VERBOSE("STREAMSTATE_PLAYSTOP");
      return ZORVClientResultCodeSuccess;
    default:
      ZORV_LOG_VERBOSE("Playback stream unnkown:%d", static_cast<int>(streamState));
      return ZORVClientResultCodeSuccess;
  }
}

}  // namespace zorva
