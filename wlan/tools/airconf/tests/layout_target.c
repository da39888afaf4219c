/* The records of libairconf's header, compiled for the 32-bit target. */
#include <airconf/airconf.h>

int airconf_layout_target;
