// Environment variables: named text values kept in the Vrex store, one
// store ID per variable, names mapped to IDs by the name table stored as ID
// 0x1FF (or, on a store without one, the built-in table).
#ifndef OLM_STORE_ENV_H
#define OLM_STORE_ENV_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

constexpr uint32_t ENV_NAMETABLE_ID = 0x1FF;
constexpr uint32_t ENV_NAMETABLE_MAX = 0x10000;
constexpr uint32_t ENV_CODEC_ID = 0x408;
constexpr uint32_t ENV_MAX_VARIABLE_ID = 0x4003;
constexpr uint32_t ENV_ROWS = 256;
constexpr uint32_t ENV_NAME_SIZE = 64;
constexpr uint32_t ENV_VALUE_BUFFER_SIZE = 0x8000;

struct EnvNameRow {
    uint32_t id;
    char name[ENV_NAME_SIZE];
};

struct EnvSnapshot {
    struct Slot {
        char name[64];
        char value[256];
    } slots[256];
    struct Pair {
        const char *name;
        const char *value;
    } pairs[256];
};

extern EnvNameRow env_name_table[ENV_ROWS];
extern EnvSnapshot env_snapshot_data;

int EnvInit();
int name_to_id(const char *name);
char *sys_getenv(const char *name);
int sys_setenv(const char *name, const char *value);
int sys_unsetenv(const char *name);
const char *env_name_at(uint32_t index);
char *env_read_id(uint32_t id);
char *env_codec_hex(char *output, uint32_t output_size, uint32_t shift);
EnvSnapshot *env_snapshot();

} // namespace olm

#endif
