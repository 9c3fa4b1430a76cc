// URL split of a connection address, as the client does when a server redirects.
// The first byte picks the size of the host buffer; the rest is the URL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zorv/url_utils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t hostSize = data[0] == 0 ? 1024u : data[0];
  const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at a NUL

  // The host buffer sits in a larger block so that a write past hostSize shows.
  std::vector<char> block(hostSize + 16, '\x7e');
  uint32_t port = 0xFFFFFFFFu;
  uint32_t flags = 0xFFFFFFFFu;
  const int result = urlUtilsConnectionURLToDomainAndPort(url.c_str(), block.data(), hostSize, &port, &flags);

  const size_t hostLength = strnlen(block.data(), hostSize);
  if (hostLength >= hostSize) std::abort();  // not terminated inside the buffer
  for (size_t i = hostSize; i < block.size(); ++i) {
    if (block[i] != '\x7e') std::abort();  // wrote past the buffer
  }
  if (port > 65535) std::abort();
  if (flags > 4) std::abort();
  if (result != 0 && result != -1) std::abort();
  if (result == -1 && port != 0) std::abort();
  if (result == 0 && port == 0) std::abort();
  // The host never holds the separators that end it, nor a user info; a ':' only
  // inside the brackets of an IPv6 literal.
  const std::string host(block.data(), hostLength);
  if (host.find_first_of("/?#@") != std::string::npos) std::abort();
  if (host.find(':') != std::string::npos && hostLength + 1 < hostSize &&
      url.find("[" + host + "]") == std::string::npos) {
    std::abort();
  }
  return 0;
}
