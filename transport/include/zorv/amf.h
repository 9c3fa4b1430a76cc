#ifndef ZORV_AMF_H
#define ZORV_AMF_H

/*
 * AMF0 values and their codec.
 *
 * Three kinds of value record, each beginning with the same AMFData head so that
 * any value can be destroyed, serialized, printed or turned into text without
 * knowing its kind:
 *   AMFDataItem  scalars: Number, Boolean, String, Long string, XML document,
 *                Null, Undefined, Date and the private 32-bit integer (0x20);
 *   AMFDataObj   Object (3) and ECMA array (8): keyed entries in insertion order;
 *   AMFDataList  type 10: a bare value sequence (a message body, isArray 0) or a
 *                strict array (isArray 1); at most 49 children.
 *
 * Ownership: a container owns its children. Putting a value into an object or a
 * list hands it over on success (result 0) and leaves it with the caller on
 * failure (result 1). Destroying a container destroys its children.
 *
 * Results: 0 means success and 1 failure unless stated otherwise; every function
 * accepts NULL records and then does nothing (or fails).
 *
 * Reading: every read goes through the context's byte buffer cursor and fails when
 * too few bytes remain; lengths from the wire are checked against the remaining
 * bytes before anything is allocated, and containers nest at most
 * AMF_DATA_MAX_DEPTH deep. A failed object or strict array yields no value.
 *
 * Records set up in the caller's memory by the ...Init functions are released
 * through their head's destroy, which frees what they hold but not the record
 * itself; the named ...Destroy functions are for records made by ...New.
 *
 * Text forms are for logs; numbers in them are written with '.' as the decimal
 * point whatever the process locale. Callers free the text with free().
 *
 * Values and contexts belong to one owner at a time and take no locks.
 */

#include <stdbool.h>
#include <stdint.h>

#include <zorv/byte_buffer.h>
#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* The type of every value; its number is the AMF0 marker written on the wire. */
typedef enum AMFDataType {
    AMFDataTypeNumber = 0,
    AMFDataTypeBoolean = 1,
    AMFDataTypeString = 2,
    AMFDataTypeObject = 3,
    AMFDataTypeMovieClip = 4,
    AMFDataTypeNull = 5,
    AMFDataTypeUndefined = 6,
    AMFDataTypeReference = 7,
    AMFDataTypeMixedArray = 8, /* ECMA array */
    AMFDataTypeObjectEnd = 9,
    AMFDataTypeArray = 10, /* strict array; every AMFDataList */
    AMFDataTypeDate = 11,
    AMFDataTypeLongString = 12,
    AMFDataTypeUnsupported = 13,
    AMFDataTypeRecordset = 14,
    AMFDataTypeXML = 15,
    AMFDataTypeTypedObject = 16,
    AMFDataTypeInteger = 32 /* private: written as 0x20 and a double, read back as Number */
} AMFDataType;

/* Most children a list holds (its table has one slot more). */
#define AMF_DATA_LIST_MAX_CHILDREN 49
#define AMF_DATA_LIST_SLOTS 50
/* Deepest nesting of received objects and arrays. */
#define AMF_DATA_MAX_DEPTH 32

typedef struct AMFDataContextSerialize {
    ByteBuffer *buffer; /* owned record; a wrapped buffer's bytes stay the caller's */
    /* Memory a read may still allocate for its records, set when a read starts
     * (see AMF_DATA_READ_BUDGET_*): received bytes cannot make the reader hold
     * far more memory than they take on the wire. */
    uint64_t readBudget;
    uint32_t readNesting; /* public read calls in progress on this context */
} AMFDataContextSerialize;

/* The record memory one read of n readable bytes may allocate:
 * BASE + FACTOR * n bytes. A strict array is a few bytes on the wire but a
 * record of several hundred bytes in memory; without a bound, nested arrays
 * turn a 16 MiB message into gigabytes. */
#define AMF_DATA_READ_BUDGET_BASE (1024u * 1024u)
#define AMF_DATA_READ_BUDGET_FACTOR 8u

typedef struct AMFData AMFData;
struct AMFData {
    int32_t objectType; /* an AMFDataType */
    void (*destroy)(AMFData *self);
    void (*serialize)(AMFData *self, AMFDataContextSerialize *context);
    void (*print)(AMFData *self);
    char *(*toString)(AMFData *self); /* a new text the caller frees */
};

typedef struct AMFDataItem {
    AMFData head;
    union {
        double number;   /* Number; the time value of a Date (seconds since 1970) */
        uint8_t boolean; /* Boolean: 0 is false */
        char *string;    /* String, Long string, XML: owned bytes with a NUL after them */
        int32_t integer; /* the private 32-bit integer */
    } scalar;
    uint32_t size; /* text length for the text types, time-zone offset for a Date */
} AMFDataItem;

