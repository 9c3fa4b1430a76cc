// What each reader of a connection URL makes of one set of URLs: the transport's
// split into host, port and scheme flags (`urlUtilsConnectionURLToDomainAndPort`),
// the session's split into scheme, domain, port, application and query
// (`pushPublishSessionZORVSetConnectionURL`), and the client's reading of a server's
// redirect (the host and port it reconnects to). All three take their parts from
// one reading in the transport; where their results differ, the rows say why.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zorv/push_publish_session.h>
#include <zorv/url_utils.h>

#include "client/ZORVClient.h"
#include "client_test_util.h"
#include "publish/session_p.h"

namespace zorva {
namespace {

using clienttest::Listener;
using Peer = ZORVClientTestPeer;

struct SplitResult {
  int result;
  std::string host;
  uint32_t port;
  uint32_t flags;
  bool operator==(const SplitResult&) const = default;
};

// The session's fields as text; "-" for a field the URL did not set.
struct SessionResult {
  int result;
  std::string scheme;
  std::string domain;
  uint32_t port;
  std::string app;
  std::string query;
  bool operator==(const SessionResult&) const = default;
};

// The client's answer to a redirect and the target it then holds; port -1 is the
// target from before (the test listener's port), host "-" the host from before.
struct RedirectResult {
  int code;
  std::string host;
  int port;
  bool operator==(const RedirectResult&) const = default;
};

void PrintTo(const SplitResult& r, std::ostream* os) {
  *os << "{" << r.result << ", \"" << r.host << "\", " << r.port << ", " << r.flags << "}";
}
void PrintTo(const SessionResult& r, std::ostream* os) {
  *os << "{" << r.result << ", \"" << r.scheme << "\", \"" << r.domain << "\", " << r.port << ", \"" << r.app
      << "\", \"" << r.query << "\"}";
}
void PrintTo(const RedirectResult& r, std::ostream* os) {
  *os << "{" << r.code << ", \"" << r.host << "\", " << r.port << "}";
}

SplitResult split(const std::string& url) {
  char host[1024];
  uint32_t port = 12345;
  uint32_t flags = 99;
  SplitResult r{};
  r.result = urlUtilsConnectionURLToDomainAndPort(url.c_str(), host, sizeof host, &port, &flags);
  r.host = host;
  r.port = port;
  r.flags = flags;
  return r;
}

std::string field(const char* text) { return text != nullptr ? text : "-"; }

SessionResult sessionSplit(const std::string& url) {
  PushPublishSessionPtr s(pushPublishSessionZORVNew());
  SessionResult r{};
  r.result = pushPublishSessionZORVSetConnectionURL(s.get(), url.c_str());
  r.scheme = field(s->tcUrlPrefix);
  r.domain = field(s->domain);
  r.port = s->port;
  r.app = field(s->dstApplicationName);
  r.query = field(s->queryStr);
  return r;
}

RedirectResult redirect(const std::string& url) {
  Listener listener;
  auto client = std::make_shared<ZORVClient>();
  RedirectResult r{-1000, "?", 0};
  if (!listener.ok() ||
      client->connectTo("127.0.0.1", listener.port(), "live", "cam", nullptr) != ZORVClientResultCodeSuccess)
    return r;
  listener.accept();
  if (client->prepareSession(0) != ZORVClientResultCodeSuccess) return r;
  PushPublishSessionZORV* session = Peer::session(*client);
  pushPublishSessionZORVSetRedirectURL(session, url.c_str());
  pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_REDIRECT);
  r.code = client->sessionUpdate();
  r.host = client->host() == "127.0.0.1" ? "-" : client->host();
  r.port = client->port() == listener.port() ? -1 : client->port();
  return r;
}

struct Row {
  std::string url;
  SplitResult split;
  SessionResult session;
  RedirectResult redirect;
};

TEST(ConnectionUrl, WhatEachReaderMakesOfAUrl) {
  // Longer than the transport's split takes (1536 characters after "://").
  const std::string longHost(1600, 'h');
  // url, {result, host, port, flags}, {result, scheme, domain, port, app, query}, {code, host, port}
  const std::vector<Row> rows = {
      // clang-format off
      {"zorv://host/app", {0, "host", 1935, 0}, {0, "zorv", "host", 1935, "app", "-"}, {800, "host", 1935}},
      {"zorv://host:1936/app", {0, "host", 1936, 0}, {0, "zorv", "host", 1936, "app", "-"}, {800, "host", 1936}},
      {"zorvs://host/app", {0, "host", 443, 1}, {0, "zorvs", "host", 443, "app", "-"}, {800, "host", 443}},
      {"rtmps://host/live/app?token=1", {0, "host", 443, 1}, {0, "rtmps", "host", 443, "live/app", "token=1"}, {800, "host", 443}},
      // The default port: any scheme ending in 's' for the host/port split, the four secure
      // schemes of the streaming protocol for the session's.
      {"udps://host/app", {0, "host", 443, 4}, {0, "udps", "host", 1935, "app", "-"}, {800, "host", 443}},
      // Without a '/' after the host part the session takes only the scheme.
      {"zorv://host", {0, "host", 1935, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1935}},
      {"zorv://host:1936", {0, "host", 1936, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1936}},
      {"zorv://host/app?", {0, "host", 1935, 0}, {0, "zorv", "host", 1935, "app", ""}, {800, "host", 1935}},
      // IPv6 literals. Mended: the splits cut "[::1]" at its first ':' (refused; the client read
      // the redirect itself and wrote the session's parts by hand), and the client took text
      // after "]" for nothing. "[]" is no host.
      {"zorv://[::1]/app", {0, "::1", 1935, 0}, {0, "zorv", "[::1]", 1935, "app", "-"}, {800, "::1", 1935}},
      {"zorv://[::1]:1936/app", {0, "::1", 1936, 0}, {0, "zorv", "[::1]", 1936, "app", "-"}, {800, "::1", 1936}},
      {"zorvs://[2001:db8::1]/live/app?x=1", {0, "2001:db8::1", 443, 1}, {0, "zorvs", "[2001:db8::1]", 443, "live/app", "x=1"}, {800, "2001:db8::1", 443}},
      {"zorv://[::1", {-1, "", 0, 0}, {0, "zorv", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://[::1]x/app", {-1, "", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://[]/app", {-1, "", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      // Unbracketed, the first ':' begins the port.
      {"zorv://::1/app", {-1, "", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      // Mended: a user info is no part of the host (the client skipped it already).
      {"zorv://user@host:1936/app", {0, "host", 1936, 0}, {0, "zorv", "host", 1936, "app", "-"}, {800, "host", 1936}},
      {"zorv://user:pw@host/app", {0, "host", 1935, 0}, {0, "zorv", "host", 1935, "app", "-"}, {800, "host", 1935}},
      // Mended: '?' and '#' end the host part as they end the client's.
      {"zorv://host?x=1", {0, "host", 1935, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1935}},
      {"zorv://host?x=/y", {0, "host", 1935, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1935}},
      {"zorv://host:1936?x=1", {0, "host", 1936, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1936}},
      {"zorv://host#frag", {0, "host", 1935, 0}, {0, "zorv", "-", 1935, "-", "-"}, {800, "host", 1935}},
      // Mended: one reading of the port, 1 to 5 digits and nothing else (the host/port split
      // read leading digits after blanks or a sign).
      {"zorv://host:80abc/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://host: 80/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://host:+80/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://host:00080/app", {0, "host", 80, 0}, {0, "zorv", "host", 80, "app", "-"}, {800, "host", 80}},
      {"zorv://host:0/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://host:65535/app", {0, "host", 65535, 0}, {0, "zorv", "host", 65535, "app", "-"}, {800, "host", 65535}},
      {"zorv://host:65536/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"zorv://host:/app", {-1, "host", 0, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      // No host: the host/port split keeps 1935 whatever the scheme.
      {"zorv:///app", {0, "", 1935, 0}, {0, "zorv", "", 1935, "app", "-"}, {220, "-", -1}},
      {"zorvs://:99/app", {0, "", 99, 1}, {0, "zorvs", "", 99, "app", "-"}, {220, "-", -1}},
      // The client reconnects only to a host of a URL with a scheme and without blanks,
      // control characters, quotes, angle brackets or backslashes.
      {"://host:99/app", {0, "host", 99, 0}, {0, "", "host", 99, "app", "-"}, {220, "-", -1}},
      {"zorv://ho st/app", {0, "ho st", 1935, 0}, {0, "zorv", "ho st", 1935, "app", "-"}, {220, "-", -1}},
      // No "://".
      {"", {0, "", 1935, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"garbage", {0, "", 1935, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      {"host:1935/app", {0, "", 1935, 0}, {1, "-", "-", 1935, "-", "-"}, {220, "-", -1}},
      // Longer than the host/port split takes; the session keeps its parts whole.
      {"zorv://" + longHost + ":1936/app", {-1, "", 0, 0}, {0, "zorv", longHost, 1936, "app", "-"}, {220, "-", -1}},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url.substr(0, 80));
    EXPECT_EQ(split(row.url), row.split);
    EXPECT_EQ(sessionSplit(row.url), row.session);
    EXPECT_EQ(redirect(row.url), row.redirect);
  }
}

}  // namespace
}  // namespace zorva
