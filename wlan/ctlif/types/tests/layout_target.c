/* Compiled for the 32-bit ARM target only: the public headers' layout checks,
 * including those that hold pointers, must all hold there. */
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

#ifdef __cplusplus
#define RADIOCTL_ALIGNOF_U64 alignof(uint64_t)
#else
#define RADIOCTL_ALIGNOF_U64 _Alignof(uint64_t)
#endif

RADIOCTL_STATIC_ASSERT(RADIOCTL_PTR32, "the pointer-width layout checks must be active");
RADIOCTL_STATIC_ASSERT(sizeof(void *) == 4, "32-bit target");
RADIOCTL_STATIC_ASSERT(RADIOCTL_ALIGNOF_U64 == 8, "64-bit members are 8-aligned");
