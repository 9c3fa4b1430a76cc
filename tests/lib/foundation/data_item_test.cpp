// Data items, maps, lists and events: typed reads, descriptions, copies, the list
// limit, conversion to and from AMF0 through real bytes, data events and the keyed
// archive.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zorv/amf.h>
#include <zorva/platform/KeyedArchive.h>

#include "foundation/TransportHandles.h"
#include "foundation/ZCTLogger.h"
#include "foundation/ZORVDataConversion.h"
#include "zorva/foundation/ZORVDataEvent.h"
#include "zorva/foundation/ZORVDataItem.h"
#include "zorva/foundation/ZORVDataList.h"
#include "zorva/foundation/ZORVDataMap.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {
namespace {

using platform::KeyedArchiveDecoder;
using platform::KeyedArchiveEncoder;
using ::testing::HasSubstr;

// 2023-11-14 22:13:20 UTC.
const ZORVDate kDate = ZORVDate(std::chrono::seconds(1'700'000'000));

// Lines the logger prints while a test runs, in order. SetUp and TearDown empty it, and tests read
// it through logged() or by checking that it is empty.
std::vector<std::string> gConsole;
// The sink handed to ZCTLogger::setConsoleSink: each printed line becomes one entry in gConsole.
void captureConsole(const char* text) { gConsole.emplace_back(text); }

// Captures console lines at the given log level for the test's duration.
class DataItemTest : public ::testing::Test {
 protected:
  // The sink is installed and console output chosen before anything can print. The level starts at
  // Error, so a test that needs quieter messages must raise it itself. The final clear drops
  // anything printed while setting up.
  void SetUp() override {
    ZCTLogger::setConsoleSink(&captureConsole);
    ZORVLogger::setLogOutput(ZORVLogOutputConsole);
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    gConsole.clear();
  }
  // The level goes back to Error because a test may have raised it. The sink is removed so nothing
  // printed after the test lands in gConsole.
  void TearDown() override {
    ZORVLogger::setLogLevel(ZORVLogLevelError);
    ZCTLogger::setConsoleSink(nullptr);
    gConsole.clear();
  }
  // Matches a substring of any captured line, so a check does not depend on the rest of the line
  // it appears in.
  static bool logged(const std::string& text) {
    for (const auto& line : gConsole) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// --- AMF helpers -------------------------------------------------------------------

using ListPtr = AMFDataListPtr;
using ObjPtr = AMFDataObjPtr;

// Serializes the list into a fresh context, then copies the buffer from its start up to its limit,
// which is what was written.
std::vector<uint8_t> bodyBytes(AMFDataList* list) {
  AMFDataContextPtr ctx(amfDataContextSerializeNew());
  amfDataListSerialize(list, ctx.get());
  ByteBuffer* buffer = amfDataContextSerializeGetByteBuffer(ctx.get());
  return std::vector<uint8_t>(byteBufferGetBuffer(buffer), byteBufferGetBuffer(buffer) + byteBufferGetLimit(buffer));
}

// Reads a whole body; fails the test when the bytes do not read back whole.
ListPtr readBody(std::vector<uint8_t> bytes) {
  // An empty body is wrapped as a null pointer with size zero. The bytes are a by-value parameter,
  // so they stay alive for the whole deserialize call.
  AMFDataContextPtr ctx(
      amfDataContextSerializeWrap(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())));
  AMFDataList* list = nullptr;
  // A non-zero result fails the test but still returns whatever list came out, possibly null, so
  // callers must cope with null.
  EXPECT_EQ(amfDataListDeserialize(ctx.get(), &list), 0);
  return ListPtr(list);
}

// The list sent as a body and received back.
std::shared_ptr<ZORVDataList> throughWire(const ZORVDataList& list) {
  // Conversion out can give null (toAMFDataList(nullptr) does); the round trip then gives null
  // too.
  ListPtr sent(toAMFDataList(&list));
  if (sent == nullptr) return nullptr;
  // Real bytes in both directions, so anything the AMF0 writer or reader drops or changes shows up
  // here.
  ListPtr received = readBody(bodyBytes(sent.get()));
  return toZORVDataList(received.get());
}

// One item sent as the only element of a body: what comes back, or null.
std::shared_ptr<ZORVDataItem> itemThroughWire(std::shared_ptr<ZORVDataItem> item) {
  // A body is a list, so the single item travels as its only element.
  ZORVDataList list;
  list.addItem(std::move(item));
  std::shared_ptr<ZORVDataList> back = throughWire(list);
  // An item dropped on the way out leaves an empty body; that comes back as null, which the "null
  // is dropped" and "skipped" cases expect.
  if (back == nullptr || back->elements().empty()) return nullptr;
  // More than one element would mean one item turned into several on the wire.
  EXPECT_EQ(back->elements().size(), 1u);
  return back->elements()[0];
}

// Joins hand-built pieces in the order given, to make bodies byte by byte.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> amfString(const std::string& s) {
  // The String marker, then the length in two bytes, high byte first, then the raw bytes. The text
  // is not checked, so invalid UTF-8 can be sent on purpose.
  std::vector<uint8_t> out{0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
std::vector<uint8_t> amfNumber(double v) {
  uint64_t bits = 0;
  // memcpy reads the double's bit pattern without breaking aliasing rules.
  std::memcpy(&bits, &v, 8);
  std::vector<uint8_t> out{0x00};
  // The eight bytes are written most significant first, as AMF0 stores a Number.
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(bits >> (8 * i)));
  return out;
}
std::vector<uint8_t> amfKey(const std::string& k) {
  // An Object key has the same two-byte length but no type marker in front.
  std::vector<uint8_t> out{uint8_t(k.size() >> 8), uint8_t(k.size())};
  out.insert(out.end(), k.begin(), k.end());
  return out;
}
// An empty key followed by the end marker; it closes an Object or an ECMA array.
const std::vector<uint8_t> kObjEnd{0x00, 0x00, 0x09};

// --- typed reads and descriptions ----------------------------------------------------

TEST_F(DataItemTest, TypedReadsAnswerOnlyForTheirOwnType) {
  // One row per item: the answer each typed read should give. Reads for a type the item does not
  // hold give zero, false or an empty optional.
  struct Case {
    std::shared_ptr<ZORVDataItem> item;
    ZORVDataType type;
    int64_t integer;
    double dbl;
    float flt;
    bool flag;
    std::optional<std::string> text;
    std::optional<ZORVDate> date;
  };
  // The nullopt string row has type String yet reads as no text, so the type alone does not
  // promise a value.
  const Case cases[] = {
      {std::make_shared<ZORVDataItem>(), ZORVDataTypeNull, 0, 0, 0, false, {}, {}},
      {ZORVDataItem::itemWithInteger(5), ZORVDataTypeInteger, 5, 0, 0, false, {}, {}},
      {ZORVDataItem::itemWithDouble(2.5), ZORVDataTypeDouble, 0, 2.5, 0, false, {}, {}},
      {ZORVDataItem::itemWithFloat(1.5f), ZORVDataTypeFloat, 0, 0, 1.5f, false, {}, {}},
      {ZORVDataItem::itemWithBool(true), ZORVDataTypeBoolean, 0, 0, 0, true, {}, {}},
      {ZORVDataItem::itemWithString("abc"), ZORVDataTypeString, 0, 0, 0, false, "abc", {}},
      {ZORVDataItem::itemWithString(std::nullopt), ZORVDataTypeString, 0, 0, 0, false, {}, {}},
      {ZORVDataItem::itemWithDate(kDate), ZORVDataTypeDate, 0, 0, 0, false, {}, kDate},
  };
  for (const Case& c : cases) {
    // The description names the failing row in the test output.
    SCOPED_TRACE(c.item->description());
    EXPECT_EQ(c.item->type(), c.type);
    EXPECT_EQ(c.item->integerValue(), c.integer);
    EXPECT_EQ(c.item->doubleValue(), c.dbl);
    EXPECT_EQ(c.item->floatValue(), c.flt);
    EXPECT_EQ(c.item->boolValue(), c.flag);
    EXPECT_EQ(c.item->stringValue(), c.text);
    EXPECT_EQ(c.item->dateValue(), c.date);
    // No scalar item answers the map or list reads.
    EXPECT_EQ(c.item->mapValue(), nullptr);
    EXPECT_EQ(c.item->listValue(), nullptr);
  }
  // A default-made item holds the ZORVNull alternative, not just the Null type tag.
  EXPECT_TRUE(std::holds_alternative<ZORVNull>(std::make_shared<ZORVDataItem>()->value()));
}

TEST_F(DataItemTest, MapAndListValueFollowWhatIsHeldNotTheTypeField) {
  auto map = std::make_shared<ZORVDataMap>();
  auto list = std::make_shared<ZORVDataList>();
  EXPECT_EQ(map->type(), ZORVDataTypeMap);
  EXPECT_EQ(list->type(), ZORVDataTypeList);
  // Only the type field changes; mapValue and listValue still return the object itself, because
  // what the object is decides.
  map->setType(ZORVDataTypeString);
  list->setType(ZORVDataTypeNull);
  EXPECT_EQ(map->mapValue(), map);
  EXPECT_EQ(list->listValue(), list);
  EXPECT_EQ(map->listValue(), nullptr);
  EXPECT_EQ(list->mapValue(), nullptr);

  // A plain item marked as a collection holds none.
  auto fake = std::make_shared<ZORVDataItem>();
  // A plain item tagged Map or List holds no collection, so both reads stay null.
  fake->setType(ZORVDataTypeMap);
  EXPECT_EQ(fake->mapValue(), nullptr);
  fake->setType(ZORVDataTypeList);
  EXPECT_EQ(fake->listValue(), nullptr);

  // A type that disagrees with the value reads as nothing.
  auto wrong = ZORVDataItem::itemWithString("5");
  // The held string "5" is not parsed; a read whose type field disagrees with the held value gives
  // 0.
  wrong->setType(ZORVDataTypeInteger);
  EXPECT_EQ(wrong->integerValue(), 0);
}

TEST_F(DataItemTest, Descriptions) {
  auto unknown = std::make_shared<ZORVDataItem>();
  // 42 is outside the known types, and such an item describes itself as an empty string.
  unknown->setType(static_cast<ZORVDataType>(42));
  const std::pair<std::shared_ptr<ZORVDataItem>, std::string> cases[] = {
      {std::make_shared<ZORVDataItem>(), "ZORVDataTypeNull: NULL"},
      {ZORVDataItem::itemWithString("hi"), "ZORVDataTypeString: hi"},
      {ZORVDataItem::itemWithString(std::nullopt), "ZORVDataTypeString: (null)"},
      {ZORVDataItem::itemWithBool(true), "ZORVDataTypeBoolean: TRUE"},
      {ZORVDataItem::itemWithBool(false), "ZORVDataTypeBoolean: FALSE"},
      {ZORVDataItem::itemWithDate(kDate), "ZORVDataTypeDate: 2023-11-14 22:13:20 +0000"},
      {ZORVDataItem::itemWithInteger(-7), "ZORVDataTypeInteger: -7"},
      {ZORVDataItem::itemWithFloat(1.5f), "ZORVDataTypeFloat: 1.5000"},
      {ZORVDataItem::itemWithDouble(2.25), "ZORVDataTypeDouble: 2.2500"},
      {unknown, ""},
  };
  for (const auto& [item, text] : cases) EXPECT_EQ(item->description(), text);

  // "b" is set before "a", yet "a" is described first, so here a map describes its entries in key
  // order, not in the order they were set. A nested list writes "Item" without a colon.
  auto inner = std::make_shared<ZORVDataList>();
  inner->addInteger(1);
  auto map = std::make_shared<ZORVDataMap>();
  map->setBool(true, "b");
  map->setList(inner, "a");
  EXPECT_EQ(map->description(),
            "ZORVDataMap:\n"
            "\nItem:\n\ta = ZORVDataList:\n\nItem\n\tZORVDataTypeInteger: 1"
            "\nItem:\n\tb = ZORVDataTypeBoolean: TRUE");
  // An event's description is a newline, the name, then the payload's description; with no payload
  // that last part is empty.
  EXPECT_EQ(ZORVDataEvent("onCue", map).description(),
            "\nZORVDataEvent: name = onCue:\npayload = " + map->description());
  EXPECT_EQ(ZORVDataEvent("onCue", nullptr).description(), "\nZORVDataEvent: name = onCue:\npayload = ");
}

// --- collections ---------------------------------------------------------------------

TEST_F(DataItemTest, MapSettersReplaceAndRemove) {
  auto map = std::make_shared<ZORVDataMap>();
  // A second set under the same key replaces the first, whatever its type, so the size stays 1.
  map->setInteger(1, "k");
  map->setString("x", "k");
  ASSERT_EQ(map->data().size(), 1u);
  EXPECT_EQ(map->data().at("k")->stringValue(), "x");

  // A nullopt string is stored as a String item with no text. It is not removed, unlike
  // setItem(nullptr).
  map->setString(std::nullopt, "nil");
  ASSERT_TRUE(map->data().contains("nil"));
  EXPECT_EQ(map->data().at("nil")->type(), ZORVDataTypeString);
  EXPECT_EQ(map->data().at("nil")->stringValue(), std::nullopt);

  // Setting null removes the key; removing a key that is absent does nothing.
  map->setItem(nullptr, "k");
  EXPECT_FALSE(map->data().contains("k"));
  map->remove("nil");
  map->remove("absent");
  EXPECT_TRUE(map->data().empty());

  auto item = ZORVDataItem::itemWithDouble(1);
  // Null entries are left out when building from a dictionary. The other values are stored as the
  // same objects, not copies.
  auto built = ZORVDataMap::dataMapWithDictionary({{"a", item}, {"gone", nullptr}});
  EXPECT_EQ(built->data().size(), 1u);
  EXPECT_EQ(built->data().at("a"), item);  // the very object
}

TEST_F(DataItemTest, CopiesShareTheirItems) {
  auto shared = ZORVDataItem::itemWithInteger(1);
  auto map = std::make_shared<ZORVDataMap>();
  map->setItem(shared, "a");
  // copy() gives a new map object with its own dictionary, but the items in it are shared with the
  // source.
  auto mapCopy = map->copy()->mapValue();
  ASSERT_NE(mapCopy, nullptr);
  ASSERT_NE(mapCopy, map);
  // One shared item, so a change made through the copy is seen through the first map.
  mapCopy->data().at("a")->setValue(int64_t{9});  // seen through the first map
  EXPECT_EQ(map->data().at("a")->integerValue(), 9);
  mapCopy->setBool(true, "b");  // a dictionary of its own
  EXPECT_FALSE(map->data().contains("b"));

  auto list = std::make_shared<ZORVDataList>();
  list->addItem(shared);
  auto listCopy = list->copy()->listValue();
  ASSERT_NE(listCopy, nullptr);
  // A list copy likewise shares its element objects, while adding to the copy leaves the first
  // list at one element.
  EXPECT_EQ(listCopy->elements()[0], shared);
  listCopy->addBool(true);
  EXPECT_EQ(list->elements().size(), 1u);

  auto flag = ZORVDataItem::itemWithBool(true);
  // mutableCopy of a scalar gives a distinct object with the same type and value.
  auto flagCopy = flag->mutableCopy();
  EXPECT_NE(flagCopy, flag);
  EXPECT_EQ(flagCopy->type(), ZORVDataTypeBoolean);
  EXPECT_TRUE(flagCopy->boolValue());
  auto text = ZORVDataItem::itemWithString("abc");
  auto textCopy = text->mutableCopy();
  // Changing the source after the copy leaves the copy's text as it was.
  text->setValue(std::string("changed"));
  EXPECT_EQ(textCopy->stringValue(), "abc");
}

TEST_F(DataItemTest, ListHoldsAtMostFifty) {
  auto list = std::make_shared<ZORVDataList>();
  // Fills the list to exactly its limit of 50.
  for (int i = 0; i < 50; ++i) list->addInteger(i);
  // Adding null to a full list prints nothing (the console is still empty), so a null item is
  // ignored before the limit is checked.
  list->addItem(nullptr);
  EXPECT_TRUE(gConsole.empty());
  // The 51st real item is refused with a logged message, and the size stays 50.
  list->addInteger(50);
  EXPECT_EQ(list->elements().size(), 50u);
  EXPECT_TRUE(
      logged("Adding item to ZORVDataList that contains maximum number of elements (maximum is 50); nothing "
             "added"));

  // Building from an array allows exactly 50; at 51 it returns null and logs the count it was
  // given.
  ZORVDataList::Elements fifty(50, ZORVDataItem::itemWithBool(true));
  ASSERT_NE(ZORVDataList::dataListWithArray(fifty), nullptr);
  fifty.push_back(ZORVDataItem::itemWithBool(false));
  EXPECT_EQ(ZORVDataList::dataListWithArray(fifty), nullptr);
  EXPECT_TRUE(logged("ZORVDataList initialized with array with too many elements (51, maximum is 50); returning nil"));
}

// --- to and from AMF0 -----------------------------------------------------------------

TEST_F(DataItemTest, EveryTypeThroughRealAmfBytes) {
  auto nestedList = std::make_shared<ZORVDataList>();
  nestedList->addString("x");
  nestedList->addBool(false);
  auto nestedMap = std::make_shared<ZORVDataMap>();
  nestedMap->setDouble(0.5, "half");
  nestedMap->setList(nestedList, "list");
  // 250 ms past a whole second shows whether the fraction survives the trip.
  const ZORVDate fractional = kDate + std::chrono::milliseconds(250);

  struct Case {
    const char* name;
    std::shared_ptr<ZORVDataItem> sent;
    // AMF0 has one number type, so integers and floats come back as doubles. Some items do not
    // survive at all, and null marks those rows.
    std::shared_ptr<ZORVDataItem> expected;  // null: nothing comes back
  };
  const Case cases[] = {
      {"integer comes back as double", ZORVDataItem::itemWithInteger(5), ZORVDataItem::itemWithDouble(5.0)},
      {"float comes back as double", ZORVDataItem::itemWithFloat(1.5f), ZORVDataItem::itemWithDouble(1.5)},
      {"double", ZORVDataItem::itemWithDouble(-3.25), ZORVDataItem::itemWithDouble(-3.25)},
      {"true", ZORVDataItem::itemWithBool(true), ZORVDataItem::itemWithBool(true)},
      {"false", ZORVDataItem::itemWithBool(false), ZORVDataItem::itemWithBool(false)},
      {"date keeps its seconds", ZORVDataItem::itemWithDate(fractional), ZORVDataItem::itemWithDate(fractional)},
      {"string", ZORVDataItem::itemWithString("h\xC3\xA9llo"), ZORVDataItem::itemWithString("h\xC3\xA9llo")},
      {"empty string", ZORVDataItem::itemWithString(""), ZORVDataItem::itemWithString("")},
      {"nested map", nestedMap, nestedMap},
      {"nested list", nestedList, nestedList},
      {"null is dropped", std::make_shared<ZORVDataItem>(), nullptr},
      {"long string comes back as nothing", ZORVDataItem::itemWithString(std::string(65536, 'a')), nullptr},
      {"string without text is skipped", ZORVDataItem::itemWithString(std::nullopt), nullptr},
      {"date without a date is skipped", ZORVDataItem::itemWithDate(std::nullopt), nullptr},
  };
  // Type and description are compared. Descriptions round numbers to four places, so exact values
  // are checked separately below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ZORVDataItem> back = itemThroughWire(c.sent);
    if (c.expected == nullptr) {
      EXPECT_EQ(back, nullptr);
      continue;
    }
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type(), c.expected->type());
    EXPECT_EQ(back->description(), c.expected->description());
  }
  // Exactly, not only to four decimals.
  EXPECT_EQ(itemThroughWire(ZORVDataItem::itemWithDate(fractional))->dateValue(), fractional);
  // 0.1 has no exact binary form; equality shows the double's bits pass through unchanged.
  EXPECT_EQ(itemThroughWire(ZORVDataItem::itemWithDouble(0.1))->doubleValue(), 0.1);
}

TEST_F(DataItemTest, DatesTravelAsSecondsWithOffsetZero) {
  auto list = std::make_shared<ZORVDataList>();
  // A body holding only the date, so the bytes below are that one value.
  list->addDate(kDate);
  ListPtr body(toAMFDataList(list.get()));
  // The Date marker, an eight-byte double, then a two-byte offset written as zero.
  EXPECT_EQ(bodyBytes(body.get()),
            (std::vector<uint8_t>{0x0B, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // Received: the double is seconds; the offset is ignored.
  ListPtr received = readBody({0x0B, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00, 0x01, 0x2C});
  // Converts the one child directly, so the offset bytes of the received body are the only thing
  // that differs from what was sent.
  auto item = amfItemToZORVDataItem(amfDataListGetChild(received.get(), 0));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->dateValue(), kDate);
}

TEST_F(DataItemTest, ListAndMapLimitsOnTheWire) {
  auto list = std::make_shared<ZORVDataList>();
  for (int i = 0; i < 50; ++i) list->addInteger(i);
  // A 50-element list puts only 49 values on the wire. The last kept value is 48, so the one
  // holding 49 is the one dropped.
  ListPtr body(toAMFDataList(list.get()));
  ASSERT_EQ(amfDataListGetCount(body.get()), 49u);
  // Sent as separate body values, not as an AMF array.
  EXPECT_EQ(body->isArray, 0);
  double last = 0;
  ASSERT_EQ(amfDataListGetNumber(body.get(), 48, &last), 0);
  EXPECT_EQ(last, 48);

  // Skipped elements make room for later ones.
  auto gappy = std::make_shared<ZORVDataList>();
  // A string with no text is skipped and takes no place, so all 49 integers after it fit.
  gappy->addString(std::nullopt);
  for (int i = 0; i < 49; ++i) gappy->addInteger(i);
  ListPtr gappyBody(toAMFDataList(gappy.get()));
  EXPECT_EQ(amfDataListGetCount(gappyBody.get()), 49u);

  // An Object of 60 keys: the first 50 in insertion order; a Null is left out.
  ObjPtr obj(amfDataObjNew());
  // Sixty keys k0 to k59; k3 holds Null.
  for (int i = 0; i < 60; ++i) {
    AMFDataItem* value = i == 3 ? amfDataItemNewNull() : amfDataItemNewNumber(i);
    ASSERT_EQ(amfDataObjPutChild(obj.get(), ("k" + std::to_string(i)).c_str(), &value->head), 0);
  }
  // Reading stops after the first 50 keys, k0 to k49. k3 is among them but is dropped as Null,
  // leaving 49 entries; k50 is never read.
  auto map = toZORVDataMap(obj.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->data().size(), 49u);
  EXPECT_FALSE(map->data().contains("k3"));
  EXPECT_EQ(map->data().at("k49")->doubleValue(), 49);
  EXPECT_FALSE(map->data().contains("k50"));
}

TEST_F(DataItemTest, ReceivedValuesThatBecomeNothing) {
  // Raised so the unsupported-type message reaches the sink; TearDown puts the level back.
  ZORVLogger::setLogLevel(ZORVLogLevelVerbose);
  // An ECMA array with a count of one and one entry, "a" holding Null, closed by the end marker.
  std::vector<uint8_t> ecma{0x08, 0, 0, 0, 1};
  ecma.insert(ecma.end(), {0x00, 0x01, 'a', 0x05});
  ecma.insert(ecma.end(), kObjEnd.begin(), kObjEnd.end());
  const std::vector<std::vector<uint8_t>> bodies = {
      {0x05},                        // Null
      {0x06},                        // Undefined
      ecma,                          // ECMA array as a value
      {0x0C, 0, 0, 0, 2, 'h', 'i'},  // Long string
      {0x0F, 0, 0, 0, 2, '<', '>'},  // XML
  };
  // Each body reads as exactly one value, and that value converts to nothing with a logged
  // message.
  for (const auto& bytes : bodies) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Cleared for each body, so the message must come from this body.
    gConsole.clear();
    ListPtr body = readBody(bytes);
    ASSERT_EQ(amfDataListGetCount(body.get()), 1u);
    EXPECT_EQ(amfItemToZORVDataItem(amfDataListGetChild(body.get(), 0)), nullptr);
    EXPECT_TRUE(logged("Attempt to deserialize a ZORVDataItem from an unsupported type"));
  }
  gConsole.clear();
  // A null input gives null without logging.
  EXPECT_EQ(amfItemToZORVDataItem(nullptr), nullptr);
  EXPECT_FALSE(logged("unsupported type"));

  // Dates that no clock can hold are dropped, not wrapped.
  AMFDataItem* huge = amfDataItemNewDate(0, 1e300);
  AMFDataItem* nan = amfDataItemNewDate(0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(amfItemToZORVDataItem(&huge->head), nullptr);
  EXPECT_EQ(amfItemToZORVDataItem(&nan->head), nullptr);
  amfDataItemDestroy(huge);
  amfDataItemDestroy(nan);
}

TEST_F(DataItemTest, ReceivedScalars) {
  // Any non-zero Boolean byte is true; the 0x20 marker reads back as a Number.
  ListPtr body = readBody({0x01, 0x07, 0x01, 0x00, 0x20, 0x40, 0x14, 0, 0, 0, 0, 0, 0});
  auto list = toZORVDataList(body.get());
  ASSERT_EQ(list->elements().size(), 3u);
  EXPECT_TRUE(list->elements()[0]->boolValue());
  EXPECT_FALSE(list->elements()[1]->boolValue());
  EXPECT_EQ(list->elements()[2]->type(), ZORVDataTypeDouble);
  EXPECT_EQ(list->elements()[2]->doubleValue(), 5.0);

  // A private integer built in memory is an Integer item.
  AMFDataItem* integer = amfDataItemNew(AMFDataTypeInteger);
  integer->scalar.integer = -12;
  auto item = amfItemToZORVDataItem(&integer->head);
  amfDataItemDestroy(integer);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->integerValue(), -12);

  // Text that is not UTF-8 is repaired, in values and in keys; NULs inside stay.
  const std::string bad = std::string("a\xFF") + '\0' + "b\xC3";
  // A hand-built Object whose key and value both hold invalid UTF-8.
  ListPtr texts = readBody(cat({{0x03}, amfKey("k\xE0\x80"), amfString(bad), kObjEnd}));
  auto map = toZORVDataMap(reinterpret_cast<AMFDataObj*>(amfDataListGetChild(texts.get(), 0)));
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->data().size(), 1u);
  // Each of the key's two bad bytes becomes one replacement sequence. In the value the two bad
  // bytes are replaced the same way and the NUL stays in place.
  EXPECT_EQ(map->data().begin()->first, "k\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(map->data().begin()->second->stringValue(), std::string("a\xEF\xBF\xBD") + '\0' + "b\xEF\xBF\xBD");

  // An ECMA array converts as a map when asked for one (metadata, call results).
  ListPtr ecma = readBody(cat({{0x08, 0, 0, 0, 1}, amfKey("w"), amfNumber(640), kObjEnd}));
  auto meta = toZORVDataMap(reinterpret_cast<AMFDataObj*>(amfDataListGetChild(ecma.get(), 0)));
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->data().at("w")->doubleValue(), 640);

  // Every converter answers a null input with null.
  EXPECT_EQ(toZORVDataMap(nullptr), nullptr);
  EXPECT_EQ(toZORVDataList(nullptr), nullptr);
  EXPECT_EQ(toAMFDataObj(nullptr), nullptr);
  EXPECT_EQ(toAMFDataList(nullptr), nullptr);
}

TEST_F(DataItemTest, MapEntriesAndOddItemsOnTheWayOut) {
  auto map = std::make_shared<ZORVDataMap>();
  map->setInteger(1, "n");
  map->setString(std::nullopt, "nil");
  map->setItem(std::make_shared<ZORVDataItem>(), "null");
  auto fake = std::make_shared<ZORVDataItem>();
  fake->setType(ZORVDataTypeList);  // says List, holds none
  map->setItem(fake, "fake");
  auto unknown = ZORVDataItem::itemWithInteger(3);
  unknown->setType(static_cast<ZORVDataType>(99));
  map->setItem(unknown, "unknown");
  // Writing through data() stores a null entry that setItem would have turned into a removal.
  map->data()["direct-null"] = nullptr;

  // Only "n" and "null" reach the Object, a count of 2. The text-less string, the fake list, the
  // unknown type and the direct null entry are all left out.
  ObjPtr obj(toAMFDataObj(map.get()));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->head.objectType, AMFDataTypeObject);
  EXPECT_EQ(amfDataObjGetCount(obj.get()), 2u);
  double n = 0;
  EXPECT_EQ(amfDataObjGetNumber(obj.get(), "n", &n), 0);
  EXPECT_EQ(n, 1);
  // A null item inside a map goes out as AMF Null, whereas in a list body a null item is dropped.
  EXPECT_EQ(amfDataGetObjectType(amfDataObjGetChild(obj.get(), "null")), AMFDataTypeNull);
}

TEST_F(DataItemTest, SelfContainingMapIsCutAtTheWireDepth) {
  auto map = std::make_shared<ZORVDataMap>();
  map->setInteger(1, "n");
  // The map now holds itself, so every walk over it must stop somewhere.
  map->setMap(map, "self");
  ObjPtr obj(toAMFDataObj(map.get()));
  ASSERT_NE(obj, nullptr);
  // Describing, converting to AMF and archiving all finish on the cycle.
  EXPECT_FALSE(map->description().empty());
  KeyedArchiveEncoder coder;
  map->encodeWithCoder(coder);

  // What was written reads back whole.
  ListPtr body(amfDataListNew());
  // release() hands ownership of the Object to the body list, which frees it.
  ASSERT_EQ(amfDataListAddChild(body.get(), &obj.release()->head), 0);
  ListPtr received = readBody(bodyBytes(body.get()));
  EXPECT_EQ(amfDataListGetCount(received.get()), 1u);
  // The archive of the cycle decodes and rebuilds as a map.
  auto archived = KeyedArchiveDecoder::fromBytes(coder.toBytes());
  ASSERT_TRUE(archived);
  EXPECT_NE(ZORVDataMap::makeWithCoder(*archived), nullptr);
  // Without this the map owns itself through a shared_ptr and is never freed.
  map->remove("self");  // break the cycle
}

// --- data events ------------------------------------------------------------------------

TEST_F(DataItemTest, DataEvents) {
  // Building blocks for the bodies below: a name string, a number, and an Object holding a = 1.
  const auto onCue = amfString("onCue");
  const auto three = amfNumber(3);
  const auto objectA = cat({{0x03}, amfKey("a"), amfNumber(1), kObjEnd});

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string givenName;
    uint8_t index;
    // If there is no map at index + 1, the params hold the whole body as a list under the event
    // name.
    std::optional<std::string> eventName;  // nullopt: no event
    bool paramsAreObjectA;                 // else: the whole body under the name
  };
  // The name comes from a first-value string unless one is given. For "no map at index + 1" the
  // body is onCue and 3, so the params hold a two-element list under "onCue".
  const Case cases[] = {
      {"name from the body, map after it", cat({onCue, objectA}), "", 0, "onCue", true},
      {"index 1 skips a value", cat({onCue, three, objectA}), "", 1, "onCue", true},
      {"no map at index + 1", cat({onCue, three}), "", 0, "onCue", false},
      {"map past the end", cat({onCue}), "", 5, "onCue", false},
      {"index 255", cat({onCue, objectA}), "", 255, "onCue", false},
      {"a given name wins", cat({onCue, objectA}), "given", 0, "given", true},
      {"given name, no string first", cat({three, objectA}), "given", 0, "given", true},
      {"no name anywhere", cat({three, objectA}), "", 0, std::nullopt, false},
      {"empty body, no name", {}, "", 0, std::nullopt, false},
      {"empty body, given name", {}, "given", 0, "given", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPtr body = readBody(c.body);
    // Arguments are the body, a given name (empty means none) and the index after which the params
    // map is looked for.
    std::shared_ptr<ZORVDataEvent> event = toZORVDataEvent(body.get(), c.givenName, c.index);
    if (!c.eventName) {
      EXPECT_EQ(event, nullptr);
      continue;
    }
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->eventName(), *c.eventName);
    const auto& params = event->eventMapParams();
    ASSERT_NE(params, nullptr);
    if (c.paramsAreObjectA) {
      ASSERT_EQ(params->data().size(), 1u);
      EXPECT_EQ(params->data().at("a")->type(), ZORVDataTypeDouble);
      EXPECT_EQ(params->data().at("a")->doubleValue(), 1.0);
    } else {
      ASSERT_EQ(params->data().size(), 1u);
      auto whole = params->data().at(*c.eventName)->listValue();
      ASSERT_NE(whole, nullptr);
      // The whole-body list keeps every received value, so its size matches the body's count.
      EXPECT_EQ(whole->elements().size(), amfDataListGetCount(body.get()));
    }
  }
  // A null body gives no event even when a name is given.
  EXPECT_EQ(toZORVDataEvent(nullptr, "name", 0), nullptr);
}

