// AmfValue and its AMF0 encoding through the transport's codec.

#include <zorv/amf.h>

#include "Internal.h"

namespace zorva::testserver {

AmfValue AmfValue::makeNumber(double value)
{
    AmfValue v;
    v.kind = Kind::Number;
    v.number = value;
    return v;
}

AmfValue AmfValue::makeBoolean(bool value)
{
    AmfValue v;
    v.kind = Kind::Boolean;
    v.boolean = value;
    return v;
}

AmfValue AmfValue::makeString(std::string value)
{
    AmfValue v;
    v.kind = Kind::String;
    v.string = std::move(value);
    return v;
}

AmfValue AmfValue::makeNull()
{
    // A default-constructed AmfValue already has kind Null.
    return AmfValue{};
}

AmfValue AmfValue::makeObject(std::vector<AmfProperty> properties)
{
    AmfValue v;
    v.kind = Kind::Object;
    v.properties = std::move(properties);
    return v;
}

AmfValue AmfValue::makeEcmaArray(std::vector<AmfProperty> properties)
{
    AmfValue v;
    v.kind = Kind::EcmaArray;
    v.properties = std::move(properties);
    return v;
}

// Linear scan in entry order: with duplicate keys the first entry wins, and any kind other than
// Object or EcmaArray has no entries.
const AmfValue* AmfValue::get(std::string_view key) const
{
    if (kind != Kind::Object && kind != Kind::EcmaArray) {
        return nullptr;
    }
    for (const auto& p : properties) {
        if (p.key == key) {
            return &p.value;
        }
    }
    return nullptr;
}

// A missing entry and an entry of another kind both give "", the same as an empty String entry.
std::string AmfValue::getString(std::string_view key) const
{
    const AmfValue* v = get(key);
    return v != nullptr && v->kind == Kind::String ? v->string : std::string();
}

std::optional<double> AmfValue::getNumber(std::string_view key) const
{
    const AmfValue* v = get(key);
    if (v == nullptr || v->kind != Kind::Number) {
        return std::nullopt;
    }
    return v->number;
}

std::string RecordedMessage::name() const
{
    // Commands and data messages carry their name as the first value; a body that did not decode
    // leaves values empty and so gives "".
    return !values.empty() && values[0].kind == AmfValue::Kind::String ? values[0].string : std::string();
}

std::optional<double> RecordedMessage::transactionId() const
{
    // At least two values are needed because the transaction id follows the name.
    if (values.size() < 2 || values[1].kind != AmfValue::Kind::Number) {
        return std::nullopt;
    }
    return values[1].number;
}

// ---- to and from the transport's records ----

template <class T>
static AMFData* headOf(T* record)
{
    // Maps a typed record of the transport's codec to its generic head and passes a null
    // allocation through as null, so that callers can check one pointer.
    return record != nullptr ? &record->head : nullptr;
}

static AMFData* toData(const AmfValue& value);

// Takes charge of obj: if any child cannot be built or added, the child (when it exists and was
// not added) and the whole object are destroyed and nullptr is returned, so no partial object
// escapes.
static AMFData* toObject(const AmfValue& value, AMFDataObj* obj)
{
    if (obj == nullptr) {
        return nullptr;
    }
    for (const auto& p : value.properties) {
        AMFData* child = toData(p.value);
        if (child == nullptr || amfDataObjPutChild(obj, p.key.c_str(), child) != 0) {
            if (child != nullptr) {
                child->destroy(child);
            }
            amfDataObjDestroy(obj);
            return nullptr;
        }
    }
    return &obj->head;
}

static AMFData* toData(const AmfValue& value)
{
    using K = AmfValue::Kind;
    switch (value.kind) {
        case K::Number:
            return headOf(amfDataItemNewNumber(value.number));
        case K::Boolean:
            return headOf(amfDataItemNewBoolean(value.boolean ? 1 : 0));
        case K::String: {
            const auto n = static_cast<uint32_t>(value.string.size());
            // An AMF0 short string has a 16-bit length, so text longer than 65535 bytes is written
            // as a long string; for example, a 70000-byte string becomes a long string.
            AMFDataItem* item = value.string.size() > 0xFFFF ? amfDataItemNewLongString(value.string.data(), n)
                                                             : amfDataItemNewString(value.string.data(), n);
            return headOf(item);
        }
        case K::Null:
            return headOf(amfDataItemNewNull());
        case K::Undefined:
            return headOf(amfDataItemNewUndefined());
        case K::Date:
            // The Date number is passed through unchanged; fromData reads the same field back, so
            // a Date round-trips with its number intact.
            return headOf(amfDataItemNewDate(0, value.number));
        case K::Object:
            return toObject(value, amfDataObjNew());
        case K::EcmaArray:
            return toObject(value, amfDataMixedArrayNew());
        case K::StrictArray: {
            AMFDataList* list = amfDataArrayNew();
            if (list == nullptr) {
                return nullptr;
            }
            for (const auto& e : value.elements) {
                AMFData* child = toData(e);
                // The same failure rule as toObject: the child that was not added is destroyed
                // along with the partly built list.
                if (child == nullptr || amfDataListAddChild(list, child) != 0) {
                    if (child != nullptr) {
                        child->destroy(child);
                    }
                    amfDataListDestroy(list);
                    return nullptr;
                }
            }
            return &list->head;
        }
    }
    // Reached only for a kind value outside the enumeration.
    return nullptr;
}

static AmfValue fromData(const AMFData* data)
{
    AmfValue v;
    // A null child decodes as a Null value.
    if (data == nullptr) {
        return v;
    }
    // The item view is read only in the scalar cases; the object and array cases cast the same
    // pointer to their own record types.
    const auto* item = reinterpret_cast<const AMFDataItem*>(data);
    switch (data->objectType) {
        case AMFDataTypeNumber:
        // An AMF integer is widened to a Number, so a decoded value never has an integer kind.
        case AMFDataTypeInteger:
            v.kind = AmfValue::Kind::Number;
            v.number = amfDataItemGetNumber(item);
            break;
        case AMFDataTypeBoolean:
            v.kind = AmfValue::Kind::Boolean;
            v.boolean = amfDataItemGetBoolean(item) != 0;
            break;
        case AMFDataTypeString:
        case AMFDataTypeLongString:
        case AMFDataTypeXML: {
            v.kind = AmfValue::Kind::String;
            const char* text = amfDataItemGetString(item);
            if (text != nullptr) {
                // Copies item->size bytes instead of stopping at the first NUL, so embedded zero
                // bytes survive; long strings and XML both become String.
                v.string.assign(text, item->size);
            }
            break;
        }
        case AMFDataTypeUndefined:
            v.kind = AmfValue::Kind::Undefined;
            break;
        case AMFDataTypeDate:
            v.kind = AmfValue::Kind::Date;
            v.number = item->scalar.number;
            break;
        case AMFDataTypeObject:
        case AMFDataTypeMixedArray: {
            v.kind = data->objectType == AMFDataTypeObject ? AmfValue::Kind::Object : AmfValue::Kind::EcmaArray;
            const auto* obj = reinterpret_cast<const AMFDataObj*>(data);
            for (const AMFDataObjItem* it = obj->first; it != nullptr; it = it->next) {
                // A property without a key gets "" as its key; nested objects and arrays decode
                // recursively.
                v.properties.push_back({it->key != nullptr ? it->key : "", fromData(it->child)});
            }
            break;
        }
        case AMFDataTypeArray: {
            v.kind = AmfValue::Kind::StrictArray;
            const auto* list = reinterpret_cast<const AMFDataList*>(data);
            for (uint32_t i = 0; i < amfDataListGetCount(list); ++i) {
                v.elements.push_back(fromData(amfDataListGetChild(list, i)));
            }
            break;
        }
        default:
            // Null falls through here too, relying on the default kind of v.
            break;  // Null and the kinds the server never needs
    }
    return v;
}

// Builds one codec list from all values and serializes it as a bare sequence; if any value fails
// to convert, the output is empty.
std::vector<uint8_t> encodeValues(const std::vector<AmfValue>& values)
{
    std::vector<uint8_t> out;
    AMFDataList* list = amfDataListNew();
    AMFDataContextSerialize* context = amfDataContextSerializeNew();
    bool ok = list != nullptr && context != nullptr;
    for (size_t i = 0; ok && i < values.size(); ++i) {
        AMFData* child = toData(values[i]);
        if (child == nullptr || amfDataListAddChild(list, child) != 0) {
            if (child != nullptr) {
                child->destroy(child);
            }
            ok = false;
        }
    }
    if (ok) {
        amfDataListSerialize(list, context);
        ByteBuffer* buffer = amfDataContextSerializeGetByteBuffer(context);
        const uint8_t* bytes = byteBufferGetBuffer(buffer);
        // The buffer's limit bounds the bytes copied out.
        const uint32_t n = byteBufferGetLimit(buffer);
        if (bytes != nullptr) {
            out.assign(bytes, bytes + n);
        }
    }
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(context);
    return out;
}

std::vector<uint8_t> encodeAmf0(const std::vector<AmfValue>& values)
{
    return encodeValues(values);
}

std::optional<std::vector<AmfValue>> decodeAmf0(const uint8_t* bytes, size_t length)
{
    // The codec takes a 32-bit length, so longer input is refused; a null pointer is accepted only
    // with length 0.
    if (length > 0xFFFFFFFFu || (bytes == nullptr && length > 0)) {
        return std::nullopt;
    }
    // The context wraps the bytes without copying and never writes them.
    AMFDataContextSerialize* context =
        amfDataContextSerializeWrap(const_cast<uint8_t*>(bytes), static_cast<uint32_t>(length));
    if (context == nullptr) {
        return std::nullopt;
    }
    AMFDataList* list = nullptr;
    // Any deserialization failure yields std::nullopt; on success the values come back in body
    // order.
    const int failed = amfDataListDeserialize(context, &list);
    std::optional<std::vector<AmfValue>> result;
    if (failed == 0 && list != nullptr) {
        std::vector<AmfValue> values;
        for (uint32_t i = 0; i < amfDataListGetCount(list); ++i) {
            values.push_back(fromData(amfDataListGetChild(list, i)));
        }
        result = std::move(values);
    }
    // Runs on the failure path as well, where list may still be null.
    amfDataListDestroy(list);
    amfDataContextSerializeDestroy(context);
    return result;
}

}  // namespace zorva::testserver
