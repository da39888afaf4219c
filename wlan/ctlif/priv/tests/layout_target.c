/* Compiled for the 32-bit ARM target only: the layout checks of the private
 * records and of the client library's records, those that hold pointers
 * included, must all hold there. */
#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_priv.h>
#include <radioctl/radioctl_typeconv.h>

RADIOCTL_STATIC_ASSERT(RADIOCTL_PTR32, "the pointer-width layout checks must be active");
RADIOCTL_LAYOUT(radioctl_rpc_role, 40);
RADIOCTL_STATIC_ASSERT(sizeof(radioctl_role) == sizeof(radioctl_rpc_role), "role layout");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_role, radio_id) == offsetof(radioctl_rpc_role, value5),
                       "role radio id");
