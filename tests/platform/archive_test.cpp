/*
 * Checks the keyed archive by writing values through KeyedArchiveEncoder and
 * KeyedArchiveArrayEncoder, turning them into bytes with toBytes, and reading them back through
 * KeyedArchiveDecoder and KeyedArchiveArrayDecoder. Decoders come from fromBytes or fromString,
 * and both give an empty optional when the text is refused. The getters shown return an
 * ArchiveStatus, and the typed-getter test checks that a failed decode leaves the out value
 * unchanged. Bytes travel in the text as tagged "$bytes" objects holding base64, so the tests also
 * cover keys that look like tags, bad tags, UTF-8 and the nesting limit.
 */
#include <zorva/platform/KeyedArchive.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorva::platform {
namespace {

// Turns the encoder into bytes and parses them back. On failure it records a test failure showing
// the encoder's text form, then returns an empty decoder so the test can go on without touching an
// empty optional.
KeyedArchiveDecoder roundTrip(const KeyedArchiveEncoder& encoder) {
  auto decoded = KeyedArchiveDecoder::fromBytes(encoder.toBytes());
  EXPECT_TRUE(decoded.has_value()) << encoder.toString();
  return decoded.value_or(KeyedArchiveDecoder());
}

TEST(KeyedArchive, ScalarValuesRoundTripWithTheirKinds) {
  const std::vector<uint8_t> blob = {0x00, 0xFF, 0x10, 0x80, 0x7F};
  KeyedArchiveEncoder e;
  e.encodeInt("int", -7);
  // uint64 max cannot be held exactly by a double or an int64, so getting it back exactly shows
  // that the integer path keeps all 64 bits.
  e.encodeInt64("int64", std::numeric_limits<int64_t>::min());
  e.encodeUInt64("uint64", std::numeric_limits<uint64_t>::max());
  // 0.1 has no exact binary form, so exact equality after the round trip needs the text to keep
  // enough digits to restore the same double.
  e.encodeDouble("double", 0.1);
  // NaN and the two infinities have no plain number form in the text, yet they must come back as
  // kDouble values.
  e.encodeDouble("nan", std::numeric_limits<double>::quiet_NaN());
  e.encodeDouble("inf", std::numeric_limits<double>::infinity());
  e.encodeDouble("-inf", -std::numeric_limits<double>::infinity());
  e.encodeBool("bool", true);
  e.encodeString("string", "h\xC3\xA9llo \"quoted\"\n");
  e.encodeBytes("bytes", blob);
  e.encodeNull("null");
  KeyedArchiveDecoder d = roundTrip(e);

  int32_t i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double dbl = 0;
  bool b = false;
  std::string s;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(d.decodeInt("int", i), ArchiveStatus::kOk);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(d.decodeInt64("int64", i64), ArchiveStatus::kOk);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.decodeUInt64("uint64", u64), ArchiveStatus::kOk);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d.decodeDouble("double", dbl), ArchiveStatus::kOk);
  EXPECT_EQ(dbl, 0.1);
  EXPECT_EQ(d.decodeDouble("nan", dbl), ArchiveStatus::kOk);
  EXPECT_TRUE(std::isnan(dbl));
  EXPECT_EQ(d.decodeDouble("inf", dbl), ArchiveStatus::kOk);
  EXPECT_EQ(dbl, std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.decodeDouble("-inf", dbl), ArchiveStatus::kOk);
  EXPECT_EQ(dbl, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.decodeBool("bool", b), ArchiveStatus::kOk);
  EXPECT_TRUE(b);
  EXPECT_EQ(d.decodeString("string", s), ArchiveStatus::kOk);
  EXPECT_EQ(s, "h\xC3\xA9llo \"quoted\"\n");
  EXPECT_EQ(d.decodeBytes("bytes", bytes), ArchiveStatus::kOk);
  EXPECT_EQ(bytes, blob);
  EXPECT_EQ(d.decodeNull("null"), ArchiveStatus::kOk);

  // kind reports what is stored without decoding it. int and uint64 both report kInteger, so
  // signedness is not part of the kind, and a key never written reports kMissing.
  EXPECT_EQ(d.kind("int"), ArchiveValueKind::kInteger);
  EXPECT_EQ(d.kind("uint64"), ArchiveValueKind::kInteger);
  EXPECT_EQ(d.kind("double"), ArchiveValueKind::kDouble);
  EXPECT_EQ(d.kind("nan"), ArchiveValueKind::kDouble);
  EXPECT_EQ(d.kind("bool"), ArchiveValueKind::kBool);
  EXPECT_EQ(d.kind("string"), ArchiveValueKind::kString);
  EXPECT_EQ(d.kind("bytes"), ArchiveValueKind::kBytes);
  EXPECT_EQ(d.kind("null"), ArchiveValueKind::kNull);
  EXPECT_EQ(d.kind("absent"), ArchiveValueKind::kMissing);
  // Keys come back in the order they were written.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"int", "int64", "uint64", "double", "nan", "inf", "-inf", "bool",
                                                "string", "bytes", "null"}));
}

