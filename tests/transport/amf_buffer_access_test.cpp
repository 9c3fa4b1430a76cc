// The AMF0 codec's direct buffer access: keys read straight from the received
// bytes, and writers that take the whole value at once when the memory has room
// and fall back to field-by-field writes when it has not.
#include <zorv/amf.h>

#include "support/TransportPtrs.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using zorva::testsupport::ContextPtr;
using zorva::testsupport::ListPtr;

Bytes contents(AMFDataContextSerialize *c)
{
    ByteBuffer *b = amfDataContextSerializeGetByteBuffer(c);
    const uint8_t *p = byteBufferGetBuffer(b);
    return Bytes(p, p + byteBufferGetLimit(b));
}

namespace amf0 = zorva::testsupport::wire::amf0;

TEST(AmfBufferAccess, ReceivedKeysAreCutAtTheirFirstNul)
{
    // "a\0x" is the key "a": the later "a" replaces its value in its place; "b\0" and
    // "b" likewise; "\0" is the empty key, which is not the NULL key of an empty field.
    Bytes body = amf0::object({{std::string("a\0x", 3), amf0::number(1)},
                               {std::string("b\0", 2), amf0::number(2)},
                               {"a", amf0::number(3)},
                               {"b", amf0::number(4)},
                               {std::string("\0", 1), amf0::number(5)},
                               {"", amf0::number(6)}});
    ContextPtr ctx(amfDataContextSerializeWrap(body.data(), uint32_t(body.size())));
    AMFDataObj *obj = nullptr;
    ASSERT_EQ(amfDataObjDeserialize(ctx.get(), &obj), 0);
    std::unique_ptr<AMFDataObj, void (*)(AMFDataObj *)> owned(obj, amfDataObjDestroy);
    ASSERT_EQ(amfDataObjGetCount(obj), 4u);
    const char *keys[4] = {};
    ASSERT_EQ(amfDataObjGetKeys(obj, keys, 4), 4u);
    EXPECT_STREQ(keys[0], "a");
    EXPECT_STREQ(keys[1], "b");
    EXPECT_STREQ(keys[2], "");
    EXPECT_EQ(keys[3], nullptr);
    double a = 0, b = 0, empty = 0;
    ASSERT_EQ(amfDataObjGetNumber(obj, "a", &a), 0);
    ASSERT_EQ(amfDataObjGetNumber(obj, "b", &b), 0);
    ASSERT_EQ(amfDataObjGetNumber(obj, "", &empty), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(empty, 5);
    // Entries read from the wire are removed and freed like put ones.
    EXPECT_EQ(amfDataObjRemoveChild(obj, "a", true), 0);
    AMFData *kept = amfDataObjGetChild(obj, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(amfDataObjRemoveChild(obj, nullptr, false), 0);
    kept->destroy(kept);
    EXPECT_EQ(amfDataObjGetCount(obj), 2u);
}

// A wrapped buffer too small for the body gets exactly what the byte buffer's
// all-or-nothing field writes give: each field that still fits, in order.
TEST(AmfBufferAccess, TooSmallBufferTakesWhatFitsFieldByField)
{
    ListPtr list(amfDataListNew());
    EXPECT_EQ(0, amfDataListAddChild(list.get(), &amfDataItemNewChars("ab")->head));
    EXPECT_EQ(0, amfDataListAddChild(list.get(), &amfDataItemNewNumber(1)->head));
    AMFDataObj *obj = amfDataObjNew();
    EXPECT_EQ(0, amfDataObjPutChild(obj, "k", &amfDataItemNewBoolean(1)->head));
    EXPECT_EQ(0, amfDataListAddChild(list.get(), &obj->head));
    EXPECT_EQ(0, amfDataListAddChild(list.get(), &amfDataItemNewDate(7, 2.0)->head));

    ContextPtr full(amfDataContextSerializeNew());
    amfDataListSerialize(list.get(), full.get());
    const Bytes wire = contents(full.get());
    // The fields of the body in writing order, as sizes.
    const std::vector<uint32_t> fields{1, 2, 2, 1, 8, 1, 2, 1, 1, 1, 3, 1, 8, 2};
    uint32_t total = 0;
    for (uint32_t f : fields)
        total += f;
    ASSERT_EQ(total, wire.size());

    for (uint32_t capacity = 0; capacity <= total; ++capacity) {
        SCOPED_TRACE(capacity);
        Bytes expected;
        uint32_t at = 0;
        for (uint32_t f : fields) {
            if (expected.size() + f <= capacity)
                expected.insert(expected.end(), wire.begin() + at, wire.begin() + at + f);
            at += f;
        }
        Bytes memory(capacity + 1, 0xEE);  // one guard byte past the buffer
        ContextPtr small(amfDataContextSerializeWrap(memory.data(), capacity));
        ByteBuffer *b = amfDataContextSerializeGetByteBuffer(small.get());
        byteBufferEmpty(b);
        amfDataListSerialize(list.get(), small.get());
        EXPECT_EQ(byteBufferGetPos(b), expected.size());
        EXPECT_EQ(Bytes(memory.begin(), memory.begin() + expected.size()), expected);
        EXPECT_EQ(memory[capacity], 0xEE);
    }
}

}  // namespace
