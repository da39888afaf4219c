/* Compiled for the 32-bit ARM target only: the container header's layout
 * checks must hold there too. */
#include <radiocal/radiocal.h>

RADIOCAL_STATIC_ASSERT(sizeof(void *) == 4, "32-bit target");