TEST(KeyedArchive, BytesOfEveryPaddingLengthRoundTrip) {
  // Lengths 0 through 7 cover each remainder of the length divided by three at least twice, so
  // every base64 ending, with and without padding, is exercised, including the empty blob.
  for (size_t n = 0; n <= 7; ++n) {
    std::vector<uint8_t> blob;
    // Each position gets a different byte, so a shifted or reordered decode cannot match.
    for (size_t k = 0; k < n; ++k) blob.push_back(static_cast<uint8_t>(0xF7 - 31 * k));
    KeyedArchiveEncoder e;
    e.encodeBytes("b", blob);
    // Prefilled with one byte, so a decode that appended instead of replacing, or that left the
    // out value alone for the empty blob, would fail.
    std::vector<uint8_t> out = {1};
    EXPECT_EQ(roundTrip(e).decodeBytes("b", out), ArchiveStatus::kOk) << n;
    EXPECT_EQ(out, blob) << n;
  }
}

TEST(KeyedArchive, KeysThatLookLikeTagsStayPlainKeys) {
  // A caller's "$bytes" or "$double" key must not turn its object into a tagged value.
  KeyedArchiveEncoder child;
  // The value is valid base64, so a decoder that took this object for a tagged bytes value would
  // report kBytes, and the string read below would fail.
  child.encodeString("$bytes", "AAAA");
  KeyedArchiveEncoder e;
  e.encodeObject("map", child);
  // A lone "$" and a "$$" prefix must also come back exactly as written, and keys() must keep them
  // in insertion order.
  e.encodeInt("$", 1);
  e.encodeInt("$$x", 2);
  KeyedArchiveDecoder d = roundTrip(e);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"map", "$", "$$x"}));
  EXPECT_EQ(d.kind("map"), ArchiveValueKind::kObject);
  KeyedArchiveDecoder m;
  ASSERT_EQ(d.decodeObject("map", m), ArchiveStatus::kOk);
  std::string s;
  EXPECT_EQ(m.decodeString("$bytes", s), ArchiveStatus::kOk);
  EXPECT_EQ(s, "AAAA");
  int32_t v = 0;
  EXPECT_EQ(d.decodeInt("$$x", v), ArchiveStatus::kOk);
  EXPECT_EQ(v, 2);
}