typedef struct AMFDataObjItem {
    AMFData *child; /* owned */
    char *key;      /* owned copy, or NULL (a key of its own) */
    struct AMFDataObjItem *next;
} AMFDataObjItem;

typedef struct AMFDataObj {
    AMFData head;
    AMFDataObjItem *first;
    AMFDataObjItem *last;
    uint32_t count;
} AMFDataObj;

typedef struct AMFDataListItem {
    AMFData *child; /* owned */
} AMFDataListItem;

typedef struct AMFDataList {
    AMFData head;
    AMFDataListItem children[AMF_DATA_LIST_SLOTS]; /* the first `count` are the values; later slots are unset */
    uint32_t count;
    uint8_t isArray; /* 0: message body; 1: strict array */
} AMFDataList;

/* ---- serialization context ---- */

/* A context over a new owned 2048-byte buffer; NULL when memory runs out. */
ZORV_API ZORV_NODISCARD AMFDataContextSerialize *amfDataContextSerializeNew(void);
/* A context over the caller's bytes (no copy): for reading a received body. */
ZORV_API ZORV_NODISCARD AMFDataContextSerialize *amfDataContextSerializeWrap(void *bytes, uint32_t len);
/* Clears a context in caller memory (no buffer). */
ZORV_API void amfDataContextSerializeInit(AMFDataContextSerialize *context);
/* Destroys the buffer, then the context (made by ...New or ...Wrap). */
ZORV_API void amfDataContextSerializeDestroy(AMFDataContextSerialize *context);
/* Empties the buffer for the next body. */
ZORV_API void amfDataContextSerializeEmpty(AMFDataContextSerialize *context);
ZORV_API ByteBuffer *amfDataContextSerializeGetByteBuffer(const AMFDataContextSerialize *context);

/* ---- any value ---- */

/* Its objectType, or -1 for NULL. */
ZORV_API int32_t amfDataGetObjectType(const AMFData *value);
/* 1 for the scalar types 0, 1, 2, 5, 6, 11, 12, 15 and 32, else 0. */
ZORV_API int amfDataIsItem(int32_t type);
/* Reads one value of any supported kind at the cursor into *out (NULL on failure). */
ZORV_API ZORV_NODISCARD int amfDataDeserializeInnerObject(AMFDataContextSerialize *context, AMFData **out);

/* ---- scalars ---- */

ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNew(int32_t type);
ZORV_API void amfDataItemInit(AMFDataItem *item, int32_t type);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewNumber(double value);
/* Holds the low 8 bits of value. */
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewBoolean(int value);
/* A copy of len bytes (zeros when bytes is NULL) with a NUL after them; when the
 * text can't be allocated the item has no text and size 0. */
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewString(const void *bytes, uint32_t len);
/* NULL for NULL, else a String over strlen(text) bytes. */
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewChars(const char *text);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewLongString(const void *bytes, uint32_t len);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewXML(const void *bytes, uint32_t len);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewDate(uint32_t timeZoneOffset, double timeValue);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewNull(void);
ZORV_API ZORV_NODISCARD AMFDataItem *amfDataItemNewUndefined(void);
ZORV_API int amfDataItemIsNull(const AMFDataItem *item);
ZORV_API int amfDataItemIsUndefined(const AMFDataItem *item);
/* Number: its value; String and Long string: the text read as a C-locale number
 * (0 without text); the private integer: its value; 0 for everything else. */
ZORV_API double amfDataItemGetNumber(const AMFDataItem *item);
/* Boolean: its byte; String and Long string: 1 when the text begins with
 * 'T', 't', 'Y' or 'y'; 0 for everything else. */
ZORV_API int amfDataItemGetBoolean(const AMFDataItem *item);
/* The text of String, Long string or XML (the item keeps it), else NULL. */
ZORV_API const char *amfDataItemGetString(const AMFDataItem *item);
ZORV_API void amfDataItemDestroy(AMFDataItem *item);
ZORV_API void amfDataItemSerialize(AMFDataItem *item, AMFDataContextSerialize *context);
/* Reads one scalar at the cursor; containers and unsupported markers fail. */
ZORV_API ZORV_NODISCARD int amfDataItemDeserialize(AMFDataContextSerialize *context, AMFDataItem **out);
ZORV_API ZORV_NODISCARD char *amfDataItemToString(AMFDataItem *item);
ZORV_API void amfDataItemPrint(AMFDataItem *item);

/* ---- objects and ECMA arrays ---- */

