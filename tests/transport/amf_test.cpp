// AMF0 values and codec: golden bytes, round trips, hostile input and text forms.
#include <zorv/amf.h>
#include <zorv/zorv_log.h>

#include "support/TransportPtrs.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set only when the compiler reports the address sanitizer through __has_feature; it turns on the
// allocation watch in the hostile-length test and pulls in the header that declares the hook
// installer.
#define AMF_TEST_ALLOC_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif
#if !defined(AMF_TEST_ALLOC_HOOKS) && defined(__SANITIZE_ADDRESS__)
// The second detection path reads the macro defined when __has_feature is not available, and it
// runs only if the first path did not already set the flag.
#define AMF_TEST_ALLOC_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// ---- small helpers ----

using zorva::testsupport::ContextPtr;
using zorva::testsupport::ListPtr;

// Lets unique_ptr free any AMF value through the destroy operation stored in the value's own
// header, so objects, lists and scalars all use one smart-pointer type.
struct ValueDeleter {
    void operator()(AMFData *v) const
    {
        // A unique_ptr never calls its deleter with null, but reset() may be called with one, so
        // the check keeps a null value harmless.
        if (v != nullptr)
            v->destroy(v);
    }
};
using ValuePtr = std::unique_ptr<AMFData, ValueDeleter>;

// Owns a heap string returned by one of the ToString functions and frees it with std::free when
// the temporary goes out of scope, so each text-form check can be written inline.
struct Text {
    explicit Text(char *t) : text(t)
    {
    }
    ~Text()
    {
        std::free(text);
    }
    // A null result turns into the visible marker "<null>" so a failed comparison prints
    // something, rather than building a std::string from a null pointer.
    std::string str() const
    {
        return text != nullptr ? std::string(text) : std::string("<null>");
    }
    char *text;
};

// Each overload returns the address of the common header that the generic serialize, destroy and
// container calls take, so the tests can pass items, objects and lists alike.
AMFData *H(AMFDataItem *i)
{
    return &i->head;
}
AMFData *H(AMFDataObj *o)
{
    return &o->head;
}
AMFData *H(AMFDataList *l)
{
    return &l->head;
}

// Writes one value into a fresh growing context and copies out everything up to the buffer's
// limit; the context is freed before the copy is returned.
Bytes serialize(AMFData *v)
{
    ContextPtr c(amfDataContextSerializeNew());
    // The value's own serialize operation is called, so containers, private kinds and replaced
    // operations are all exercised through the same path.
    v->serialize(v, c.get());
    ByteBuffer *b = amfDataContextSerializeGetByteBuffer(c.get());
    uint8_t *p = byteBufferGetBuffer(b);
    return Bytes(p, p + byteBufferGetLimit(b));
}

using zorva::testsupport::wire::be;
using zorva::testsupport::wire::cat;
namespace amf0 = zorva::testsupport::wire::amf0;

