/* Export marker shared by the public headers of libvekcsock. */
#ifndef VEKCSOCK_API_H
#define VEKCSOCK_API_H

#if defined(__GNUC__)
#define VEKCSOCK_API __attribute__((visibility("default")))
#define VEKCSOCK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VEKCSOCK_API
#define VEKCSOCK_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define VEKCSOCK_BEGIN_DECLS extern "C" {
#define VEKCSOCK_END_DECLS }
#else
#define VEKCSOCK_BEGIN_DECLS
#define VEKCSOCK_END_DECLS
#endif

#endif
