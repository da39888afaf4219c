/* Compiled for the 32-bit ARM target only: the layout checks of the RPC records,
 * including those that hold pointers, must all hold there. */
#include <radioctl/radioctl_rpc_records.h>

RADIOCTL_STATIC_ASSERT(RADIOCTL_PTR32, "the pointer-width layout checks must be active");
RADIOCTL_LAYOUT(radioctl_param_rpc_mac_access_list, 12);
RADIOCTL_LAYOUT(radioctl_rpc_param, 168);
RADIOCTL_LAYOUT(radioctl_arg_cb_get_stations, 32);
RADIOCTL_AT(radioctl_arg_cb_get_stations, entries_count, 20);
RADIOCTL_LAYOUT(radioctl_rpc_connect_finished, 16);