ZORV_API ZORV_NODISCARD AMFDataObj *amfDataObjNew(void);
ZORV_API ZORV_NODISCARD AMFDataObj *amfDataMixedArrayNew(void);
ZORV_API ZORV_NODISCARD AMFDataObj *amfDataObjGenericNew(int32_t type);
ZORV_API void amfDataObjInit(AMFDataObj *obj);
ZORV_API void amfDataMixedArrayInit(AMFDataObj *obj);
ZORV_API void amfDataObjGenericInit(AMFDataObj *obj, int32_t type);
ZORV_API void amfDataObjDestroy(AMFDataObj *obj);
/* Puts value under key (NULL is a key of its own). An existing entry keeps its
 * place and gets the new value (the old one is destroyed unless it is the same
 * value); otherwise a new entry is appended. 1 for a NULL value, a key longer
 * than 65535 bytes, or no memory. */
ZORV_API ZORV_NODISCARD int amfDataObjPutChild(AMFDataObj *obj, const char *key, AMFData *value);
ZORV_API AMFDataObjItem *amfDataObjGetChildPtr(const AMFDataObj *obj, const char *key);
ZORV_API AMFData *amfDataObjGetChild(const AMFDataObj *obj, const char *key);
ZORV_API uint32_t amfDataObjGetCount(const AMFDataObj *obj);
/* Copies up to max of the object's own key pointers (NULL keys included) in
 * insertion order; returns how many. */
ZORV_API uint32_t amfDataObjGetKeys(const AMFDataObj *obj, const char **keys, uint32_t max);
ZORV_API int amfDataObjRemoveChild(AMFDataObj *obj, const char *key, bool destroyValue);
/* 0 and the text when the child is a String (type 2 only), else 1. */
ZORV_API ZORV_NODISCARD int amfDataObjGetString(const AMFDataObj *obj, const char *key, const char **out);
ZORV_API ZORV_NODISCARD int amfDataObjGetNumber(const AMFDataObj *obj, const char *key, double *out);
/* 0 and the child when it is an Object (type 3 only), else 1. */
ZORV_API ZORV_NODISCARD int amfDataObjGetObj(const AMFDataObj *obj, const char *key, AMFDataObj **out);
ZORV_API void amfDataObjSerialize(AMFDataObj *obj, AMFDataContextSerialize *context);
/* Reads an Object or ECMA array from its marker at the cursor. */
ZORV_API ZORV_NODISCARD int amfDataObjDeserialize(AMFDataContextSerialize *context, AMFDataObj **out);
ZORV_API ZORV_NODISCARD char *amfDataObjToString(AMFDataObj *obj);
ZORV_API void amfDataObjPrint(AMFDataObj *obj);

/* ---- lists and strict arrays ---- */

ZORV_API ZORV_NODISCARD AMFDataList *amfDataListNew(void);
ZORV_API ZORV_NODISCARD AMFDataList *amfDataArrayNew(void);
ZORV_API void amfDataListInit(AMFDataList *list);
ZORV_API void amfDataArrayInit(AMFDataList *list);
ZORV_API void amfDataListDestroy(AMFDataList *list);
/* Appends; 1 (value not taken) for a NULL value or when 49 children are held. */
ZORV_API ZORV_NODISCARD int amfDataListAddChild(AMFDataList *list, AMFData *value);
ZORV_API uint32_t amfDataListGetCount(const AMFDataList *list);
ZORV_API AMFData *amfDataListGetChild(const AMFDataList *list, uint32_t index);
ZORV_API ZORV_NODISCARD int amfDataListGetString(const AMFDataList *list, uint32_t index, const char **out);
ZORV_API ZORV_NODISCARD int amfDataListGetNumber(const AMFDataList *list, uint32_t index, double *out);
/* 0 and the child when it is an Object or an ECMA array, else 1. */
ZORV_API ZORV_NODISCARD int amfDataListGetObj(const AMFDataList *list, uint32_t index, AMFDataObj **out);
/* Writes the list as a message body: each child's encoding, nothing around them. */
ZORV_API void amfDataListSerialize(AMFDataList *list, AMFDataContextSerialize *context);
/* Reads a message body. A list is always handed out (NULL only without memory);
 * on a failed value reading stops with 1 and the list keeps the values before it. */
ZORV_API ZORV_NODISCARD int amfDataListDeserialize(AMFDataContextSerialize *context, AMFDataList **out);
/* Reads a strict array's count and values; the 0x0A marker is already consumed. */
ZORV_API ZORV_NODISCARD int amfDataArrayDeserialize(AMFDataContextSerialize *context, AMFDataList **out);
ZORV_API ZORV_NODISCARD char *amfDataArrayToString(AMFDataList *list);
ZORV_API void amfDataArrayPrint(AMFDataList *list);

ZORV_END_DECLS

#endif