TEST_F(DataItemTest, OutgoingEventReadsBackAsTheSameEvent) {
  // The shape the broadcast manager sends: the name, then the parameter map.
  auto params = std::make_shared<ZORVDataMap>();
  params->setString("v", "k");
  auto list = std::make_shared<ZORVDataList>();
  // The name first and the map second, so index 0 finds the map at index 1.
  list->addString("onZorvaLatencyBeacon");
  list->addMap(params);
  ListPtr sent(toAMFDataList(list.get()));
  ListPtr received = readBody(bodyBytes(sent.get()));
  // No name is given, so it has to come from the body's first string.
  auto event = toZORVDataEvent(received.get(), "", 0);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->eventName(), "onZorvaLatencyBeacon");
  EXPECT_EQ(event->eventMapParams()->description(), params->description());
}

// --- keyed archive ------------------------------------------------------------------------

TEST_F(DataItemTest, ArchiveRoundTripKeepsEveryType) {
  auto inner = std::make_shared<ZORVDataList>();
  // The int64 minimum checks that integers keep their full range in the archive.
  inner->addInteger(std::numeric_limits<int64_t>::min());
  // Items with no value, and a Null item, must archive and come back too.
  inner->addString(std::nullopt);
  inner->addDate(std::nullopt);
  inner->addItem(std::make_shared<ZORVDataItem>());
  auto map = std::make_shared<ZORVDataMap>();
  map->setInteger(42, "integer");
  map->setDouble(0.1, "double");
  map->setFloat(1.25f, "float");
  map->setFloat(std::numeric_limits<float>::quiet_NaN(), "nan");
  map->setBool(true, "bool");
  map->setString("text", "string");
  map->setDate(kDate + std::chrono::milliseconds(5), "date");
  map->setList(inner, "list");
  // An empty map under a key starting with "$" must survive as a map.
  map->setMap(std::make_shared<ZORVDataMap>(), "$empty");

  KeyedArchiveEncoder coder;
  map->encodeWithCoder(coder);
  auto decoder = KeyedArchiveDecoder::fromBytes(coder.toBytes());
  ASSERT_TRUE(decoder);
  // The base-class reader returns a map, because the archived type decides what is built.
  std::shared_ptr<ZORVDataItem> back = ZORVDataItem::makeWithCoder(*decoder);
  ASSERT_NE(back, nullptr);
  auto backMap = back->mapValue();
  ASSERT_NE(backMap, nullptr);
  // Matching descriptions show every entry came back with the same type and value to four places.
  EXPECT_EQ(backMap->description(), map->description());
  EXPECT_EQ(backMap->data().at("integer")->integerValue(), 42);
  EXPECT_EQ(backMap->data().at("double")->doubleValue(), 0.1);
  EXPECT_TRUE(std::isnan(backMap->data().at("nan")->floatValue()));
  // Seconds in a double: to within the double's precision (about 0.2 us today).
  const auto date = backMap->data().at("date")->dateValue();
  ASSERT_TRUE(date);
  EXPECT_LT(std::chrono::abs(*date - (kDate + std::chrono::milliseconds(5))), std::chrono::microseconds(1));
  EXPECT_EQ(backMap->data().at("list")->listValue()->elements()[0]->integerValue(),
            std::numeric_limits<int64_t>::min());
  EXPECT_NE(backMap->data().at("$empty")->mapValue(), nullptr);

  // The keys the archive uses.
  auto top = KeyedArchiveDecoder::fromBytes(coder.toBytes());
  // The keys a map is archived under.
  EXPECT_EQ(top->keys(), (std::vector<std::string>{"type", "value", "data"}));
  KeyedArchiveEncoder listCoder;
  inner->encodeWithCoder(listCoder);
  EXPECT_EQ(KeyedArchiveDecoder::fromBytes(listCoder.toBytes())->keys(),
            (std::vector<std::string>{"type", "value", "elements"}));
  EXPECT_NE(ZORVDataList::makeWithCoder(*KeyedArchiveDecoder::fromBytes(listCoder.toBytes())), nullptr);
  // Reading a map's archive as a list gives null.
  EXPECT_EQ(ZORVDataList::makeWithCoder(*top), nullptr);  // a map is not a list
}

