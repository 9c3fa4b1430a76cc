/*
 * Turns platform status codes into readable text and wraps them as errors in the OS-status domain.
 * OSStatusToString first looks for a code in the audio converter table of four-character codes.
 * Other codes fall to NSStringFromOSStatus, which shows a code as quoted characters when all four
 * bytes are printable, and otherwise as a signed decimal. The two error builders add no
 * interpretation: the code passes through, and the description passes through when given.
 */
#include "foundation/ZORVErrorUtilities.h"

#include <cstdio>

namespace zorva {

namespace {

// Packs four characters big-endian, with the first character in the top byte. The unsigned char
// casts stop bytes above 0x7F from sign-extending. For example, "abcd" gives 0x61626364.
constexpr OSStatus fourCC(const char (&code)[5]) {
  return static_cast<OSStatus>((static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
                               static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}

struct NamedStatus {
  OSStatus status;
  const char* name;
};

// The audio converter's error codes.
constexpr NamedStatus kAudioConverterErrors[] = {
    {fourCC("!isr"), "kAudioConverterErr_InputSampleRateOutOfRange"},
    {fourCC("!osr"), "kAudioConverterErr_OutputSampleRateOutOfRange"},
    {fourCC("!pkd"), "kAudioConverterErr_RequiresPacketDescriptionsError"},
    {fourCC("!siz"), "kAudioConverterErr_BadPropertySizeError"},
    {fourCC("fmt?"), "kAudioConverterErr_FormatNotSupported"},
    {fourCC("insz"), "kAudioConverterErr_InvalidInputSize"},
    {fourCC("op??"), "kAudioConverterErr_OperationNotSupported"},
    {fourCC("otsz"), "kAudioConverterErr_InvalidOutputSize"},
    {fourCC("prop"), "kAudioConverterErr_PropertyNotSupported"},
    {fourCC("what"), "kAudioConverterErr_UnspecifiedError"},
};

}  // namespace

std::string ZORVErrorUtilities::OSStatusToString(OSStatus status) {
  // Linear scan of the table; the first match wins.
  for (const NamedStatus& named : kAudioConverterErrors) {
    if (named.status == status) return named.name;
  }
  return NSStringFromOSStatus(status);
}

std::string ZORVErrorUtilities::NSStringFromOSStatus(OSStatus status) {
  if (status == 0) return "noErr";
  // The bytes are taken from high to low, which reverses fourCC's packing.
  const uint32_t value = static_cast<uint32_t>(status);
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  bool printable = true;
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Printable means 0x20 through 0x7E, the ASCII space through the tilde.
    printable = printable && u >= 0x20 && u <= 0x7E;
  }
  if (printable) return "'" + std::string(bytes, 4) + "'";
  char text[16];
  // For example, -50 is 0xFFFFFFCE, whose bytes are not printable, so it prints as "-50".
  std::snprintf(text, sizeof text, "%d", static_cast<int>(status));
  return text;
}

Error ZORVErrorUtilities::OSStatusToNSError(OSStatus status) {
  // The status becomes the code unchanged, and no description is attached.
  return Error{ZORVOSStatusErrorDomain, status, std::nullopt};
}

Error ZORVErrorUtilities::AudioSessionErrorToNSError(const platform::AudioSessionError& error) {
  // Unlike OSStatusToNSError, this keeps the session's own description alongside its code.
  return Error{ZORVOSStatusErrorDomain, error.code, error.description};
}

}  // namespace zorva
