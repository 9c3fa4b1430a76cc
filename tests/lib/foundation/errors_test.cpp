// Errors, platform status texts, platform and version information.

#include <sys/utsname.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/ZORVErrorMaker.h"
#include "foundation/ZORVErrorUtilities.h"
#include "zorva/foundation/ZORVError.h"
#include "zorva/foundation/ZORVPlatformInfo.h"
#include "zorva/foundation/ZORVVersionInfo.h"

namespace zorva {
namespace {

// Packs four characters into an OSStatus with the first character in the top byte, so "fmt?"
// becomes 0x666D743F. Each character goes through uint8_t first, so a character above 0x7F is not
// sign-extended into the higher bytes.
constexpr OSStatus fourCC(const char (&c)[5]) {
  return static_cast<OSStatus>((uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
                               (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3])));
}

TEST(ErrorMaker, BuildsSdkErrors) {
  // errorWithCode puts the error in the SDK domain; the test expects ZORVErrorCodeInvalidPort to
  // carry the value 2.
  const Error described = ZORVErrorMaker::errorWithCode(ZORVErrorCodeInvalidPort, "bad port");
  EXPECT_EQ(described.domain, ZorvaCastrelSDKErrorDomain);
  EXPECT_EQ(described.code, 2);
  EXPECT_EQ(described.description, "bad port");
  EXPECT_TRUE(ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(described));

  // Without a description argument, or with nullopt, the description stays an empty optional
  // rather than becoming an empty string.
  EXPECT_EQ(ZORVErrorMaker::errorWithCode(7).description, std::nullopt);
  EXPECT_EQ(ZORVErrorMaker::errorWithCode(7, std::nullopt).description, std::nullopt);
  // An empty description is still a description.
  EXPECT_EQ(ZORVErrorMaker::errorWithCode(-1, "").description, std::optional<std::string>(""));
  // A negative code is kept as given.
  EXPECT_EQ(ZORVErrorMaker::errorWithCode(-1).code, -1);

  // The domain check compares the domain string, not the code. A foreign domain with code 2 fails
  // it, and so does an OSStatus-domain error with code 2.
  EXPECT_FALSE(ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(Error{"com.zorva.castrel.other", 2, std::nullopt}));
  EXPECT_FALSE(ZORVErrorMaker::isZorvaCastrelSDKErrorDomain(ZORVErrorUtilities::OSStatusToNSError(2)));
}

TEST(ErrorMaker, ForeignErrorsMapToSdkCodes) {
  struct Case {
    Error error;
    int64_t code;
  };
  // Only the code decides. 0x21707269 maps to 13 whatever the domain or description, and every
  // other code falls back to 15, including 0, 13 itself and the negated value.
  const Case cases[] = {
      {{ZORVOSStatusErrorDomain, 0x21707269, std::nullopt}, 13},
      {{"any.domain", 0x21707269, "taken"}, 13},
      {{ZorvaCastrelSDKErrorDomain, 0x21707269, std::nullopt}, 13},
      {{ZORVOSStatusErrorDomain, 0x21707268, std::nullopt}, 15},
      {{"any.domain", 13, std::nullopt}, 15},
      {{ZORVOSStatusErrorDomain, 0, std::nullopt}, 15},
      {{ZORVOSStatusErrorDomain, -0x21707269, std::nullopt}, 15},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case's code, since every case in the loop otherwise reports from
    // the same line.
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(ZORVErrorMaker::nsErrorToZORVError(c.error), c.code);
  }
}

TEST(ErrorUtilities, StatusTexts) {
  struct Case {
    OSStatus status;
    const char* text;  // NSStringFromOSStatus
  };
  // 0 prints as noErr. A status whose four bytes are all between space 0x20 and tilde 0x7E prints
  // as those characters in quotes. Anything else prints as the signed decimal, so 0x80414243, with
  // its top bit set, reads -2143206845.
  const Case cases[] = {
      {0, "noErr"},
      {0x21707269, "'!pri'"},
      {-50, "-50"},
      {1, "1"},
      {fourCC("fmt?"), "'fmt?'"},
      {0x20202020, "'    '"},  // spaces are printable
      {0x7E7E7E7E, "'~~~~'"},
      {0x1F414243, "524370499"},   // one byte below the printable range
      {0x4142437F, "1094861695"},  // DEL is not printable
      {static_cast<OSStatus>(0x80414243), "-2143206845"},
      {INT32_MIN, "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ZORVErrorUtilities::NSStringFromOSStatus(c.status), c.text);
  }
}

TEST(ErrorUtilities, AudioConverterNames) {
  // Each four-character code here must come back as the listed converter constant name instead of
  // the quoted text.
  const std::pair<const char*, const char*> named[] = {
      {"!isr", "kAudioConverterErr_InputSampleRateOutOfRange"},
      {"!osr", "kAudioConverterErr_OutputSampleRateOutOfRange"},
      {"!pkd", "kAudioConverterErr_RequiresPacketDescriptionsError"},
      {"!siz", "kAudioConverterErr_BadPropertySizeError"},
      {"fmt?", "kAudioConverterErr_FormatNotSupported"},
      {"insz", "kAudioConverterErr_InvalidInputSize"},
      {"op??", "kAudioConverterErr_OperationNotSupported"},
      {"otsz", "kAudioConverterErr_InvalidOutputSize"},
      {"prop", "kAudioConverterErr_PropertyNotSupported"},
      {"what", "kAudioConverterErr_UnspecifiedError"},
  };
  for (const auto& [code, name] : named) {
    SCOPED_TRACE(code);
    // Same packing as fourCC, spelled out because the table holds const char* and fourCC only
    // takes a five-element char array.
    const OSStatus status =
        static_cast<OSStatus>((uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
                              (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3])));
    EXPECT_EQ(ZORVErrorUtilities::OSStatusToString(status), name);
  }
  // Anything else falls back to the plain text.
  EXPECT_EQ(ZORVErrorUtilities::OSStatusToString(fourCC("!pri")), "'!pri'");
  EXPECT_EQ(ZORVErrorUtilities::OSStatusToString(0), "noErr");
  EXPECT_EQ(ZORVErrorUtilities::OSStatusToString(-50), "-50");
}

TEST(ErrorUtilities, StatusErrors) {
  // OSStatusToNSError puts the status unchanged into the OSStatus domain and adds no description.
  const Error error = ZORVErrorUtilities::OSStatusToNSError(-50);
  EXPECT_EQ(error.domain, ZORVOSStatusErrorDomain);
  EXPECT_EQ(error.code, -50);
  EXPECT_EQ(error.description, std::nullopt);
  EXPECT_EQ(ZORVErrorUtilities::OSStatusToNSError(fourCC("fmt?")).code, 0x666D743F);
}

TEST(ErrorUtilities, AudioSessionErrorsKeepTheirCodeAndText) {
  platform::NotificationCenter center;
  // The session is built on the notification center given to it. setFailure makes the Activate
  // operation fail with the given code and text.
  platform::AudioSession session(center);
  session.setFailure(platform::AudioSessionOperation::Activate,
                     platform::AudioSessionError{platform::kAudioSessionErrorInsufficientPriority, "in use"});
  platform::AudioSessionError failure;
  // setActive returns false on failure and fills the out parameter. The assert stops the test if
  // the injected failure did not take, because failure would then hold nothing to convert.
  ASSERT_FALSE(session.setActive(true, 0, &failure));
  const Error error = ZORVErrorUtilities::AudioSessionErrorToNSError(failure);
  // The conversion keeps the session error's code and message and places them in the OSStatus
  // domain.
  EXPECT_EQ(error, (Error{ZORVOSStatusErrorDomain, 0x21707269, "in use"}));
}

TEST(VersionInfo, ComponentsOfVersionTexts) {
  struct Case {
    const char* version;
    unsigned values[4];
  };
  // componentValue splits on dots and reads the leading digits of the requested component. A
  // missing component reads 0, and so does an empty one as in "2..3" or one with no leading digits
  // such as "x". Components past the fourth are never asked for.
  const Case cases[] = {
      {"1.9.0.1234", {1, 9, 0, 1234}},      {"1.9", {1, 9, 0, 0}},    {"", {0, 0, 0, 0}}, {"2..3", {2, 0, 3, 0}},
      {"10.20.30.40.50", {10, 20, 30, 40}}, {"3b.x.7", {3, 0, 7, 0}},  // the leading digits of a component
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ZORVVersionInfo::componentValue(c.version, i), c.values[i]) << i;
  }
}

