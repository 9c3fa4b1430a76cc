// The login check of the adobe challenge scheme, on the transport's MD5 and Base64.

#include <cstdlib>
#include <random>

#include "Internal.h"
#include "publish/base64.h"
#include "util/md5.h"

namespace zorva::testserver::auth {

// Copies the heap string from the C base64 routine into a std::string and then frees it with free;
// a null result from the routine becomes an empty string.
std::string base64Of(const uint8_t* bytes, size_t length)
{
    char* text = base64(bytes, static_cast<uint32_t>(length), nullptr);
    if (text == nullptr) {
        return {};
    }
    std::string result(text);
    std::free(text);
    return result;
}

std::string md5Base64(std::string_view text)
{
    md5_state_t state;
    uint8_t digest[16];
    md5_init(&state);
    // One append covers the whole text, so the result is the MD5 of exactly these bytes with
    // nothing added.
    md5_append(&state, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    md5_finish(&state, digest);
    return base64Of(digest, sizeof digest);
}

std::string expectedResponse(std::string_view user, std::string_view password, std::string_view salt,
                             std::string_view challenge, std::string_view clientChallenge)
{
    std::string first;
    // The order is user, then salt, then password; a different order gives a different hash. The
    // inner step hashes the Base64 text of the first digest, not its raw 16 bytes.
    first.append(user).append(salt).append(password);
    std::string second = md5Base64(first);
    second.append(challenge).append(clientChallenge);
    return md5Base64(second);
}

bool equalConstantTime(std::string_view a, std::string_view b)
{
    // A length difference is recorded here, but the loop still runs over the shorter length. The
    // time taken therefore depends only on that length, not on where the bytes first differ. For
    // "abc" against "abd", diff becomes 'c' ^ 'd' = 7, so the result is false.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        diff |= static_cast<unsigned>(static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
    }
    return diff == 0;
}

std::string randomToken(size_t count)
{
    std::random_device device;  // getrandom() on Linux
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) {
        // Each device() result is cut to its low 8 bits, so every call makes one byte.
        b = static_cast<uint8_t>(device());
    }
    return base64Of(bytes.data(), bytes.size());
}

// "live?authmod=adobe&user=u" gives ("authmod","adobe") then ("user","u"). Nothing is
// percent-decoded. A pair without '=' gets an empty value, and "a&&b" yields an empty pair between
// a and b. A trailing '&' ends the loop because rest becomes empty.
std::vector<QueryPair> parseQuery(std::string_view app)
{
    std::vector<QueryPair> pairs;
    const size_t q = app.find('?');
    if (q == std::string_view::npos) {
        return pairs;
    }
    std::string_view rest = app.substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            pairs.push_back({std::string(pair), {}});
        } else {
            pairs.push_back({std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1))});
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return pairs;
}

// If a key appears twice, the first pair wins. The pointer points into `pairs` and is valid only
// while that vector lives unchanged.
const std::string* findQueryValue(const std::vector<QueryPair>& pairs, std::string_view key)
{
    for (const auto& pair : pairs) {
        if (pair.key == key) {
            return &pair.value;
        }
    }
    return nullptr;
}

}  // namespace zorva::testserver::auth
