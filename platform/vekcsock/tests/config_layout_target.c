/* Compiled for the 32-bit ARM target only: descriptors are 16 words of 4 bytes
 * there, as the tables in the target's libraries are laid out. */
#include <vekcsock/config.h>

VEKCSOCK_STATIC_ASSERT(sizeof(void *) == 4, "32-bit target");
VEKCSOCK_STATIC_ASSERT(sizeof(struct config_structdef) == 64, "a record descriptor is 64 bytes");
VEKCSOCK_STATIC_ASSERT(sizeof(struct config_memberdef) == 64, "a member descriptor is 64 bytes");
VEKCSOCK_STATIC_ASSERT(sizeof(struct config_bstyle) == 32, "the save style is 8 words");