TEST(VersionInfo, SdkVersion) {
  const std::vector<std::string> parts = ZORVVersionInfo::components();
  ASSERT_EQ(parts.size(), 4u);
  // string() joins the first three components and verboseString() appends the build number. Each
  // numeric accessor must print back to exactly its component text, so a component with a leading
  // zero would fail here.
  EXPECT_EQ(ZORVVersionInfo::string(), parts[0] + "." + parts[1] + "." + parts[2]);
  EXPECT_EQ(ZORVVersionInfo::verboseString(), ZORVVersionInfo::string() + "." + parts[3]);
  EXPECT_EQ(std::to_string(ZORVVersionInfo::majorVersion()), parts[0]);
  EXPECT_EQ(std::to_string(ZORVVersionInfo::minorVersion()), parts[1]);
  EXPECT_EQ(std::to_string(ZORVVersionInfo::revision()), parts[2]);
  EXPECT_EQ(std::to_string(ZORVVersionInfo::buildNumber()), parts[3]);
  EXPECT_TRUE(std::regex_match(ZORVVersionInfo::verboseString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(PlatformInfo, FriendlyModels) {
  // Known model identifiers map to names by exact match. An unmatched identifier of a known family
  // gets that family's generation-unknown name. Anything else is Unknown Device, including other
  // machine names, an empty string and a lowercase family.
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone9,3", "iPhone 7"},
      {"iPhone9,4", "iPhone 7 Plus"},
      {"iPhone8,4", "iPhone SE"},
      {"iPad2,1", "iPad 2"},
      {"iPad4,7", "iPad Mini"},
      {"iPad6,7", "iPad Pro (12.9\")"},
      {"iPad6,4", "iPad Pro (9.7\")"},
      {"iPod7,1", "iPod Touch"},
      {"i386", "Unknown Device"},
      {"x86_64", "Unknown Device"},
      {"iPhone10,1", "iPhone (generation unknown)"},
      {"iPad99,9", "iPad (generation unknown)"},
      {"iPod9,1", "iPod Touch (generation unknown)"},
      {"iPodiPhone", "iPod Touch (generation unknown)"},  // iPod is tested first
      {"aarch64", "Unknown Device"},
      {"", "Unknown Device"},
      {"iphone9,3", "Unknown Device"},  // names are case-sensitive
  };
  for (const auto& [model, name] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(ZORVPlatformInfo::friendlyModel(model), name);
  }
}

TEST(PlatformInfo, DescribesThisMachine) {
  struct utsname info {};
  ASSERT_EQ(uname(&info), 0);
  // model() reports the kernel's machine field, and friendlyModel() without an argument maps that
  // same field.
  EXPECT_EQ(ZORVPlatformInfo::model(), info.machine);
  EXPECT_EQ(ZORVPlatformInfo::friendlyModel(), ZORVPlatformInfo::friendlyModel(info.machine));

  const std::string kernel = std::string(info.sysname) + " " + info.release;
  const std::string os = ZORVPlatformInfo::iOSVersion();
  // The OS text is either the kernel's "sysname release" alone or a name followed by ", " and that
  // kernel text. The size check demands at least one character before the separator.
  EXPECT_TRUE(os == kernel || (os.size() > kernel.size() + 2 && os.ends_with(", " + kernel))) << os;

  // The distribution's own name leads, quotes removed.
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    // rfind from position 0 is a prefix test, and 12 is the length of "PRETTY_NAME=".
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string name = line.substr(12);
    // A value opening with either quote loses its first and last character.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
    // Values with backslash escapes are skipped because their raw text would not equal the
    // unescaped name. A missing file yields no lines, so no check runs.
    if (name.find('\\') == std::string::npos) EXPECT_EQ(os, name.append(", ").append(kernel));
  }

  // The summary joins model, friendly model and OS text in this fixed layout.
  EXPECT_EQ(ZORVPlatformInfo::string(), "Device Model = " + ZORVPlatformInfo::model() + " [" +
                                            ZORVPlatformInfo::friendlyModel() + "], OS Version = " + os);
  // program_invocation_short_name is glibc's name of the running program without its directory.
  EXPECT_EQ(ZORVPlatformInfo::applicationName(), program_invocation_short_name);
  EXPECT_FALSE(ZORVPlatformInfo::applicationName().empty());
}

}  // namespace
}  // namespace zorva
