#ifndef ZORV_EXPORT_H
#define ZORV_EXPORT_H

/* Marks a function of the wire library as part of the SDK's exported C API. */
#define ZORV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZORV_BEGIN_DECLS extern "C" {
#define ZORV_END_DECLS }
#else
#define ZORV_BEGIN_DECLS
#define ZORV_END_DECLS
#endif

#endif