TEST_F(DataItemTest, DamagedArchivesAreRefused) {
  // A JSON array of 51 integer items, one past the list limit.
  std::string fiftyOne = "[";
  // A comma goes before every item except the first.
  for (int i = 0; i < 51; ++i) fiftyOne += std::string(i ? "," : "") + R"({"type":4,"value":1})";
  fiftyOne += "]";
  const std::pair<const char*, std::string> cases[] = {
      {"no type", R"({"value":1})"},
      {"type not a number", R"({"type":"4","value":1})"},
      {"unknown type", R"({"type":9,"value":1})"},
      {"negative type", R"({"type":-1,"value":null})"},
      {"integer holding text", R"({"type":4,"value":"x"})"},
      {"integer holding a fraction", R"({"type":4,"value":1.5})"},
      {"integer past int64", R"({"type":4,"value":18446744073709551615})"},
      {"boolean holding a number", R"({"type":2,"value":1})"},
      {"null holding a value", R"({"type":0,"value":0})"},
      {"string holding a number", R"({"type":1,"value":3})"},
      {"float beyond float", R"({"type":5,"value":1e300})"},
      {"date holding text", R"({"type":3,"value":"2023"})"},
      {"date beyond the clock", R"({"type":3,"value":1e300})"},
      {"map without data", R"({"type":7,"value":"data"})"},
      {"map whose value is not its data", R"({"type":7,"value":{},"data":{}})"},
      {"map whose value names elements", R"({"type":7,"value":"elements","data":{}})"},
      {"map entry not an item", R"({"type":7,"value":"data","data":{"a":1}})"},
      {"map entry damaged", R"({"type":7,"value":"data","data":{"a":{"type":2,"value":"x"}}})"},
      {"list without elements", R"({"type":8,"value":"elements"})"},
      {"list whose value is not its elements", R"({"type":8,"value":[],"elements":[]})"},
      {"list element not an item", R"({"type":8,"value":"elements","elements":[1]})"},
      {"list of 51", R"({"type":8,"value":"elements","elements":)" + fiftyOne + "}"},
  };
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    // The JSON must parse, so each refusal comes from makeWithCoder and not from the decoder.
    auto decoder = KeyedArchiveDecoder::fromString(json);
    ASSERT_TRUE(decoder) << json;
    gConsole.clear();
    EXPECT_EQ(ZORVDataItem::makeWithCoder(*decoder), nullptr);
    // Every refusal logs something.
    EXPECT_FALSE(gConsole.empty());
  }
  // The plain forms are accepted.
  EXPECT_NE(ZORVDataItem::makeWithCoder(*KeyedArchiveDecoder::fromString(R"({"type":5,"value":2})")), nullptr);
  EXPECT_NE(ZORVDataItem::makeWithCoder(*KeyedArchiveDecoder::fromString(R"({"type":1,"value":null})")), nullptr);
}

}  // namespace
}  // namespace zorva
