// Shared by the routine sources of libradioctltirpc.
#pragma once

#include "param_kinds.h"
#include "visit.h"

namespace radioctl_xdr {

// The result of a record routine; a failed decode first releases what the
// record holds through the routine `self`.
bool_t finish(XDR *x, void *rec, bool ok, xdrproc_t self);

} // namespace radioctl_xdr