TEST(KeyedArchive, NestedObjectsAndArraysRoundTrip) {
  KeyedArchiveEncoder leaf;
  leaf.encodeString("name", "leaf");
  KeyedArchiveArrayEncoder inner;
  inner.appendInt(1);
  inner.appendDouble(std::numeric_limits<double>::infinity());
  KeyedArchiveArrayEncoder array;
  // leaf is still used after this append and is later moved from, so the name read back from index
  // 0 shows the array holds its own copy.
  array.appendObject(leaf);
  array.appendArray(std::move(inner));
  array.appendString("s");
  array.appendBytes(std::vector<uint8_t>{9, 8});
  array.appendNull();
  array.appendBool(false);
  array.appendUInt64(5);
  array.appendInt64(-5);
  KeyedArchiveEncoder e;
  e.encodeArray("array", array);
  e.encodeObject("leaf", std::move(leaf));
  // The moved-from encoder is an empty archive again and usable.
  EXPECT_FALSE(leaf.containsKey("name"));  // NOLINT(bugprone-use-after-move)

  // Parsed directly instead of through roundTrip, so the optional can be reset while the array
  // decoder taken from it is still in use.
  std::optional<KeyedArchiveDecoder> parsed = KeyedArchiveDecoder::fromBytes(e.toBytes());
  ASSERT_TRUE(parsed);
  KeyedArchiveArrayDecoder a;
  ASSERT_EQ(parsed->decodeArray("array", a), ArchiveStatus::kOk);
  parsed.reset();  // children keep the parsed document alive

  // Eight elements were appended, so index 8 is the first one past the end.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.kind(0), ArchiveValueKind::kObject);
  EXPECT_EQ(a.kind(1), ArchiveValueKind::kArray);
  EXPECT_EQ(a.kind(3), ArchiveValueKind::kBytes);
  EXPECT_EQ(a.kind(8), ArchiveValueKind::kMissing);
  KeyedArchiveDecoder o;
  ASSERT_EQ(a.decodeObject(0, o), ArchiveStatus::kOk);
  std::string s;
  EXPECT_EQ(o.decodeString("name", s), ArchiveStatus::kOk);
  EXPECT_EQ(s, "leaf");
  KeyedArchiveArrayDecoder in;
  ASSERT_EQ(a.decodeArray(1, in), ArchiveStatus::kOk);
  double dbl = 0;
  EXPECT_EQ(in.decodeDouble(1, dbl), ArchiveStatus::kOk);
  EXPECT_TRUE(std::isinf(dbl));
  std::vector<uint8_t> bytes;
  EXPECT_EQ(a.decodeBytes(3, bytes), ArchiveStatus::kOk);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(a.decodeNull(4), ArchiveStatus::kOk);
  int64_t i64 = 0;
  EXPECT_EQ(a.decodeInt64(7, i64), ArchiveStatus::kOk);
  EXPECT_EQ(i64, -5);
  // A bytes value is not an object, and an index past the end is missing.
  EXPECT_EQ(a.decodeObject(3, o), ArchiveStatus::kWrongType);
  bool flag = true;
  EXPECT_EQ(a.decodeBool(99, flag), ArchiveStatus::kMissing);
}

