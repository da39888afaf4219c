/* The shared records, compiled for the 32-bit target by the layout tests. */
#include <coex/coex_layout.h>
