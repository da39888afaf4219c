/* XDR primitives of the RPC runtime. Each behaves as the libtirpc routine of the
 * same name without the prefix; streams are libtirpc's XDR streams. */
#ifndef RPCRT_VEK_XDR_H
#define RPCRT_VEK_XDR_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#if defined(__GNUC__)
#define RPCRT_API __attribute__((visibility("default")))
#else
#define RPCRT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

RPCRT_API bool_t vek_xdr_int(XDR *xdrs, int *ip);
RPCRT_API bool_t vek_xdr_u_int(XDR *xdrs, u_int *up);
RPCRT_API bool_t vek_xdr_long(XDR *xdrs, long *lp);
RPCRT_API bool_t vek_xdr_short(XDR *xdrs, short *sp);
RPCRT_API bool_t vek_xdr_u_short(XDR *xdrs, u_short *usp);
RPCRT_API bool_t vek_xdr_char(XDR *xdrs, char *cp);
RPCRT_API bool_t vek_xdr_u_char(XDR *xdrs, u_char *cp);
RPCRT_API bool_t vek_xdr_bool(XDR *xdrs, bool_t *bp);
RPCRT_API bool_t vek_xdr_enum(XDR *xdrs, enum_t *ep);
RPCRT_API bool_t vek_xdr_float(XDR *xdrs, float *fp);
RPCRT_API bool_t vek_xdr_hyper(XDR *xdrs, quad_t *llp);
RPCRT_API bool_t vek_xdr_u_hyper(XDR *xdrs, u_quad_t *ullp);
RPCRT_API bool_t vek_xdr_string(XDR *xdrs, char **cpp, u_int maxsize);
RPCRT_API bool_t vek_xdr_array(XDR *xdrs, char **addrp, u_int *sizep, u_int maxsize, u_int elsize,
                               xdrproc_t elproc);
RPCRT_API bool_t vek_xdr_pointer(XDR *xdrs, char **objpp, u_int objsize, xdrproc_t xdrobj);
RPCRT_API void vek_xdr_free(xdrproc_t proc, void *objp);

/* The stream's inline operation (XDR_INLINE): a pointer to len bytes (a multiple
 * of 4) of the stream's own buffer, consumed, or NULL when the stream cannot
 * offer them; always NULL on a freeing stream. */
RPCRT_API int32_t *vek_xdr_inline(XDR *xdrs, u_int len);

#ifdef __cplusplus
}
#endif

#endif
