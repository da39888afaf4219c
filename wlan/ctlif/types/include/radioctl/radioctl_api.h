/* Export and layout markers shared by the public headers of libradioctl_types. */
#ifndef RADIOCTL_API_H
#define RADIOCTL_API_H

#if defined(__GNUC__)
#define RADIOCTL_API __attribute__((visibility("default")))
#else
#define RADIOCTL_API
#endif

#ifdef __cplusplus
#define RADIOCTL_BEGIN_DECLS extern "C" {
#define RADIOCTL_END_DECLS }
#define RADIOCTL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define RADIOCTL_BEGIN_DECLS
#define RADIOCTL_END_DECLS
#define RADIOCTL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The entry layouts are shared with the RPC records and copied as whole arrays,
 * so their sizes and offsets are checked for the 32-bit target. Layouts that hold
 * a pointer are checked only where a pointer is 32 bits wide. */
#include <stdint.h>
#if UINTPTR_MAX == 0xFFFFFFFFu
#define RADIOCTL_PTR32 1
#else
#define RADIOCTL_PTR32 0
#endif

#endif
