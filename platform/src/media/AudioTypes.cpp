/*
 * Turns a 32-bit four-character code into four chars, highest byte first: 0x41424344 gives "ABCD".
 */
#include <zorva/platform/AudioTypes.h>

namespace zorva::platform {

std::string formatIDToString(uint32_t formatID) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((formatID >> (24 - 8 * i)) & 0xFF);
  return s;
}

}  // namespace zorva::platform