// Turns text into raw bytes for building wire images, keeping any embedded NUL because the length
// comes from the std::string.
Bytes str(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The 8 big-endian bytes of a double: a Number or a Date without its marker, for
// the writer's field by field checks.
Bytes dbl(double d)
{
    // memcpy moves the bits of the double into an integer without breaking aliasing rules; be then
    // writes those 8 bytes most significant first, for example 1.0 becomes 3F F0 00 00 00 00 00
    // 00.
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return be(bits, 8);
}

// Reads one body from bytes; keeps a copy alive for the wrapped context.
struct Parsed {
    // Declared first so it is destroyed last: the list and the context are released before the
    // bytes they were read from.
    Bytes bytes;
    ContextPtr ctx;
    ListPtr list;
    // Stays -1 until a read has run, so an unset result cannot be taken for success (0) or failure
    // (1).
    int result = -1;
    uint32_t pos() const
    {
        return byteBufferGetPos(amfDataContextSerializeGetByteBuffer(ctx.get()));
    }
};

// Copies the input, wraps the copy without growing it, and reads a whole body as a list of
// top-level values; the list is kept even when the read fails, so tests can count the values read
// before the failure.
std::unique_ptr<Parsed> parseBody(const Bytes &in)
{
    auto p = std::make_unique<Parsed>();
    p->bytes = in;
    // An empty vector passes NULL with size 0 instead of whatever data() returns for it, so every
    // empty case wraps the same way.
    p->ctx.reset(amfDataContextSerializeWrap(p->bytes.empty() ? nullptr : p->bytes.data(), uint32_t(p->bytes.size())));
    AMFDataList *l = nullptr;
    p->result = amfDataListDeserialize(p->ctx.get(), &l);
    p->list.reset(l);
    return p;
}

// Same shape as Parsed, but holds one value read by the single-value reader instead of a body
// list.
struct ValueRead {
    Bytes bytes;
    ContextPtr ctx;
    ValuePtr value;
    int result = -1;
    uint32_t pos() const
    {
        return byteBufferGetPos(amfDataContextSerializeGetByteBuffer(ctx.get()));
    }
};

std::unique_ptr<ValueRead> readValue(const Bytes &in)
{
    auto r = std::make_unique<ValueRead>();
    r->bytes = in;
    r->ctx.reset(amfDataContextSerializeWrap(r->bytes.empty() ? nullptr : r->bytes.data(), uint32_t(r->bytes.size())));
    AMFData *v = nullptr;
    // Reads exactly one value from the cursor; on failure the tests expect a null value and a
    // result of 1, and they check the cursor afterwards.
    r->result = amfDataDeserializeInnerObject(r->ctx.get(), &v);
    r->value.reset(v);
    return r;
}

// ---- golden bytes and round trips, one table ----

struct GoldenCase {
    // Printed through SCOPED_TRACE so a failing case names itself.
    const char *name;
    // Builds a fresh value on each call; the test takes ownership of what it returns.
    std::function<AMFData *()> make;
    // The exact bytes the writer must produce for the made value.
    Bytes wire;
    int32_t readType;  // type of the value read back
    Bytes rewire;      // bytes of the value read back, when they differ from wire
};

// The table pairs each kind of value with its exact encoding; the test writes each one, reads it
// back, checks that the whole input was consumed, and writes it again.
std::vector<GoldenCase> goldenCases()
{
    std::vector<GoldenCase> cases;
    cases.push_back({"number",
                     [] { return H(amfDataItemNewNumber(1.0)); },
                     {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
                     AMFDataTypeNumber,
                     {}});
    cases.push_back(
        {"number negative", [] { return H(amfDataItemNewNumber(-2.5)); }, amf0::number(-2.5), AMFDataTypeNumber, {}});
    cases.push_back({"boolean true", [] { return H(amfDataItemNewBoolean(1)); }, {0x01, 0x01}, AMFDataTypeBoolean, {}});
    // The boolean constructor takes an int, but only its low byte reaches the wire: 0x1FF is
    // written as FF.
    cases.push_back({"boolean keeps low byte",
                     [] { return H(amfDataItemNewBoolean(0x1FF)); },
                     {0x01, 0xFF},
                     AMFDataTypeBoolean,
                     {}});
    cases.push_back({"string",
                     [] { return H(amfDataItemNewChars("abc")); },
                     {0x02, 0x00, 0x03, 'a', 'b', 'c'},
                     AMFDataTypeString,
                     {}});
    cases.push_back(
        {"empty string", [] { return H(amfDataItemNewChars("")); }, {0x02, 0x00, 0x00}, AMFDataTypeString, {}});
    cases.push_back({"long string",
                     [] { return H(amfDataItemNewLongString("abc", 3)); },
                     {0x0C, 0, 0, 0, 3, 'a', 'b', 'c'},
                     AMFDataTypeLongString,
                     {}});
    cases.push_back({"xml",
                     [] { return H(amfDataItemNewXML("<a/>", 4)); },
                     {0x0F, 0, 0, 0, 4, '<', 'a', '/', '>'},
                     AMFDataTypeXML,
                     {}});
    cases.push_back({"null", [] { return H(amfDataItemNewNull()); }, {0x05}, AMFDataTypeNull, {}});
    cases.push_back({"undefined", [] { return H(amfDataItemNewUndefined()); }, {0x06}, AMFDataTypeUndefined, {}});
    cases.push_back({"date zero",
                     [] { return H(amfDataItemNewDate(0, 0)); },
                     {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
                     AMFDataTypeDate,
                     {}});
    // Only the low 16 bits of the offset are written: 0x12345 goes out as 0x2345 after the 8-byte
    // millisecond field.
    cases.push_back({"date offset low 16 bits",
                     [] { return H(amfDataItemNewDate(0x12345, 1.5)); },
                     amf0::date(1.5, 0x2345),
                     AMFDataTypeDate,
                     {}});
    // A record of the private integer kind is written with marker 0x20 and its value as a double
    // (7 becomes 40 1C 00 ...); it reads back as an ordinary Number, so its second encoding
    // carries marker 0x00.
    cases.push_back({"private integer",
                     [] {
                         AMFDataItem *i = amfDataItemNew(AMFDataTypeInteger);
                         i->scalar.integer = 7;
                         return H(i);
                     },
                     {0x20, 0x40, 0x1C, 0, 0, 0, 0, 0, 0},
                     AMFDataTypeNumber,
                     {0x00, 0x40, 0x1C, 0, 0, 0, 0, 0, 0}});
    cases.push_back(
        {"empty object", [] { return H(amfDataObjNew()); }, {0x03, 0x00, 0x00, 0x09}, AMFDataTypeObject, {}});
    cases.push_back({"object a=1",
                     [] {
                         AMFDataObj *o = amfDataObjNew();
                         EXPECT_EQ(0, amfDataObjPutChild(o, "a", H(amfDataItemNewNumber(1))));
                         return H(o);
                     },
                     {0x03, 0x00, 0x01, 0x61, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09},
                     AMFDataTypeObject,
                     {}});
    // A NULL key is written as the empty key, a 2-byte zero length with no text.
    cases.push_back({"object with null key",
                     [] {
                         AMFDataObj *o = amfDataObjNew();
                         EXPECT_EQ(0, amfDataObjPutChild(o, nullptr, H(amfDataItemNewNull())));
                         return H(o);
                     },
                     amf0::object({{"", amf0::kNull}}),
                     AMFDataTypeObject,
                     {}});
    cases.push_back({"ecma array",
                     [] {
                         AMFDataObj *o = amfDataMixedArrayNew();
                         EXPECT_EQ(0, amfDataObjPutChild(o, "k", H(amfDataItemNewNull())));
                         return H(o);
                     },
                     amf0::ecmaArray({{"k", amf0::kNull}}),
                     AMFDataTypeMixedArray,
                     {}});
    // A list made with amfDataListNew, put inside an object, is written as a strict array with its
    // count.
    cases.push_back({"list inside object",
                     [] {
                         AMFDataObj *o = amfDataObjNew();
                         AMFDataList *l = amfDataListNew();
                         EXPECT_EQ(0, amfDataListAddChild(l, H(amfDataItemNewNumber(1))));
                         EXPECT_EQ(0, amfDataListAddChild(l, H(amfDataItemNewNumber(2))));
                         EXPECT_EQ(0, amfDataObjPutChild(o, "l", H(l)));
                         return H(o);
                     },
                     amf0::object({{"l", amf0::strictArray({amf0::number(1), amf0::number(2)})}}),
                     AMFDataTypeObject,
                     {}});
    cases.push_back({"strict array nested",
                     [] {
                         AMFDataList *l = amfDataArrayNew();
                         AMFDataList *inner = amfDataArrayNew();
                         EXPECT_EQ(0, amfDataListAddChild(inner, H(amfDataItemNewChars("x"))));
                         EXPECT_EQ(0, amfDataListAddChild(l, H(inner)));
                         EXPECT_EQ(0, amfDataListAddChild(l, H(amfDataItemNewBoolean(0))));
                         return H(l);
                     },
                     amf0::strictArray({amf0::strictArray({amf0::string("x")}), amf0::boolean(false)}),
                     AMFDataTypeArray,
                     {}});
    return cases;
}

// Each case is checked three ways: the exact bytes written, a read that consumes every byte, and
// the bytes written again from the value read back (rewire when set, wire otherwise).
TEST(AmfCodec, GoldenBytesAndRoundTrips)
{
    for (const auto &gc : goldenCases()) {
        SCOPED_TRACE(gc.name);
        ValuePtr v(gc.make());
        ASSERT_NE(v, nullptr);
        Bytes written = serialize(v.get());
        EXPECT_EQ(written, gc.wire);

        auto r = readValue(written);
        ASSERT_EQ(r->result, 0);
        ASSERT_NE(r->value, nullptr);
        // The cursor must stand at the end, so a reader that stops early or overruns is caught
        // even when the value itself looks right.
        EXPECT_EQ(r->pos(), written.size());
        EXPECT_EQ(amfDataGetObjectType(r->value.get()), gc.readType);
        // An empty rewire means the read-back value must encode exactly like the original.
        EXPECT_EQ(serialize(r->value.get()), gc.rewire.empty() ? gc.wire : gc.rewire);
    }
}

// 65535 bytes still fit the 2-byte length of a String (FF FF); one byte more switches to a Long
// String with the 4-byte length 00 01 00 00, and it reads back as a Long String of the full size.
TEST(AmfCodec, StringSwitchesToLongStringAt65536Bytes)
{
    std::string s65535(65535, 'q');
    ValuePtr a(H(amfDataItemNewChars(s65535.c_str())));
    Bytes wa = serialize(a.get());
    ASSERT_EQ(wa.size(), 3u + 65535u);
    EXPECT_EQ(Bytes(wa.begin(), wa.begin() + 3), (Bytes{0x02, 0xFF, 0xFF}));

    std::string s65536(65536, 'q');
    ValuePtr b(H(amfDataItemNewChars(s65536.c_str())));
    Bytes wb = serialize(b.get());
    ASSERT_EQ(wb.size(), 5u + 65536u);
    EXPECT_EQ(Bytes(wb.begin(), wb.begin() + 5), (Bytes{0x0C, 0x00, 0x01, 0x00, 0x00}));
    auto r = readValue(wb);
    ASSERT_EQ(r->result, 0);
    EXPECT_EQ(amfDataGetObjectType(r->value.get()), AMFDataTypeLongString);
    // The cast assumes the value read back is a scalar, which the type check just above confirms.
    auto *item = reinterpret_cast<AMFDataItem *>(r->value.get());
    EXPECT_EQ(item->size, 65536u);
    EXPECT_EQ(std::string(amfDataItemGetString(item)), s65536);
}

// amfDataItemNewString takes an explicit length, so a NUL inside the text is written and read back
// as a byte like any other, giving size 3 for a, NUL, b.
TEST(AmfCodec, TextsWithEmbeddedNulKeepTheirBytes)
{
    const char raw[] = {'a', '\0', 'b'};
    // Unlike amfDataItemNewChars, this constructor does not measure the text with strlen.
    ValuePtr v(H(amfDataItemNewString(raw, 3)));
    Bytes w = serialize(v.get());
    EXPECT_EQ(w, (Bytes{0x02, 0x00, 0x03, 'a', 0x00, 'b'}));
    auto r = readValue(w);
    ASSERT_EQ(r->result, 0);
    EXPECT_EQ(reinterpret_cast<AMFDataItem *>(r->value.get())->size, 3u);
    // NULL bytes give zeros of that length.
    ValuePtr z(H(amfDataItemNewString(nullptr, 2)));
    EXPECT_EQ(serialize(z.get()), (Bytes{0x02, 0x00, 0x02, 0x00, 0x00}));
}

// ---- the reader of one value: markers and shortfalls ----

TEST(AmfCodec, ReaderRefusesUnsupportedMarkersAndPlacesTheCursor)
{
    // Each row is an input the single-value reader must refuse, with the cursor position it must
    // leave behind.
    struct Case {
        Bytes in;
        uint32_t pos;  // cursor after the failed read
    };
    // The rows show three outcomes: a Reference is refused after its marker is consumed; the other
    // unsupported or unknown markers leave the cursor at 0; a value whose bytes run short leaves
    // the cursor just after its marker, even when part of its length or body was present.
    const Case cases[] = {
        {{0x07, 0x00, 0x01}, 1},  // Reference: refused, marker consumed
        {{0x04}, 0},
        {{0x09}, 0},
        {{0x0D}, 0},  // MovieClip, Object end, Unsupported
        {{0x0E}, 0},
        {{0x10, 0x00, 0x00}, 0},  // Recordset, Typed object
        {{0x11}, 0},
        {{0x21}, 0},
        {{0xFF}, 0},                               // unknown markers
        {{0x00, 1, 2, 3, 4, 5, 6, 7}, 1},          // Number with 7 bytes
        {{0x20, 1, 2, 3}, 1},                      // private integer short
        {{0x01}, 1},                               // Boolean at the very end
        {{0x02, 0x00}, 1},                         // String length cut
        {{0x02, 0x00, 0x05, 'a', 'b'}, 1},         // String body short: cursor back after marker
        {{0x0C, 0x00, 0x00, 0x01}, 1},             // Long string length cut
        {{0x0F, 0x00, 0x00, 0x00, 0x02, 'x'}, 1},  // XML body short
        {{0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},    // Date needs 10
        {{0x0A, 0x00, 0x00}, 1},                   // strict array count cut
        {{}, 0},                                   // nothing at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto r = readValue(c.in);
        // Every row fails with 1 and no value, whatever stops the read.
        EXPECT_EQ(r->result, 1);
        EXPECT_EQ(r->value, nullptr);
        EXPECT_EQ(r->pos(), c.pos);
    }
}

// A body read keeps the values it finished: a clean body returns 0 with every value, a body ending
// in a refused Reference returns 1 but keeps the string before it, and an empty body is a success
// with no values.
TEST(AmfCodec, BodyReaderKeepsLeadingValues)
{
    // The body reader builds a list that is not a strict array (isArray 0), even though its values
    // come one after another like array items.
    auto ok = parseBody({0x02, 0x00, 0x03, 'a', 'b', 'c', 0x05});
    EXPECT_EQ(ok->result, 0);
    ASSERT_EQ(amfDataListGetCount(ok->list.get()), 2u);
    EXPECT_EQ(ok->list->isArray, 0);
    const char *s = nullptr;
    ASSERT_EQ(amfDataListGetString(ok->list.get(), 0, &s), 0);
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE(amfDataItemIsNull(reinterpret_cast<AMFDataItem *>(amfDataListGetChild(ok->list.get(), 1))));

    auto tail = parseBody({0x02, 0x00, 0x01, 'a', 0x07});
    EXPECT_EQ(tail->result, 1);
    ASSERT_NE(tail->list, nullptr);
    EXPECT_EQ(amfDataListGetCount(tail->list.get()), 1u);
    // 4 bytes for the string "a" plus the consumed Reference marker give 5, matching the Reference
    // row of the marker table.
    EXPECT_EQ(tail->pos(), 5u);

    auto empty = parseBody({});
    EXPECT_EQ(empty->result, 0);
    ASSERT_NE(empty->list, nullptr);
    EXPECT_EQ(amfDataListGetCount(empty->list.get()), 0u);
}

// A connect command, a _result, an onStatus and an onMetaData body, with the
// offsets at which each of their top-level values begins.
struct Transcript {
    const char *name;
    Bytes body;
    std::vector<size_t> starts;
};

// Each body is built from its top-level values, and their start offsets are kept so the cut test
// can tell whether a cut falls between values or inside one.
std::vector<Transcript> transcripts()
{
    std::vector<Transcript> out;
    auto build = [](const char *name, std::vector<Bytes> values) {
        Transcript t{name, {}, {}};
        for (auto &v : values) {
            // The offset is taken before the value is appended, so each start is that value's
            // first byte in the body.
            t.starts.push_back(t.body.size());
            t.body.insert(t.body.end(), v.begin(), v.end());
        }
        return t;
    };
    using namespace zorva::testsupport::wire::amf0;
    out.push_back(build("connect", {string("connect"), number(1),
                                    object({{"app", string("live")},
                                            {"flashVer", string("LNX 9,0,124,2")},
                                            {"tcUrl", string("zorv://127.0.0.1:1935/live")},
                                            {"fpad", boolean(false)},
                                            {"audioCodecs", number(3191)},
                                            {"videoCodecs", number(252)},
                                            {"objectEncoding", number(0)}})}));
    out.push_back(build("_result", {string("_result"), number(1),
                                    object({{"fmsVer", string("FMS/3,5,7,7009")}, {"capabilities", number(31)}}),
                                    object({{"level", string("status")},
                                            {"code", string("NetConnection.Connect.Success")},
                                            {"description", string("Connection succeeded.")},
                                            {"data", ecmaArray({{"version", string("3,5,7,7009")}})}})}));
    out.push_back(build("onStatus", {string("onStatus"), number(0), kNull,
                                     object({{"level", string("status")},
                                             {"code", string("NetStream.Publish.Start")},
                                             {"description", string("Publishing.")}})}));
    out.push_back(build("onMetaData", {string("@setDataFrame"), string("onMetaData"),
                                       ecmaArray({{"width", number(1280)},
                                                  {"height", number(720)},
                                                  {"videocodecid", number(7)},
                                                  {"audiocodecid", number(10)},
                                                  {"tags", strictArray({string("a"), date(0)})}})}));
    return out;
}

// Every prefix of each body is read. For the connect body the starts are 0, 10 and 19: a cut at 10
// is a boundary and must succeed with one value and the cursor at 10; a cut at 3 falls inside the
// leading string, so the read fails with no values and the cursor at 1.
TEST(AmfCodec, BodyCutAtEveryByteFailsUnlessCutBetweenValues)
{
    for (const auto &t : transcripts()) {
        SCOPED_TRACE(t.name);
        auto whole = parseBody(t.body);
        ASSERT_EQ(whole->result, 0);
        ASSERT_EQ(amfDataListGetCount(whole->list.get()), t.starts.size());
        Text wholeText(amfDataArrayToString(whole->list.get()));

        // A cut equal to the body size is not tried; the whole body was read just above.
        for (size_t cut = 0; cut < t.body.size(); ++cut) {
            SCOPED_TRACE(cut);
            auto p = parseBody(Bytes(t.body.begin(), t.body.begin() + long(cut)));
            size_t complete = 0;  // values wholly before the cut
            bool boundary = false;
            size_t failing = 0;  // start of the value the cut falls in
            // One pass works out the expected outcome: whether the cut is a value start, the start
            // of the last value begun before the cut, and how many values end at or before it.
            for (size_t i = 0; i < t.starts.size(); ++i) {
                if (t.starts[i] == cut)
                    boundary = true;
                if (t.starts[i] < cut)
                    failing = t.starts[i];
                // The last value ends at the body's end rather than at a next start.
                size_t end = i + 1 < t.starts.size() ? t.starts[i + 1] : t.body.size();
                if (end <= cut)
                    complete++;
            }
            ASSERT_NE(p->list, nullptr);
            EXPECT_EQ(amfDataListGetCount(p->list.get()), complete);
            // A cut of 0 also counts as a boundary, since the first value starts there: an empty
            // body reads as success.
            if (boundary) {
                EXPECT_EQ(p->result, 0);
                EXPECT_EQ(p->pos(), cut);
                continue;
            }
            // Inside a value the read must fail, and the cursor may stop anywhere from that
            // value's start up to the cut, except for scalars, which are checked more tightly
            // below.
            EXPECT_EQ(p->result, 1);
            EXPECT_LE(p->pos(), cut);
            EXPECT_GE(p->pos(), failing);
            uint8_t marker = t.body[failing];
            // Only scalar markers are held to the exact position; containers may leave the cursor
            // deeper inside the value.
            if (amfDataIsItem(marker)) {
                EXPECT_EQ(p->pos(), failing + 1) << "a scalar shortfall leaves the cursor after its marker";
            }
        }
    }
}

// ---- objects ----

TEST(AmfCodec, ObjectReaderEndsAndRepeats)
{
    // Without its end marker at the end of the buffer.
    EXPECT_EQ(readValue(cat({{0x03}, amf0::key("a"), amf0::number(1)}))->result, 1);
    // An empty key with no end marker after it is not an ending: the object still fails at the end
    // of the buffer.
    EXPECT_EQ(readValue(cat({{0x03}, amf0::key("a"), amf0::number(1), {0x00, 0x00}}))->result, 1);
    // An ECMA array marker followed by only 3 of its 4 count bytes.
    EXPECT_EQ(readValue({0x08, 0x00, 0x00, 0x00})->result, 1);            // ECMA count cut
    // A key that claims 5 bytes but has only 2 must fail instead of reading past the buffer.
    EXPECT_EQ(readValue(cat({{0x03}, be(5, 2), str("ab")}))->result, 1);  // key cut

    // The end marker after a non-empty key still ends the object.
    auto r = readValue(cat({{0x03}, amf0::key("a"), amf0::number(1), amf0::key("zz"), {0x09}, {0x05}}));
    // The 0x09 after "zz" ends the object, so the key zz has no value and is dropped, and the 0x05
    // after the object is left unread.
    ASSERT_EQ(r->result, 0);
    // Marker 1, key "a" 3 (2-byte length plus one byte), Number 9, key "zz" 4, end marker 1: 18
    // bytes; the trailing null is not read.
    EXPECT_EQ(r->pos(), 1u + 3 + 9 + 4 + 1);
    EXPECT_EQ(amfDataObjGetCount(reinterpret_cast<AMFDataObj *>(r->value.get())), 1u);

    // A repeated key holds one entry with the later value, at the first position.
    auto rep = readValue(amf0::object({{"a", amf0::number(1)}, {"b", amf0::number(2)}, {"a", amf0::string("late")}}));
    ASSERT_EQ(rep->result, 0);
    auto *o = reinterpret_cast<AMFDataObj *>(rep->value.get());
    ASSERT_EQ(amfDataObjGetCount(o), 2u);
    const char *keys[4] = {};
    ASSERT_EQ(amfDataObjGetKeys(o, keys, 4), 2u);
    EXPECT_STREQ(keys[0], "a");
    EXPECT_STREQ(keys[1], "b");
    const char *s = nullptr;
    ASSERT_EQ(amfDataObjGetString(o, "a", &s), 0);
    EXPECT_STREQ(s, "late");
}

// The expected object is built with amfDataObjPutChild from the same keys and values, and both
// objects must encode to identical bytes, so order, replacement and NULL keys all have to match.
TEST(AmfCodec, ObjectWithManyRepeatedAndDistinctKeysReadsLikePuts)
{
    // The reader's key index must agree with amfDataObjPutChild: keys of every
    // length from 2 to 26 bytes, NULL keys, and keys cut at a NUL on the wire.
    Bytes body{0x03};
    AMFDataObj *expected = amfDataObjNew();
    // 3000 entries over 1000 ids: 7 and 1000 share no factor, so each id comes up three times, at
    // i, i + 1000 and i + 2000, and each later entry replaces the earlier value.
    for (int i = 0; i < 3000; ++i) {
        const int id = (i * 7) % 1000;
        // id % 23 leading 'p' bytes, a 'k' and 1 to 3 digits give keys of 2 bytes (id 0, "k0") up
        // to 26 bytes (22 'p', 'k' and three digits).
        std::string k = std::string(size_t(id % 23), 'p') + "k" + std::to_string(id);
        // An empty key goes on the wire as a zero length and is put as NULL, so the reader's empty
        // key must match the NULL key of a put.
        if (i % 11 == 0)
            k.clear();  // NULL key entries too
        std::string wire = k;
        // Every thirteenth non-empty key carries a NUL and "tail" on the wire, while the expected
        // object gets the key without them.
        if (!k.empty() && i % 13 == 0)
            wire += std::string(1, '\0') + "tail";
        body.insert(body.end(), {uint8_t(wire.size() >> 8), uint8_t(wire.size())});
        body.insert(body.end(), wire.begin(), wire.end());
        Bytes n = amf0::number(i);
        body.insert(body.end(), n.begin(), n.end());
        EXPECT_EQ(0, amfDataObjPutChild(expected, k.empty() ? nullptr : k.c_str(), H(amfDataItemNewNumber(i))));
    }
    // Without the end marker the reader would fail at the end of the buffer.
    body.insert(body.end(), amf0::kObjectEnd.begin(), amf0::kObjectEnd.end());
    auto r = readValue(body);
    ASSERT_EQ(r->result, 0);
    ValuePtr e(H(expected));
    EXPECT_EQ(serialize(r->value.get()), serialize(e.get()));
}

// Each length gets two entries: the key itself, and a distinct "cutN" key followed on the wire by
// a NUL and that key again; lookups use the text before the NUL, so both must be found by their
// own names.
TEST(AmfCodec, ReadKeysOfEveryLengthAreFoundByLookups)
{
    // The reader hashes a received key while it looks for a NUL in it; lookups hash
    // the key text. Both must agree for every key length (1 to 40 bytes: one word,
    // two words, the loop), also for a key cut at a NUL on the wire.
    Bytes body{0x03};
    std::vector<std::string> keys;
    for (size_t length = 1; length <= 40; ++length) {
        std::string k;
        // Letters are varied with position and length so that keys of the same length differ in
        // their content.
        for (size_t i = 0; i < length; ++i)
            k += char('a' + (i * 7 + length) % 26);
        const std::string cut = "cut" + std::to_string(length);
        std::string cutAtNul = cut;
        cutAtNul.append(1, '\0').append(k);
        for (const std::string &wire : {k, cutAtNul}) {
            body.insert(body.end(), {uint8_t(wire.size() >> 8), uint8_t(wire.size())});
            body.insert(body.end(), wire.begin(), wire.end());
            Bytes n = amf0::number(double(keys.size()));
            body.insert(body.end(), n.begin(), n.end());
            // The keys vector records the name each entry must be found by, and its index is the
            // number stored on the wire for that entry.
            keys.push_back(wire == k ? k : cut);
        }
    }
    body.insert(body.end(), amf0::kObjectEnd.begin(), amf0::kObjectEnd.end());
    auto r = readValue(body);
    ASSERT_EQ(r->result, 0);
    auto *o = reinterpret_cast<AMFDataObj *>(r->value.get());
    // 40 lengths times 2 entries gives 80 keys; all are distinct, so none replaces another.
    ASSERT_EQ(amfDataObjGetCount(o), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        double d = -1;
        ASSERT_EQ(amfDataObjGetNumber(o, keys[i].c_str(), &d), 0) << keys[i];
        EXPECT_EQ(d, double(i)) << keys[i];
    }
}

// Covers the rules of putting into an object: a NULL value is refused, the same value put twice
// stays alive, a new value replaces and frees the old, and keys longer than 65535 bytes are
// refused.
TEST(AmfCodec, ObjectPutGetAndRemove)
{
    ValuePtr holder(H(amfDataObjNew()));
    auto *o = reinterpret_cast<AMFDataObj *>(holder.get());
    EXPECT_EQ(amfDataObjPutChild(o, "x", nullptr), 1) << "a key without a value is refused";
    EXPECT_EQ(amfDataObjGetCount(o), 0u);

    AMFData *n = H(amfDataItemNewNumber(3));
    ASSERT_EQ(amfDataObjPutChild(o, "x", n), 0);
    // Putting the pointer the object already holds must not free it; the lookup below would then
    // read freed memory.
    EXPECT_EQ(amfDataObjPutChild(o, "x", n), 0) << "the same value again stays alive";
    double d = 0;
    ASSERT_EQ(amfDataObjGetNumber(o, "x", &d), 0);
    EXPECT_EQ(d, 3);
    ASSERT_EQ(amfDataObjPutChild(o, "x", H(amfDataItemNewNumber(4))), 0);  // replaces and frees 3
    ASSERT_EQ(amfDataObjGetNumber(o, "x", &d), 0);
    EXPECT_EQ(d, 4);
    EXPECT_EQ(amfDataObjGetCount(o), 1u);

    // 65536 bytes cannot be written in the 2-byte key length, so the put fails with 1, and the
    // refused value stays with the caller, who destroys it.
    std::string longKey(65536, 'k');
    AMFData *refused = H(amfDataItemNewNull());
    EXPECT_EQ(amfDataObjPutChild(o, longKey.c_str(), refused), 1);
    refused->destroy(refused);
    std::string maxKey(65535, 'k');
    EXPECT_EQ(amfDataObjPutChild(o, maxKey.c_str(), H(amfDataItemNewNull())), 0);

    ASSERT_EQ(amfDataObjPutChild(o, "ecma", H(amfDataMixedArrayNew())), 0);
    ASSERT_EQ(amfDataObjPutChild(o, "obj", H(amfDataObjNew())), 0);
    AMFDataObj *child = nullptr;
    // amfDataObjGetObj reports 1 for an ECMA array, unlike amfDataListGetObj, which accepts one.
    EXPECT_EQ(amfDataObjGetObj(o, "ecma", &child), 1);
    EXPECT_EQ(amfDataObjGetObj(o, "obj", &child), 0);
    const char *s = nullptr;
    EXPECT_EQ(amfDataObjGetString(o, "x", &s), 1);
    EXPECT_EQ(amfDataObjGetNumber(o, "missing", &d), 1);

    EXPECT_EQ(amfDataObjRemoveChild(o, "missing", true), 1);
    // Removing the last entry leaves x, the 65535-byte key and ecma; the put that follows checks
    // that appending still works after the tail entry is gone.
    EXPECT_EQ(amfDataObjRemoveChild(o, "obj", true), 0);  // the last entry
    EXPECT_EQ(amfDataObjGetCount(o), 3u);
    ASSERT_EQ(amfDataObjPutChild(o, "after", H(amfDataItemNewNull())), 0);  // tail still right
    const char *keys[8] = {};
    ASSERT_EQ(amfDataObjGetKeys(o, keys, 8), 4u);
    EXPECT_STREQ(keys[3], "after");
    // A capacity of 0 copies nothing and reports 0.
    EXPECT_EQ(amfDataObjGetKeys(o, keys, 0), 0u);

    AMFData *kept = amfDataObjGetChild(o, "x");
    // With false the value is only unlinked, so the caller must destroy it.
    EXPECT_EQ(amfDataObjRemoveChild(o, "x", false), 0);
    kept->destroy(kept);  // still ours
}

// The three kinds of object go through the same put, replace, remove and re-put sequence and must
// give the same keys, values and order.
TEST(AmfCodec, ObjectKeysMatchOnEveryByte)
{
    // Keys alike in length, first byte or prefix stay apart; the empty key and
    // the NULL key are two keys. Entries read from the wire and entries put
    // afterwards are found alike, in a received object, one made by
    // amfDataObjNew and one in the caller's memory. A key removed and put
    // again gets one new entry at the end.
    const char *const keys[] = {"audioCodecs", "videoCodecs", "audioCodecx", "a", "b", "ab", "abc", "", nullptr};
    // Received reads the two first entries off the wire; New puts them into a heap object;
    // CallerMemory puts them into a stack record set up with amfDataObjInit.
    enum class Made { Received, New, CallerMemory };
    for (Made made : {Made::Received, Made::New, Made::CallerMemory}) {
        SCOPED_TRACE(int(made));
        std::unique_ptr<ValueRead> read;
        ValuePtr built;
        // Initialized only in the CallerMemory case, and only then destroyed at the end of the
        // iteration.
        AMFDataObj local;
        AMFDataObj *o = nullptr;
        if (made == Made::Received) {
            read = readValue(amf0::object({{"audioCodecs", amf0::number(1)}, {"ab", amf0::number(2)}}));
            ASSERT_EQ(read->result, 0);
            o = reinterpret_cast<AMFDataObj *>(read->value.get());
        } else {
            if (made == Made::New) {
                built.reset(H(amfDataObjNew()));
                o = reinterpret_cast<AMFDataObj *>(built.get());
            } else {
                amfDataObjInit(&local);
                o = &local;
            }
            ASSERT_EQ(amfDataObjPutChild(o, "audioCodecs", H(amfDataItemNewNumber(1))), 0);
            ASSERT_EQ(amfDataObjPutChild(o, "ab", H(amfDataItemNewNumber(2))), 0);
        }
        // Round 0 stores i and round 1 stores 10 + i; every key, including audioCodecs and ab from
        // the first entries, must end with 10 + i and the count must stay at nine.
        for (int round = 0; round < 2; ++round) {  // put, then put again: replaced in place
            for (size_t i = 0; i < std::size(keys); ++i)
                ASSERT_EQ(amfDataObjPutChild(o, keys[i], H(amfDataItemNewNumber(double(10 * round + i)))), 0);
        }
        EXPECT_EQ(amfDataObjGetCount(o), std::size(keys));
        for (size_t i = 0; i < std::size(keys); ++i) {
            SCOPED_TRACE(i);
            auto *v = reinterpret_cast<AMFDataItem *>(amfDataObjGetChild(o, keys[i]));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(amfDataItemGetNumber(v), double(10 + i));
        }
        EXPECT_EQ(amfDataObjGetChild(o, "audioCodec"), nullptr);
        EXPECT_EQ(amfDataObjGetChild(o, "abcd"), nullptr);
        const char *first[2] = {};
        // Replacing in place keeps each key at the position of its first insert, so the first two
        // entries are still first.
        ASSERT_EQ(amfDataObjGetKeys(o, first, 2), 2u);
        EXPECT_STREQ(first[0], "audioCodecs");  // the first entries keep their places
        EXPECT_STREQ(first[1], "ab");
        // The empty key and the NULL key are separate: after "" is removed the NULL entry is still
        // there, and removing both brings nine entries down to seven.
        EXPECT_EQ(amfDataObjRemoveChild(o, "", true), 0);
        EXPECT_NE(amfDataObjGetChild(o, nullptr), nullptr);
        EXPECT_EQ(amfDataObjRemoveChild(o, nullptr, true), 0);
        EXPECT_EQ(amfDataObjGetCount(o), std::size(keys) - 2);
        // Removed and put back twice, ab gets one new entry at the end, index 6 of seven, and
        // holds the second value, 31.
        EXPECT_EQ(amfDataObjRemoveChild(o, "ab", true), 0);
        ASSERT_EQ(amfDataObjPutChild(o, "ab", H(amfDataItemNewNumber(30))), 0);
        ASSERT_EQ(amfDataObjPutChild(o, "ab", H(amfDataItemNewNumber(31))), 0);
        EXPECT_EQ(amfDataObjGetCount(o), std::size(keys) - 2);
        const char *all[std::size(keys)] = {};
        ASSERT_EQ(amfDataObjGetKeys(o, all, std::size(keys)), std::size(keys) - 2);
        EXPECT_STREQ(all[std::size(keys) - 3], "ab");
        double d = 0;
        ASSERT_EQ(amfDataObjGetNumber(o, "ab", &d), 0);
        EXPECT_EQ(d, 31);
        // A caller-memory record is released through its own destroy operation; the heap and
        // received objects are freed by their owners.
        if (made == Made::CallerMemory)
            local.head.destroy(&local.head);
    }
}

// Clearing the serialize operation makes a child silent: its key, its value and its place in a
// list all disappear from the output.
TEST(AmfCodec, WriterSkipsEntriesAndChildrenWithoutValue)
{
    // A value record without a serialize operation contributes nothing, and its key
    // is not written either.
    AMFDataItem *mute = amfDataItemNewNull();
    mute->head.serialize = nullptr;
    ValuePtr o(H(amfDataObjNew()));
    EXPECT_EQ(0, amfDataObjPutChild(reinterpret_cast<AMFDataObj *>(o.get()), "gone", H(mute)));
    EXPECT_EQ(0, amfDataObjPutChild(reinterpret_cast<AMFDataObj *>(o.get()), "kept", H(amfDataItemNewNull())));
    // Only the kept entry is written, and its key with it.
    EXPECT_EQ(serialize(o.get()), amf0::object({{"kept", amf0::kNull}}));

    AMFDataItem *mute2 = amfDataItemNewNull();
    mute2->head.serialize = nullptr;
    ValuePtr l(H(amfDataArrayNew()));
    EXPECT_EQ(0, amfDataListAddChild(reinterpret_cast<AMFDataList *>(l.get()), H(mute2)));
    EXPECT_EQ(0, amfDataListAddChild(reinterpret_cast<AMFDataList *>(l.get()), H(amfDataItemNewNull())));
    EXPECT_EQ(serialize(l.get()), amf0::strictArray({amf0::kNull}));
}

// A value of its own kind, written through its own serialize operation.
void writeTwoBytes(AMFData *, AMFDataContextSerialize *context)
{
    // Static so the bytes outlive the call; one byteBufferPutBytes call puts the two bytes as a
    // single field.
    static const uint8_t bytes[2] = {0x05, 0x06};
    byteBufferPutBytes(amfDataContextSerializeGetByteBuffer(context), bytes, 2);
}

// Each entry in the fields list is one write made by the writer; a wrapped buffer must hold
// exactly those fields that fit in order, skipping ones too large yet taking smaller ones after
// them.
TEST(AmfCodec, WriterPutsWholeFieldsWhateverRoomTheBufferHas)
{
    // A body with every scalar kind, keys of several lengths, texts around the
    // writer's copy sizes, nested containers and a value of a foreign kind. The
    // writer puts each field (marker, length, text, number, key...) whole or not
    // at all, so a wrapped buffer of any size holds exactly the fields that fit
    // in order, and a growing buffer holds all of them.
    const std::string t40(40, 'a');
    const std::string t20(20, 'b');
    const std::string k17(17, 'k');
    ListPtr body(amfDataListNew());
    std::vector<Bytes> fields;
    // Adds a top-level value and records its fields in writing order.
    auto add = [&](AMFData *v, std::initializer_list<Bytes> f) {
        ASSERT_EQ(amfDataListAddChild(body.get(), v), 0);
        fields.insert(fields.end(), f);
    };
    add(H(amfDataItemNewChars("connect")), {{0x02}, be(7, 2), str("connect")});
    add(H(amfDataItemNewNumber(1)), {{0x00}, dbl(1)});
    AMFDataObj *o = amfDataObjNew();
    std::vector<Bytes> objectFields = {{0x03}};
    // Puts one entry and records its key fields (2-byte length, then the text when there is any)
    // ahead of the value's fields.
    auto put = [&](const char *k, AMFData *v, std::initializer_list<Bytes> f) {
        ASSERT_EQ(amfDataObjPutChild(o, k, v), 0);
        const std::string ks = k != nullptr ? k : "";
        // A NULL key is recorded as length 0 with no text, matching what the writer puts for it.
        objectFields.push_back(be(ks.size(), 2));
        if (!ks.empty())
            objectFields.push_back(str(ks));
        objectFields.insert(objectFields.end(), f);
    };
    put("app", H(amfDataItemNewString(t40.data(), uint32_t(t40.size()))), {{0x02}, be(40, 2), str(t40)});
    put("mid", H(amfDataItemNewString(t20.data(), uint32_t(t20.size()))), {{0x02}, be(20, 2), str(t20)});
    put("ab", H(amfDataItemNewChars("xy")), {{0x02}, be(2, 2), str("xy")});
    put("e", H(amfDataItemNewChars("")), {{0x02}, be(0, 2)});
    put(k17.c_str(), H(amfDataItemNewNumber(-2.5)), {{0x00}, dbl(-2.5)});
    put("fpad", H(amfDataItemNewBoolean(1)), {{0x01}, {0x01}});
    // The millisecond double is its own field, and only the low 16 bits of the offset are written.
    put("date", H(amfDataItemNewDate(0x12345, 1.5)), {{0x0B}, dbl(1.5), {0x23, 0x45}});
    put(nullptr, H(amfDataItemNewNull()), {{0x05}});
    AMFDataItem *integer = amfDataItemNew(AMFDataTypeInteger);
    integer->scalar.integer = 7;
    // The private integer is written as marker 0x20 followed by its value as an 8-byte double.
    put("int", H(integer), {{0x20}, dbl(7)});
    put("long", H(amfDataItemNewLongString("abc", 3)), {{0x0C}, be(3, 4), str("abc")});
    put("xml", H(amfDataItemNewXML("<a/>", 4)), {{0x0F}, be(4, 4), str("<a/>")});
    AMFDataList *array = amfDataArrayNew();
    ASSERT_EQ(amfDataListAddChild(array, H(amfDataItemNewNumber(2))), 0);
    ASSERT_EQ(amfDataListAddChild(array, H(amfDataItemNewChars("y"))), 0);
    // A strict array writes its marker, a 4-byte count of 2, then each child's fields in turn.
    put("arr", H(array), {{0x0A}, be(2, 4), {0x00}, dbl(2), {0x02}, be(1, 2), str("y")});
    AMFDataObj *ecma = amfDataMixedArrayNew();
    ASSERT_EQ(amfDataObjPutChild(ecma, "q", H(amfDataItemNewUndefined())), 0);
    // The ECMA array writes its count of 1, then the key q and an Undefined, then its own end
    // marker.
    put("ecma", H(ecma), {{0x08}, be(1, 4), be(1, 2), str("q"), {0x06}, amf0::kObjectEnd});
    AMFDataItem *foreign = amfDataItemNewNull();
    foreign->head.serialize = writeTwoBytes;
    // The foreign value writes its two bytes as one field through writeTwoBytes, not through the
    // Null writer.
    put("own", H(foreign), {{0x05, 0x06}});
    objectFields.push_back(amf0::kObjectEnd);
    ASSERT_EQ(amfDataListAddChild(body.get(), H(o)), 0);
    fields.insert(fields.end(), objectFields.begin(), objectFields.end());
    add(H(amfDataItemNewUndefined()), {{0x06}});

    // The whole body is all fields joined, which is what a buffer that can grow must hold.
    Bytes whole;
    for (const Bytes &f : fields)
        whole.insert(whole.end(), f.begin(), f.end());

    // A buffer that grows: from no memory at all, and from the default size.
    for (uint32_t start : {0u, 2048u}) {
        // The context's own buffer is replaced by one of the given starting size, so growth is
        // tested from 0 bytes and from 2048.
        ContextPtr c(amfDataContextSerializeNew());
        byteBufferDestroy(c->buffer);
        c->buffer = byteBufferNewLen(start);
        amfDataListSerialize(body.get(), c.get());
        ByteBuffer *b = amfDataContextSerializeGetByteBuffer(c.get());
        EXPECT_EQ(Bytes(byteBufferGetBuffer(b), byteBufferGetBuffer(b) + byteBufferGetLimit(b)), whole) << start;
        EXPECT_EQ(byteBufferGetPos(b), whole.size());
    }

    // Wrapped memory of every size up to the whole body and one more.
    for (size_t size = 0; size <= whole.size() + 1; ++size) {
        // Sizes run from 0 to one byte past the body, so an exact fit and spare room are both
        // checked.
        SCOPED_TRACE(size);
        // Bytes the writer never reaches must keep the fill value.
        Bytes expected(size, 0xEE);
        size_t pos = 0;
        for (const Bytes &f : fields) {
            // pos never exceeds size, so size - pos cannot wrap; a field is placed only when it
            // fits whole in what is left.
            if (f.size() <= size - pos) {
                std::memcpy(expected.data() + pos, f.data(), f.size());
                pos += f.size();
            }
        }
        // The memory is exactly size bytes, so a write past it would be reported by the address
        // sanitizer.
        Bytes memory(size, 0xEE);
        // Zero-size memory wraps NULL instead of the empty vector's data pointer.
        ContextPtr c(amfDataContextSerializeWrap(memory.empty() ? nullptr : memory.data(), uint32_t(size)));
        amfDataListSerialize(body.get(), c.get());
        // ASSERT stops the loop at the first wrong size, so one failing size does not flood the
        // output.
        ASSERT_EQ(memory, expected);
        ASSERT_EQ(byteBufferGetPos(amfDataContextSerializeGetByteBuffer(c.get())), pos);
    }
}

// ---- lists and limits ----

TEST(AmfCodec, ListHoldsAtMost49Children)
{
    // A list accepts 49 children, refuses a NULL child and a fiftieth one, and every getter
    // refuses any index from 49 up.
    ListPtr l(amfDataListNew());
    EXPECT_EQ(amfDataListAddChild(l.get(), nullptr), 1);
    for (int i = 0; i < 49; ++i)
        ASSERT_EQ(amfDataListAddChild(l.get(), H(amfDataItemNewNumber(i))), 0);
    // The refused child stays with the caller, who destroys it.
    AMFData *fiftieth = H(amfDataItemNewNumber(50));
    EXPECT_EQ(amfDataListAddChild(l.get(), fiftieth), 1);
    fiftieth->destroy(fiftieth);  // not taken
    EXPECT_EQ(amfDataListGetCount(l.get()), 49u);

    // UINT32_MAX is included so an index check that adds to the index would be caught.
    for (uint32_t index : {49u, 50u, 1000u, UINT32_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(amfDataListGetChild(l.get(), index), nullptr);
        const char *s = nullptr;
        double d = 0;
        AMFDataObj *o = nullptr;
        EXPECT_EQ(amfDataListGetString(l.get(), index, &s), 1);
        EXPECT_EQ(amfDataListGetNumber(l.get(), index, &d), 1);
        EXPECT_EQ(amfDataListGetObj(l.get(), index, &o), 1);
    }
    double d = 0;
    ASSERT_EQ(amfDataListGetNumber(l.get(), 48, &d), 0);
    EXPECT_EQ(d, 48);
}

// 60 strings are read but only 49 are kept; the body reader still consumes every byte, and the
// rest are freed.
TEST(AmfCodec, ReadersKeep49ValuesAndFreeTheRest)
{
    Bytes body;
    for (int i = 0; i < 60; ++i) {
        Bytes s = amf0::string("v" + std::to_string(i));  // owned texts: a leak would show
        body.insert(body.end(), s.begin(), s.end());
    }
    // Success with the cursor at the end: the extra values are read and dropped, not left unread.
    auto p = parseBody(body);
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(amfDataListGetCount(p->list.get()), 49u);
    EXPECT_EQ(p->pos(), body.size());

    // A strict array that declares 60 values holds only 49, with v48 as its last.
    auto a = readValue(cat({{0x0A}, be(60, 4), body}));
    ASSERT_EQ(a->result, 0);
    auto *arr = reinterpret_cast<AMFDataList *>(a->value.get());
    EXPECT_EQ(arr->isArray, 1);
    EXPECT_EQ(amfDataListGetCount(arr), 49u);
    const char *s = nullptr;
    ASSERT_EQ(amfDataListGetString(arr, 48, &s), 0);
    EXPECT_STREQ(s, "v48");
}

// A body of an ECMA array, an object and a null: amfDataListGetObj gives 0 for the first two and 1
// for the null.
TEST(AmfCodec, ListGetObjAcceptsEcmaArrays)
{
    auto p = parseBody(cat({amf0::ecmaArray({}), amf0::object({}), amf0::kNull}));
    ASSERT_EQ(p->result, 0);
    AMFDataObj *o = nullptr;
    EXPECT_EQ(amfDataListGetObj(p->list.get(), 0, &o), 0);
    EXPECT_EQ(amfDataListGetObj(p->list.get(), 1, &o), 0);
    EXPECT_EQ(amfDataListGetObj(p->list.get(), 2, &o), 1);
}

// A failure inside nested containers gives no value at all, while a body read keeps the values
// finished before the failing one.
TEST(AmfCodec, FailedContainersYieldNoValue)
{
    // An array whose third value is refused, inside an object: nothing comes back
    // and the partial results are freed (the sanitizer build checks for leaks).
    auto r = readValue(cat(
        {{0x03}, amf0::key("a"), {0x0A}, be(3, 4), amf0::string("x"), amf0::string("y"), {0x07}, amf0::kObjectEnd}));
    // The 0x07 Reference as the array's third value fails the array and the object around it.
    EXPECT_EQ(r->result, 1);
    EXPECT_EQ(r->value, nullptr);
    // The object fails at 0x0D under key b, so only the leading "keep" string stays in the list.
    auto p = parseBody(cat({amf0::string("keep"),
                            {0x03},
                            amf0::key("a"),
                            amf0::string("lost"),
                            amf0::key("b"),
                            {0x0D},
                            amf0::kObjectEnd}));
    EXPECT_EQ(p->result, 1);
    EXPECT_EQ(amfDataListGetCount(p->list.get()), 1u);
}

// ---- nesting depth ----

Bytes nestedObjects(int levels)
{
    // Each level opens an object with the key "a", the innermost value is a null, and one end
    // marker closes each level.
    Bytes out;
    for (int i = 0; i < levels; ++i)
        out.insert(out.end(), {0x03, 0x00, 0x01, 'a'});
    // The innermost value.
    out.push_back(0x05);
    for (int i = 0; i < levels; ++i)
        out.insert(out.end(), amf0::kObjectEnd.begin(), amf0::kObjectEnd.end());
    return out;
}

// A strict array of count 1 per level needs no closing bytes.
Bytes nestedArrays(int levels)
{
    Bytes out;
    for (int i = 0; i < levels; ++i)
        out.insert(out.end(), {0x0A, 0x00, 0x00, 0x00, 0x01});
    out.push_back(0x05);
    return out;
}

// Object and ECMA array levels each push an end marker onto the front of the tail; strict array
// levels add none.
Bytes nestedMixed(int levels)
{
    // object, ECMA array, strict array in turn
    Bytes head, tail;
    for (int i = 0; i < levels; ++i) {
        switch (i % 3) {
            case 0:
                head.insert(head.end(), {0x03, 0x00, 0x01, 'o'});
                // Inserting at the front keeps the tail in closing order, innermost first.
                tail.insert(tail.begin(), amf0::kObjectEnd.begin(), amf0::kObjectEnd.end());
                break;
            case 1:
                // ECMA header: marker, 4-byte count of 1, then the key "e".
                head.insert(head.end(), {0x08, 0, 0, 0, 1, 0x00, 0x01, 'e'});
                tail.insert(tail.begin(), amf0::kObjectEnd.begin(), amf0::kObjectEnd.end());
                break;
            default:
                head.insert(head.end(), {0x0A, 0x00, 0x00, 0x00, 0x01});
                break;
        }
    }
    return cat({head, {0x05}, tail});
}

// For each shape, AMF_DATA_MAX_DEPTH levels read, one more level is refused and leaves the body
// empty, and 5000 levels must fail instead of exhausting the stack.
TEST(AmfCodec, NestingDepthIsCappedAt32)
{
    for (auto make : {nestedObjects, nestedArrays, nestedMixed}) {
        auto ok = parseBody(make(AMF_DATA_MAX_DEPTH));
        EXPECT_EQ(ok->result, 0);
        EXPECT_EQ(amfDataListGetCount(ok->list.get()), 1u);
        auto deep = parseBody(make(AMF_DATA_MAX_DEPTH + 1));
        EXPECT_EQ(deep->result, 1);
        EXPECT_EQ(amfDataListGetCount(deep->list.get()), 0u);
        auto hostile = parseBody(make(5000));  // would overflow an unbounded recursion
        EXPECT_EQ(hostile->result, 1);
    }
    // A value built by the caller at depth 33 is written, but not read back.
    AMFDataObj *top = amfDataObjNew();
    AMFDataObj *cur = top;
    // The top object plus AMF_DATA_MAX_DEPTH nested ones gives one level past the limit; the
    // writer takes it, but the reader refuses the bytes.
    for (int i = 1; i < AMF_DATA_MAX_DEPTH + 1; ++i) {
        AMFDataObj *next = amfDataObjNew();
        EXPECT_EQ(0, amfDataObjPutChild(cur, "a", H(next)));
        cur = next;
    }
    ValuePtr v(H(top));
    EXPECT_EQ(readValue(serialize(v.get()))->result, 1);
}

// ---- hostile lengths ----

#ifdef AMF_TEST_ALLOC_HOOKS
size_t gLargestAllocation = 0;
// Set only around the read, so allocations made by the test itself are not counted.
bool gWatching = false;
// Records the largest single allocation while watching; the free hook does nothing.
void onMalloc(const volatile void *, size_t size)
{
    if (gWatching && size > gLargestAllocation)
        gLargestAllocation = size;
}
void onFree(const volatile void *)
{
}
#endif

// Each input declares a length or count far beyond the bytes that follow; the read must fail with
// no values and, where the hooks are installed, no single allocation of 4096 bytes or more.
TEST(AmfCodec, HostileLengthsAllocateNothing)
{
    const Bytes cases[] = {
        cat({{0x0C}, be(0xFFFFFFFF, 4), str("abc")}),
        cat({{0x0F}, be(0xFFFFFFFF, 4)}),
        cat({{0x02}, be(0xFFFF, 2), str("abc")}),
        cat({{0x0A}, be(0xFFFFFFFF, 4), {0x05, 0x05}}),
        cat({{0x03}, be(0xFFFF, 2), str("ab")}),
        cat({{0x08}, be(0xFFFFFFFF, 4), be(0xFFFF, 2)}),
        cat({{0x03}, amf0::key("a"), {0x0C}, be(0xFFFFFFF0, 4), amf0::kObjectEnd}),
    };
#ifdef AMF_TEST_ALLOC_HOOKS
    // Static, so the hooks are installed once per process; installed records whether the runtime
    // accepted them, and the size check runs only then.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
#endif
    for (const auto &in : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        // Wrapped over a copy so the read cannot change the table entry.
        Bytes copy = in;
        ContextPtr c(amfDataContextSerializeWrap(copy.data(), uint32_t(copy.size())));
#ifdef AMF_TEST_ALLOC_HOOKS
        // Reset before each case so the bound applies to one read at a time.
        gLargestAllocation = 0;
        gWatching = true;
#endif
        AMFDataList *l = nullptr;
        int result = amfDataListDeserialize(c.get(), &l);
#ifdef AMF_TEST_ALLOC_HOOKS
        gWatching = false;
        if (installed)
            EXPECT_LT(gLargestAllocation, 4096u);
#endif
        EXPECT_EQ(result, 1);
        // A failed body read still hands back a list, which is empty here and then destroyed.
        EXPECT_EQ(amfDataListGetCount(l), 0u);
        amfDataListDestroy(l);
    }
}

// ---- scalars ----

TEST(AmfCodec, ScalarGetters)
{
    // Each scalar with the number and boolean its getters must give.
    struct Case {
        AMFDataItem *item;
        double number;
        int boolean;
    };
    AMFDataItem *integer = amfDataItemNew(AMFDataTypeInteger);
    integer->scalar.integer = -12;
    // Only String and Long String texts are parsed: "2.5e1" gives 25 and "7" gives 7, while XML
    // "9" gives 0; "yes", "True", "t" and "Y7" read as true, and a Boolean returns its stored
    // value 2.
    const Case cases[] = {
        {amfDataItemNewNumber(2.5), 2.5, 0},      {amfDataItemNewChars("2.5e1"), 25, 0},
        {amfDataItemNewChars("yes"), 0, 1},       {amfDataItemNewChars("True"), 0, 1},
        {amfDataItemNewChars("t"), 0, 1},         {amfDataItemNewChars("no"), 0, 0},
        {amfDataItemNewChars(""), 0, 0},          {amfDataItemNewLongString("Y7", 2), 0, 1},
        {amfDataItemNewLongString("7", 1), 7, 0}, {amfDataItemNewXML("9", 1), 0, 0},
        {amfDataItemNewBoolean(2), 0, 2},         {integer, -12, 0},
        {amfDataItemNewDate(0, 99), 0, 0},        {amfDataItemNewNull(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item->head.objectType);
        EXPECT_EQ(amfDataItemGetNumber(c.item), c.number);
        EXPECT_EQ(amfDataItemGetBoolean(c.item), c.boolean);
        amfDataItemDestroy(c.item);
    }
    // amfDataItemNewChars refuses NULL, and amfDataItemGetString gives NULL for no item and for a
    // non-text item.
    EXPECT_EQ(amfDataItemNewChars(nullptr), nullptr);
    EXPECT_EQ(amfDataItemGetString(nullptr), nullptr);
    ValuePtr n(H(amfDataItemNewNumber(1)));
    EXPECT_EQ(amfDataItemGetString(reinterpret_cast<AMFDataItem *>(n.get())), nullptr);
    // Types 0 to 39 are checked; only the scalar markers in the list count as items, while
    // containers and unsupported markers do not.
    for (int32_t t = 0; t < 40; ++t) {
        bool item = t == 0 || t == 1 || t == 2 || t == 5 || t == 6 || t == 11 || t == 12 || t == 15 || t == 32;
        EXPECT_EQ(amfDataIsItem(t), item ? 1 : 0) << t;
    }
}

// Records set up in caller memory free only what they point to: destroy frees the item's text and
// clears the pointer, and it empties an object or list without freeing the record itself.
TEST(AmfCodec, RecordsInCallerMemoryReleaseOnlyWhatTheyHold)
{
    AMFDataItem item;
    amfDataItemInit(&item, AMFDataTypeString);
    // strdup gives heap text that the item's destroy operation frees.
    item.scalar.string = strdup("owned");
    item.size = 5;
    item.head.destroy(&item.head);
    EXPECT_EQ(item.scalar.string, nullptr);

    AMFDataObj obj;
    amfDataObjInit(&obj);
    EXPECT_EQ(0, amfDataObjPutChild(&obj, "k", H(amfDataItemNewChars("v"))));
    obj.head.destroy(&obj.head);
    // The record is still readable after destroy, and reports no entries.
    EXPECT_EQ(amfDataObjGetCount(&obj), 0u);

    AMFDataList list;
    amfDataArrayInit(&list);
    EXPECT_EQ(list.isArray, 1);
    EXPECT_EQ(0, amfDataListAddChild(&list, H(amfDataItemNewChars("v"))));
    list.head.destroy(&list.head);
    EXPECT_EQ(amfDataListGetCount(&list), 0u);

    // An initialized context with no buffer reads as an empty body and returns 0.
    AMFDataContextSerialize ctx;
    amfDataContextSerializeInit(&ctx);
    AMFDataList *l = nullptr;
    EXPECT_EQ(amfDataListDeserialize(&ctx, &l), 0);  // no buffer reads as empty
    amfDataListDestroy(l);
}

// ---- every value destroyed on its own ----

// A child taken out of its object and destroyed before the object, after it, on
// another thread, or left in it and destroyed with it; the object decoded from the
// wire or built by hand; children of every record size (a number, short and long
// texts, an object, a strict array). Under the address sanitizer no order may
// leak or touch freed memory, and the object left behind must still be whole.
TEST(AmfCodec, ChildDestroyedBeforeAfterOrWithItsParent)
{
    const std::string longText(3000, 'x');  // larger than any pooled record
    // Each child is one key and the bytes of its value, so the object can be decoded from the wire
    // or built from the children read one by one.
    struct Child {
        const char *key;
        Bytes wire;  // its value's encoding
    };
    const Child children[] = {
        {"n", amf0::number(7)},
        {"s", amf0::string("short")},
        {"m", amf0::string(std::string(100, 'm'))},
        {"l", amf0::longString(longText)},
        {"o", amf0::object({{"in", amf0::string("v")}, {"deep", amf0::object({{"z", amf0::number(1)}})}})},
        {"a", amf0::strictArray({amf0::number(1), amf0::string("two"), amf0::kNull})},
    };
    // Encodes the object with every child in table order, leaving out the one named by without,
    // which is what the object must encode to after that child is removed.
    auto objectWire = [&](const char *without) {
        Bytes out{0x03};
        for (const auto &c : children) {
            if (without == nullptr || std::strcmp(c.key, without) != 0)
                out = cat({out, amf0::key(c.key), c.wire});
        }
        return cat({out, amf0::kObjectEnd});
    };
    // The body: a name, then the object; built from its parts when not decoded.
    auto makeBody = [&](bool decoded) -> std::unique_ptr<Parsed> {
        // Decoded: the name and the object are read from one body, so every child comes off the
        // wire.
        if (decoded)
            return parseBody(cat({amf0::string("cmd"), objectWire(nullptr)}));
        // Built: a fresh Parsed with no bytes or context; each child is read on its own and handed
        // to the object with release(), so the object owns it.
        auto p = std::make_unique<Parsed>();
        p->list.reset(amfDataListNew());
        EXPECT_EQ(0, amfDataListAddChild(p->list.get(), H(amfDataItemNewChars("cmd"))));
        AMFDataObj *obj = amfDataObjNew();
        for (const auto &c : children) {
            auto r = readValue(c.wire);
            // r, and the bytes it was read from, go away at the end of the iteration; the child
            // must stay valid afterwards.
            EXPECT_EQ(amfDataObjPutChild(obj, c.key, r->value.release()), 0);
        }
        EXPECT_EQ(0, amfDataListAddChild(p->list.get(), H(obj)));
        p->result = 0;
        return p;
    };
    // The five destruction orders; the two thread orders destroy the child on a new thread and
    // join it before continuing.
    enum class Order { ChildFirst, ParentFirst, ChildOnOtherThread, ParentFirstChildOnOtherThread, WithParent };
    for (bool decoded : {true, false}) {
        for (const auto &c : children) {
            for (Order order : {Order::ChildFirst, Order::ParentFirst, Order::ChildOnOtherThread,
                                Order::ParentFirstChildOnOtherThread, Order::WithParent}) {
                SCOPED_TRACE(testing::Message()
                             << (decoded ? "decoded" : "built") << " child " << c.key << " order " << int(order));
                // A new body for each combination, so no order depends on an earlier one.
                auto body = makeBody(decoded);
                ASSERT_EQ(body->result, 0);
                AMFDataObj *obj = nullptr;
                ASSERT_EQ(amfDataListGetObj(body->list.get(), 1, &obj), 0);
                ASSERT_EQ(serialize(&obj->head), objectWire(nullptr));
                // The child is left in the object and freed with the body.
                if (order == Order::WithParent) {
                    body.reset();
                    continue;
                }
                AMFData *child = amfDataObjGetChild(obj, c.key);
                ASSERT_NE(child, nullptr);
                EXPECT_EQ(serialize(child), c.wire);
                // Unlinked without freeing, so the child now belongs to the test.
                ASSERT_EQ(amfDataObjRemoveChild(obj, c.key, false), 0);
                // The thread gets the child pointer by value and is joined at once, so the destroy
                // is finished before the test goes on.
                auto destroyChild = [&] {
                    if (order == Order::ChildOnOtherThread || order == Order::ParentFirstChildOnOtherThread) {
                        std::thread([child] { child->destroy(child); }).join();
                    } else {
                        child->destroy(child);
                    }
                };
                // Child first: the object must encode without it and still accept a new value
                // under the same key before the body is freed.
                if (order == Order::ChildFirst || order == Order::ChildOnOtherThread) {
                    destroyChild();
                    // The object goes on without it, and takes a new value in its place.
                    EXPECT_EQ(serialize(&obj->head), objectWire(c.key));
                    EXPECT_EQ(amfDataObjPutChild(obj, c.key, H(amfDataItemNewNumber(1))), 0);
                    body.reset();
                } else {
                    // Parent first: the body is freed while the removed child lives, then the
                    // child must still encode to its original bytes.
                    EXPECT_EQ(serialize(&obj->head), objectWire(c.key));
                    body.reset();
                    EXPECT_EQ(serialize(child), c.wire);  // still whole after its parent is gone
                    destroyChild();
                }
            }
        }
    }
}

// ---- text forms ----

TEST(AmfCodec, TextForms)
{
    {
        // Two-digit indices name each child; a non-array list separates children with ",\n" and a
        // strict array with a bare comma, and an empty list gives the empty string.
        ListPtr body(amfDataListNew());
        EXPECT_EQ(0, amfDataListAddChild(body.get(), H(amfDataItemNewNumber(1))));
        EXPECT_EQ(0, amfDataListAddChild(body.get(), H(amfDataItemNewChars("x"))));
        EXPECT_EQ(Text(amfDataArrayToString(body.get())).str(), "[00]: 1,\n[01]: \"x\"");
        body->isArray = 1;
        EXPECT_EQ(Text(amfDataArrayToString(body.get())).str(), "[00]: 1,[01]: \"x\"");
        ListPtr empty(amfDataListNew());
        EXPECT_EQ(Text(amfDataArrayToString(empty.get())).str(), "");
    }
    {
        ValuePtr o(H(amfDataObjNew()));
        auto *obj = reinterpret_cast<AMFDataObj *>(o.get());
        // An object with no entries prints as "{(EMPTY)}".
        EXPECT_EQ(Text(amfDataObjToString(obj)).str(), "{(EMPTY)}");
        EXPECT_EQ(0, amfDataObjPutChild(obj, "a", H(amfDataItemNewNumber(0.5))));
        EXPECT_EQ(0, amfDataObjPutChild(obj, nullptr, H(amfDataItemNewBoolean(1))));
        AMFDataObj *inner = amfDataObjNew();
        EXPECT_EQ(0, amfDataObjPutChild(inner, "u", H(amfDataItemNewUndefined())));
        EXPECT_EQ(0, amfDataObjPutChild(obj, "o", H(inner)));
        // The NULL key is shown as its index, [01]; entries after the first are indented with a
        // newline and a tab, and nested objects print inline.
        EXPECT_EQ(Text(amfDataObjToString(obj)).str(),
                  "{\"a\": 0.5,\n\t      [01]: true,\n\t      \"o\": {\"u\": (UNDEFINED)}}");
    }
    struct Case {
        AMFDataItem *item;
        const char *text;
    };
    AMFDataItem *integer = amfDataItemNew(AMFDataTypeInteger);
    integer->scalar.integer = -3;
    // A Long String record with no text, which prints as "(NULLSTR)".
    AMFDataItem *noText = amfDataItemNew(AMFDataTypeLongString);
    // Large numbers use exponent form, an XML text is quoted like a string, and a MovieClip record
    // prints as an unknown type with its number.
    const Case cases[] = {
        {amfDataItemNewNumber(1e21), "1e+21"},
        {amfDataItemNewNumber(-0.25), "-0.25"},
        {amfDataItemNewBoolean(0), "false"},
        {amfDataItemNewXML("<x/>", 4), "\"<x/>\""},
        {noText, "(NULLSTR)"},
        {amfDataItemNewNull(), "(NULL)"},
        {amfDataItemNewDate(2, 1.5), "{milliseconds: 1.5, offset: 2\n}"},
        {integer, "-3"},
        {amfDataItemNew(AMFDataTypeMovieClip), "(UNKNOWN DATA ITEM TYPE: 4)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Text(amfDataItemToString(c.item)).str(), c.text);
        amfDataItemDestroy(c.item);
    }
    // Placeholders for a child without a text operation.
    ListPtr l(amfDataListNew());
    // Clearing the toString operation makes the list print a placeholder instead of calling
    // through NULL.
    AMFDataItem *silent = amfDataItemNewNull();
    silent->head.toString = nullptr;
    EXPECT_EQ(0, amfDataListAddChild(l.get(), H(silent)));
    EXPECT_EQ(Text(amfDataArrayToString(l.get())).str(), "[00]: (NULLCHILD-TOSTRING)");
}

std::string gPrinted;
// Collects everything the print functions send through the hook.
void capturePrint(const char *text)
{
    gPrinted += text;
}

// The text "%s%n" must come out unchanged, and printing a NULL object prints "NULL"; the hook is
// cleared before the check so later tests print normally.
TEST(AmfCodec, PrintGoesThroughThePrintHook)
{
    zorvSetPrintHook(capturePrint);
    gPrinted.clear();
    ListPtr l(amfDataListNew());
    EXPECT_EQ(0, amfDataListAddChild(l.get(), H(amfDataItemNewChars("%s%n"))));  // data, never a format
    amfDataArrayPrint(l.get());
    amfDataObjPrint(nullptr);
    zorvSetPrintHook(nullptr);
    EXPECT_EQ(gPrinted, "[00]: \"%s%n\"\nNULL\n");
}

// Under a locale with a decimal comma, number and date text must still use a point, and parsing
// "3.75" must still give 3.75.
TEST(AmfCodec, NumbersIgnoreTheProcessLocale)
{
    const char *found = nullptr;
    // The first locale that setlocale accepts is used; the test is skipped if none is installed.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "de_DE"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    }
    if (found == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    ValuePtr n(H(amfDataItemNewNumber(1.5)));
    std::string text = Text(n->toString(n.get())).str();
    ValuePtr d(H(amfDataItemNewDate(0, 2.25)));
    std::string dateText = Text(d->toString(d.get())).str();
    ValuePtr s(H(amfDataItemNewChars("3.75")));
    double parsed = amfDataItemGetNumber(reinterpret_cast<AMFDataItem *>(s.get()));
    // Set back before the checks so the remaining tests run under the "C" numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(text, "1.5") << found;
    EXPECT_EQ(dateText, "{milliseconds: 2.25, offset: 0\n}");
    EXPECT_EQ(parsed, 3.75);
}

// Emptying a context lets it be written again from the start: a second null body leaves a limit of
// 1, not 2. NULL arguments give NULL, -1 or 1, and are ignored by the destroy functions.
TEST(AmfCodec, ContextReuseAndNullArguments)
{
    ContextPtr c(amfDataContextSerializeNew());
    ListPtr l(amfDataListNew());
    EXPECT_EQ(0, amfDataListAddChild(l.get(), H(amfDataItemNewNull())));
    amfDataListSerialize(l.get(), c.get());
    // Without this the second write would follow the first and the limit would be 2.
    amfDataContextSerializeEmpty(c.get());
    amfDataListSerialize(l.get(), c.get());
    EXPECT_EQ(byteBufferGetLimit(amfDataContextSerializeGetByteBuffer(c.get())), 1u);
    EXPECT_EQ(amfDataContextSerializeGetByteBuffer(nullptr), nullptr);
    EXPECT_EQ(amfDataGetObjectType(nullptr), -1);
    amfDataObjSerialize(nullptr, c.get());  // writes nothing
    EXPECT_EQ(byteBufferGetLimit(amfDataContextSerializeGetByteBuffer(c.get())), 1u);
    AMFDataList *out = nullptr;
    // The list may be handed back even on failure, so it is destroyed either way.
    EXPECT_EQ(amfDataListDeserialize(nullptr, &out), 1);
    amfDataListDestroy(out);
    amfDataItemDestroy(nullptr);
    amfDataObjDestroy(nullptr);
    amfDataListDestroy(nullptr);
    amfDataContextSerializeDestroy(nullptr);
}

}  // namespace

// ---- memory bound of a read ----

namespace {
// A strict array of `fanout` strict arrays, `levels` deep: 5 bytes a node on the
// wire, a list record of several hundred bytes in memory.
void appendArrayTree(std::vector<uint8_t> &out, int levels, uint32_t fanout)
{
    out.push_back(0x0A);
    // The innermost arrays declare 0 values, so a tree of n levels has n + 1 levels of arrays.
    const uint32_t count = levels > 0 ? fanout : 0;
    // The count goes out as 4 bytes, most significant first.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(count >> shift));
    for (uint32_t i = 0; i < count; ++i)
        appendArrayTree(out, levels - 1, fanout);
}
}  // namespace

// Depth alone stays inside the limit here; what is refused is the memory that many small arrays
// would take, while a tree one level smaller still reads.
TEST(AmfCodec, NestedEmptyArraysCannotMultiplyMemory)
{
    // 120100 arrays in about 600 KB would hold some 50 MB of records: refused.
    std::vector<uint8_t> bomb;
    // 1 + 49 + 2401 + 117649 = 120100 arrays at 5 bytes each is about 600 KB on the wire.
    appendArrayTree(bomb, 3, 49);
    AMFDataContextSerialize *ctx = amfDataContextSerializeWrap(bomb.data(), static_cast<uint32_t>(bomb.size()));
    AMFDataList *list = nullptr;
    EXPECT_EQ(amfDataListDeserialize(ctx, &list), 1);
    EXPECT_EQ(amfDataListGetCount(list), 0u);
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(ctx);

    // The same shape one level shallower (2451 arrays, about 1.1 MB of records)
    // reads whole, and the context can read again afterwards.
    std::vector<uint8_t> fine;
    // 1 + 49 + 2401 = 2451 arrays, 12255 bytes on the wire.
    appendArrayTree(fine, 2, 49);
    // A trailing null is a second top-level value, so a whole read must report 2.
    fine.push_back(0x05);
    ctx = amfDataContextSerializeWrap(fine.data(), static_cast<uint32_t>(fine.size()));
    list = nullptr;
    EXPECT_EQ(amfDataListDeserialize(ctx, &list), 0);
    EXPECT_EQ(amfDataListGetCount(list), 2u);
    amfDataListDestroy(list);
    // The nesting count goes back to 0 after a full read, so the context can read again from the
    // top.
    EXPECT_EQ(ctx->readNesting, 0u);
    amfDataContextSerializeDestroy(ctx);
}