TEST(KeyedArchive, TypedGettersReportAndLeaveTheOutValueAlone) {
  // Each number sits just outside one getter's range: 2^40 (1099511627776) exceeds int32, -1 is
  // below uint64's range, and 2^64-1 exceeds int64.
  auto d = KeyedArchiveDecoder::fromString(
      R"({"big":1099511627776,"neg":-1,"huge":18446744073709551615,"f":1.5,"s":"x","b":true,"o":{},"a":[]})");
  ASSERT_TRUE(d);
  int32_t i = 42;
  int64_t i64 = 42;
  uint64_t u = 42;
  double dbl = 42;
  bool b = false;
  std::string s = "keep";
  std::vector<uint8_t> bytes = {1};
  KeyedArchiveDecoder o;
  KeyedArchiveArrayDecoder a;
  // The braced list calls every getter in order while the array is built, so all calls finish
  // before any status is checked or any out value is compared.
  struct Case {
    const char* what;
    ArchiveStatus got;
    ArchiveStatus want;
  } cases[] = {
      {"int32 from 2^40", d->decodeInt("big", i), ArchiveStatus::kOutOfRange},
      {"uint64 from -1", d->decodeUInt64("neg", u), ArchiveStatus::kOutOfRange},
      {"int64 from 2^64-1", d->decodeInt64("huge", i64), ArchiveStatus::kOutOfRange},
      {"int from a fraction", d->decodeInt64("f", i64), ArchiveStatus::kWrongType},
      {"int from a string", d->decodeInt("s", i), ArchiveStatus::kWrongType},
      {"bool from a number", d->decodeBool("big", b), ArchiveStatus::kWrongType},
      {"string from a bool", d->decodeString("b", s), ArchiveStatus::kWrongType},
      {"double from a string", d->decodeDouble("s", dbl), ArchiveStatus::kWrongType},
      {"bytes from a plain object", d->decodeBytes("o", bytes), ArchiveStatus::kWrongType},
      {"object from an array", d->decodeObject("a", o), ArchiveStatus::kWrongType},
      {"array from an object", d->decodeArray("o", a), ArchiveStatus::kWrongType},
      {"null from a bool", d->decodeNull("b"), ArchiveStatus::kWrongType},
      {"missing key", d->decodeInt("nothing", i), ArchiveStatus::kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of the calls above succeeded, so each out value must still hold its starting value. b
  // starts false, and decodeBool is the only call that could change it.
  EXPECT_EQ(i, 42);
  EXPECT_EQ(i64, 42);
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(dbl, 42);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(bytes, std::vector<uint8_t>{1});
  // Whole numbers read as doubles too.
  EXPECT_EQ(d->decodeDouble("neg", dbl), ArchiveStatus::kOk);
  EXPECT_EQ(dbl, -1.0);
}

// Writes depth opening brackets and then as many closing ones. nested(3) is "[[[]]]", which inside
// {"a":...} makes four levels counting the outer object.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(KeyedArchive, DamagedArchivesAreRefused) {
  // Each text must make fromString return no decoder. The cases are blank input, a top level that
  // is not an object, syntax errors, trailing text, a raw NUL or non-UTF-8 byte in a string, and
  // tagged values with bad contents or in bad places. The last case puts kKeyedArchiveMaxDepth
  // arrays inside the outer object, one level past the limit.
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "42",
      "\"text\"",
      "null",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "{} trailing",
      std::string("{\"a\":\"x\0y\"}", 11),
      "{\"a\":\"\xFF\"}",               // not UTF-8
      "{\"$bytes\":\"AAAA\"}",          // a tagged value is not an archive
      "{\"a\":{\"$bytes\":\"A\"}}",     // base64 of a bad length
      "{\"a\":{\"$bytes\":\"AB==\"}}",  // stray bits after the last byte
      "{\"a\":{\"$bytes\":\"A*A=\"}}",  // outside the alphabet
      "{\"a\":{\"$bytes\":\"A=AA\"}}",  // padding inside
      "{\"a\":{\"$bytes\":5}}",
      "{\"a\":{\"$double\":\"zero\"}}",
      "{\"a\":[{\"$double\":1}]}",
      "{\"a\":{\"$other\":1}}",             // unknown tag
      "{\"a\":{\"$bytes\":\"\",\"b\":1}}",  // a tag among other keys
      "{\"a\":" + nested(kKeyedArchiveMaxDepth) + "}",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(KeyedArchiveDecoder::fromString(text).has_value()) << text;
  }
  // Bounds: exactly the maximum depth is accepted.
  EXPECT_TRUE(KeyedArchiveDecoder::fromString("{\"a\":" + nested(kKeyedArchiveMaxDepth - 1) + "}").has_value());
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(KeyedArchiveDecoder::fromString("{\"a\":\"" + nested(500) + "\\\"[\"}").has_value());
}

TEST(KeyedArchive, InvalidUtf8IsReplacedWhenWritten) {
  KeyedArchiveEncoder e;
  // 0xFF can never appear in UTF-8. The encoder writes a fixed three-byte sequence in its place,
  // so its text is accepted, unlike the raw 0xFF case that the damaged-archive test refuses.
  e.encodeString("s",
                 "a\xFF"
                 "b");
  std::string s;
  EXPECT_EQ(roundTrip(e).decodeString("s", s), ArchiveStatus::kOk);
  EXPECT_EQ(s,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(KeyedArchive, EncodingAKeyAgainReplacesItsValue) {
  KeyedArchiveEncoder e;
  e.encodeInt("a", 1);
  e.encodeInt("b", 2);
  // Replacing "a" keeps the key count at two. The self copy below shows that "a" also keeps its
  // first position instead of moving to the end.
  e.encodeString("a", "one");
  KeyedArchiveDecoder d = roundTrip(e);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.kind("a"), ArchiveValueKind::kString);
  // An object encoded into itself is a copy of what it held before.
  e.encodeObject("self", e);
  KeyedArchiveDecoder self;
  // roundTrip(e) is a temporary, so self must stay readable after the decoder it came from is
  // destroyed.
  ASSERT_EQ(roundTrip(e).decodeObject("self", self), ArchiveStatus::kOk);
  EXPECT_EQ(self.keys(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zorva::platform
