#ifndef ZORV_EXPORT_H
#define ZORV_EXPORT_H

/* Marks a function of the wire library as part of the SDK's exported C API. */
#define ZORV_API __attribute__((visibility("default")))

/* A result the caller must look at: a failure, a count or an object it would
 * otherwise lose (clang and GCC warn when it is dropped). Put it on functions whose
 * result reports a failed allocation, write, send or parse, or hands out memory.
 * A caller that ignores such a result on purpose says so with a (void) cast and a
 * comment. Setters that only refuse a NULL, getters, and the ByteBuffer reads and
 * writes (whose callers reserve room or check the remaining bytes first) are not
 * marked. */
#if defined(__GNUC__) || defined(__clang__)
#define ZORV_NODISCARD __attribute__((warn_unused_result))
#else
#define ZORV_NODISCARD
#endif

#ifdef __cplusplus
#define ZORV_BEGIN_DECLS extern "C" {
#define ZORV_END_DECLS }
#else
#define ZORV_BEGIN_DECLS
#define ZORV_END_DECLS
#endif

#endif
