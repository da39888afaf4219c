/* Records of the WLAN control interface's RPC protocol and their XDR routines.
 *
 * Every routine takes (stream, record) and returns 1 on success, 0 on failure;
 * the stream's direction (encode, decode, free) decides what it does.
 *
 * A counted array is a count and a pointer held together in an unnamed
 * structure, so the pair is laid out as one unit on every host.
 *
 * Wire form (XDR): every 8-bit and 16-bit member takes one 4-byte unit; a fixed
 * byte array takes one unit per element; `_count`/pointer pairs are counted
 * arrays; `char *` members are strings; a pointer to one record is optional data.
 * Plain `char` members travel as unsigned bytes, as on the target. `long` members
 * take one unit; a value that does not fit 32 bits is refused.
 *
 * Decoding: pointer members must be NULL (or hold memory of the standard
 * allocator, which is then reused as libtirpc does). Bounds of variable-length
 * members: radioctl_rpc_records.h (names and short texts both ways; the rest
 * only when decoding, by the transport's record bound).
 * A failed decode releases every pointer member of the record and leaves it NULL.
 * Decoded memory comes from the standard allocator; release it with
 * xdr_free(routine, record).
 *
 * Records that share the entry layouts of the public tables (radioctl_tables.h)
 * keep their sizes and offsets (checked in radioctl_rpc_records.h). */
#ifndef RADIOCTL_RPC_H
#define RADIOCTL_RPC_H

#include <stddef.h>
#include <stdint.h>

#include <rpcrt/vek_xdr.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_rpc_records.h>

RADIOCTL_BEGIN_DECLS

/* ---- Routines ------------------------------------------------------------------------------------ */

#define RADIOCTL_XDR(type) RADIOCTL_API bool_t xdr_##type(XDR *xdrs, type *objp);
#include <radioctl/radioctl_rpc_routines.h>
#undef RADIOCTL_XDR

RADIOCTL_END_DECLS

#endif
