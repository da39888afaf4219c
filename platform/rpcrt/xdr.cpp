// XDR primitives of the RPC runtime: thin forwards to libtirpc.
#include <rpcrt/vek_xdr.h>

extern "C" {

// Each vek_xdr_ primitive hands its stream and pointer unchanged to the libtirpc routine of the
// same type and returns that routine's result. Whether it encodes, decodes or frees depends on the
// stream's x_op.
bool_t vek_xdr_int(XDR *xdrs, int *ip) { return xdr_int(xdrs, ip); }
bool_t vek_xdr_u_int(XDR *xdrs, u_int *up) { return xdr_u_int(xdrs, up); }
bool_t vek_xdr_long(XDR *xdrs, long *lp) { return xdr_long(xdrs, lp); }
bool_t vek_xdr_short(XDR *xdrs, short *sp) { return xdr_short(xdrs, sp); }
bool_t vek_xdr_u_short(XDR *xdrs, u_short *usp) { return xdr_u_short(xdrs, usp); }
bool_t vek_xdr_char(XDR *xdrs, char *cp) { return xdr_char(xdrs, cp); }
bool_t vek_xdr_u_char(XDR *xdrs, u_char *cp) { return xdr_u_char(xdrs, cp); }
bool_t vek_xdr_bool(XDR *xdrs, bool_t *bp) { return xdr_bool(xdrs, bp); }
bool_t vek_xdr_enum(XDR *xdrs, enum_t *ep) { return xdr_enum(xdrs, ep); }
bool_t vek_xdr_float(XDR *xdrs, float *fp) { return xdr_float(xdrs, fp); }
bool_t vek_xdr_hyper(XDR *xdrs, quad_t *llp) { return xdr_hyper(xdrs, llp); }
bool_t vek_xdr_u_hyper(XDR *xdrs, u_quad_t *ullp) { return xdr_u_hyper(xdrs, ullp); }

// maxsize caps the string's length. When decoding with *cpp NULL, the library allocates the
// buffer, and vek_xdr_free with the same routine releases it.
bool_t vek_xdr_string(XDR *xdrs, char **cpp, u_int maxsize) {
    return xdr_string(xdrs, cpp, maxsize);
}

// *sizep is the element count, refused above maxsize. elproc handles each element of elsize bytes.
bool_t vek_xdr_array(XDR *xdrs, char **addrp, u_int *sizep, u_int maxsize, u_int elsize,
                     xdrproc_t elproc) {
    return xdr_array(xdrs, addrp, sizep, maxsize, elsize, elproc);
}

bool_t vek_xdr_pointer(XDR *xdrs, char **objpp, u_int objsize, xdrproc_t xdrobj) {
    return xdr_pointer(xdrs, objpp, objsize, xdrobj);
}

// Runs proc over objp in free mode, releasing what a decode allocated inside it.
void vek_xdr_free(xdrproc_t proc, void *objp) { xdr_free(proc, objp); }

int32_t *vek_xdr_inline(XDR *xdrs, u_int len) {
    // A freeing stream (as xdr_free builds it) has no operations to call.
    if (xdrs == nullptr || xdrs->x_op == XDR_FREE || xdrs->x_ops == nullptr)
        return nullptr;
    // Gives a pointer into the stream's own buffer for len bytes, or NULL when the buffer cannot
    // supply them; callers then fall back to the per-item primitives.
    return XDR_INLINE(xdrs, len);
}

} // extern "C"
