#ifndef RADIODCOMMON_MAP_UTILS_H
#define RADIODCOMMON_MAP_UTILS_H

#include <stdint.h>

#include "export.h"

RDC_BEGIN_DECLS

// Hash, compare, key-size and cleaner functions that callers plug into the maps.
RDC_API uint32_t hash_int(const void *key);
RDC_API uint32_t hash_str(const void *key);
RDC_API int map_cmp_numeric_value_keys(const void *a, const void *b);
RDC_API int map_cmp_str_keys(const void *a, const void *b);
RDC_API uint32_t map_get_str_key_size(const void *key);
RDC_API uint32_t map_get_long_key_size(const void *key);
RDC_API void map_cleaner_mem_free(void *ptr);

RDC_END_DECLS

#endif
