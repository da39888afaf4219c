/* The public headers of the control-interface libraries as one C translation
 * unit; the sizes it reports are compared with the C++ view. */
#include "ctlif_all_headers.h"

#include <stddef.h>

size_t ctlif_c_size_rpc_param(void);
size_t ctlif_c_size_arg_head(void);
size_t ctlif_c_size_radius_server(void);
size_t ctlif_c_size_role_state(void);

size_t ctlif_c_size_rpc_param(void) { return sizeof(radioctl_rpc_param); }
size_t ctlif_c_size_arg_head(void) { return sizeof(radioctl_arg_head); }
size_t ctlif_c_size_radius_server(void) { return sizeof(radioctl_param_rpc_radius_server); }
size_t ctlif_c_size_role_state(void) { return sizeof(radioctl_role_state); }
