// Environment variables over the Vrex store.
#include "store/env.h"
#include "store/env_names.h"

#include "core/rt.h"
#include "store/vrex.h"
#include "store/vrex_format.h"

namespace olm {

// Rows in the order they were stored or built. A row whose id is 0 ends the table: name_to_id and
// env_name_at stop there, so rows after it are never consulted.
EnvNameRow env_name_table[ENV_ROWS];
EnvSnapshot env_snapshot_data;

namespace {

// Every read here lands in this one buffer, and EnvInit also builds the new name table in it. A
// string returned by sys_getenv or env_read_id is therefore overwritten by the next read of any
// variable.
char value_buffer[ENV_VALUE_BUFFER_SIZE];

// A stored record is a 4-byte big-endian ID followed by the name, padded with NULs to a multiple
// of 4 and always with at least one NUL. For example, "mtd0" (length 4) gives 4 + 8 = 12 bytes,
// and a 3-letter name gives 4 + 4 = 8.
uint32_t record_length(uint32_t name_length) { return 4 + ((name_length + 4) & ~3u); }

// Reads the whole value of `id` (at most `limit` bytes) into value_buffer.
int read_value(uint32_t id, uint32_t limit, uint32_t *total) {
    return VREX_Read(id, reinterpret_cast<uint8_t *>(value_buffer), limit, total);
}

// Terminates what read_value delivered as text.
char *terminate(uint32_t n) {
    // The index is clamped so that a value filling the whole buffer loses its last byte rather
    // than getting a NUL written past the end. For example, n = 0x8000 puts the NUL at 0x7FFF.
    value_buffer[n < ENV_VALUE_BUFFER_SIZE - 1 ? n : ENV_VALUE_BUFFER_SIZE - 1] = 0;
    return value_buffer;
}

void add_row(uint32_t *rows, uint32_t id, const char *name, size_t length) {
    if (*rows >= ENV_ROWS)
        return;
    EnvNameRow &row = env_name_table[*rows];
    row.id = id;
    // Callers pass length < ENV_NAME_SIZE, so the terminating NUL always fits in the row.
    memcpy(row.name, name, length);
    row.name[length] = 0;
    (*rows)++;
}

// Reads the stored name table piece by piece through the value buffer.
// Records are checked against what was read: a record without its NUL in
// the value ends the table; records of ID 0, with an empty name or with a
// name too long for a row are passed over.
int load_stored_table(uint32_t *rows) {
    VrexReadState state{};
    uint32_t have = 0, total = 0;
    bool end = false;
    *rows = 0;
    int result = 0;
    // The loop goes on while more can be read or parsed bytes remain. A read of 0 bytes, or
    // reaching ENV_NAMETABLE_MAX in total, sets end.
    while (!end || have > 0) {
        if (!end && have < ENV_VALUE_BUFFER_SIZE && total < ENV_NAMETABLE_MAX) {
            uint32_t n = ENV_VALUE_BUFFER_SIZE - have;
            if (n > ENV_NAMETABLE_MAX - total)
                n = ENV_NAMETABLE_MAX - total;
            int r = VREX3_NAND_Read(&vrex_handle, &state, ENV_NAMETABLE_ID,
                                    reinterpret_cast<uint8_t *>(value_buffer) + have, &n);
            if (r != 0) {
                result = r;
                break;
            }
            if (n == 0)
                end = true;
            have += n;
            total += n;
            if (total >= ENV_NAMETABLE_MAX)
                end = true;
        }
        // Parse every whole record in the buffer.
        uint32_t pos = 0;
        // A record needs at least one name byte after its 4-byte ID before its length can be
        // known.
        while (pos + 4 < have) {
            const char *name = value_buffer + pos + 4;
            size_t room = have - pos - 4;
            size_t length = strnlen(name, room);
            if (length == room)
                break; // its NUL is not in the buffer yet
            uint32_t rec = record_length(uint32_t(length));
            // While reading goes on, a record whose padding runs past the buffer waits for the
            // next read. Once reading has ended, a record lacking only padding is still taken, and
            // pos is clamped to have below.
            if (pos + rec > have && !end)
                break;
            uint32_t id = vrex::get_be32(reinterpret_cast<uint8_t *>(value_buffer) + pos);
            if (id != 0 && length > 0 && length < ENV_NAME_SIZE)
                add_row(rows, id, name, length);
            pos = pos + rec > have ? have : pos + rec;
        }
        if (pos == 0 && (end || have == ENV_VALUE_BUFFER_SIZE))
            break; // a record that cannot be whole: the rest is damaged
        // The unparsed tail moves to the buffer's start, so the next read appends right after it.
        for (uint32_t i = pos; i < have; i++)
            value_buffer[i - pos] = value_buffer[i];
        have -= pos;
    }
    // The read is ended on the error path too.
    VREX3_NAND_ReadEnd(&vrex_handle, &state);
    return result;
}

} // namespace

int EnvInit() {
    vrex_attach_device(nand_device_mtd());
    VREX_Init();

    uint32_t rows = 0;
    memset(env_name_table, 0, sizeof env_name_table);
    // A stored table is used only if it reads without error and yields at least one row. Otherwise
    // the built-in table is written as the new stored table.
    if (load_stored_table(&rows) == 0 && rows > 0)
        return 0;

    memset(env_name_table, 0, sizeof env_name_table);
    printf("<write new VREX3-Nametable>\n");
    uint32_t length = 0;
    rows = 0;
    for (const EnvBuiltinName &b : env_builtin_names) {
        // Building stops at the terminator row (id 0), or once the table is within 64 bytes of
        // ENV_NAMETABLE_MAX.
        if (b.id == 0 || length >= ENV_NAMETABLE_MAX - 64)
            break;
        size_t n = strlen(b.name);
        if (n == 0)
            continue;
        add_row(&rows, b.id, b.name, n);
        uint32_t rec = record_length(uint32_t(n));
        uint8_t *p = reinterpret_cast<uint8_t *>(value_buffer) + length;
        // Zeroing the record first supplies the name's NUL and its padding.
        memset(p, 0, rec);
        vrex::put_be32(p, b.id);
        memcpy(p + 4, b.name, n);
        length += rec;
    }
    VrexWriteState state{};
    uint32_t written = 0;
    int r = VREX3_NAND_Write(&vrex_handle, &state, ENV_NAMETABLE_ID,
                             reinterpret_cast<uint8_t *>(value_buffer), length, &written, 1);
    // A failed write is only printed. The rows already built from the built-in names stay in use,
    // and EnvInit still returns 0.
    if (r != 0 || written != length)
        printf("[%s} ERROR write NameTable status %d tablelen %d ret_len %d\n", "EnvInit", r,
               length, written);
    return 0;
}

int name_to_id(const char *name) {
    if (!name || !name[0] || strnlen(name, ENV_NAME_SIZE) >= ENV_NAME_SIZE)
        return -1;
    // Every row is looked at: a table need not be ordered by first byte.
    for (const EnvNameRow &row : env_name_table) {
        if (row.id == 0)
            break;
        // The first-byte check is only a quick filter. stricmp ignores case, so "hwrevision" finds
        // "HWRevision".
        if (row.name[0] == name[0] && stricmp(row.name, name) == 0)
            return int(row.id);
    }
    return -1;
}

namespace {

int variable_id(const char *name) {
    int id = name_to_id(name);
    // Names whose IDs lie above ENV_MAX_VARIABLE_ID are not treated as variables by the get, set,
    // unset and listing calls.
    return id < 0 || uint32_t(id) > ENV_MAX_VARIABLE_ID ? -1 : id;
}

} // namespace

char *sys_getenv(const char *name) {
    int id = variable_id(name);
    if (id < 0)
        return nullptr;
    uint32_t n;
    if (read_value(uint32_t(id), ENV_VALUE_BUFFER_SIZE, &n) != 0)
        return nullptr;
    return terminate(n);
}

int sys_setenv(const char *name, const char *value) {
    int id = variable_id(name);
    if (id < 0 || !value)
        return -1;
    size_t length = strlen(value);
    uint32_t n;
    size_t current = 0;
    bool same = false;
    if (read_value(uint32_t(id), ENV_VALUE_BUFFER_SIZE, &n) == 0) {
        current = strnlen(value_buffer, n);
        // A value cut by the buffer is not known whole: it is never the same.
        same = current < n && current == length && memcmp(value_buffer, value, length) == 0;
    } else {
        // A variable that cannot be read counts as equal to the empty string, so setting "" on it
        // writes nothing.
        same = length == 0;
    }
    if (same)
        return 0;
    VrexWriteState state{};
    uint32_t written = 0;
    // The terminating NUL is stored with the value, so length + 1 bytes are written.
    int r = VREX3_NAND_Write(&vrex_handle, &state, uint32_t(id),
                             reinterpret_cast<const uint8_t *>(value), uint32_t(length + 1),
                             &written, 1);
    if (r != 0 || written < length + 1) {
        printf("{%s} ERROR set %s to %s\n", "sys_setenv", name, value);
        return -1;
    }
    return 0;
}

int sys_unsetenv(const char *name) {
    int id = variable_id(name);
    if (id < 0)
        return -1;
    VrexWriteState state{};
    uint32_t written = 0;
    // Writing zero bytes under the ID is what removes the variable.
    int r = VREX3_NAND_Write(&vrex_handle, &state, uint32_t(id), nullptr, 0, &written, 1);
    if (r != 0) {
        printf("{%s} ERROR unset %s\n", "sys_unsetenv", name);
        return -1;
    }
    return 0;
}

// A name is given only for a row inside the table whose ID is a variable and whose value currently
// reads. Unset variables therefore give nullptr, and env_snapshot skips them.
const char *env_name_at(uint32_t index) {
    if (index >= ENV_ROWS)
        return nullptr;
    // Rows after the end of the table are not looked at.
    for (uint32_t i = 0; i <= index; i++)
        if (env_name_table[i].id == 0)
            return nullptr;
    const EnvNameRow &row = env_name_table[index];
    if (row.id > ENV_MAX_VARIABLE_ID)
        return nullptr;
    uint32_t n;
    if (read_value(row.id, ENV_VALUE_BUFFER_SIZE, &n) != 0)
        return nullptr;
    return row.name;
}

char *env_read_id(uint32_t id) {
    uint32_t n;
    if (read_value(id, ENV_VALUE_BUFFER_SIZE, &n) != 0)
        return nullptr;
    return terminate(n);
}

char *env_codec_hex(char *output, uint32_t output_size, uint32_t shift) {
    uint32_t n;
    // shift selects which 4 bits of each value byte become a hex digit. For the byte 0xA7, shift 4
    // gives 'A' and shift 0 gives '7'.
    if (!output || shift > 4 || read_value(ENV_CODEC_ID, ENV_VALUE_BUFFER_SIZE, &n) != 0)
        return nullptr;
    // The widened sum cannot overflow. Only n + 1 bytes are then written: the n digits and the
    // NUL.
    if (uint64_t(output_size) < uint64_t(n) + 2)
        return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; i++)
        output[i] = digits[(uint8_t(value_buffer[i]) >> shift) & 0xF];
    output[n] = 0;
    return output;
}

EnvSnapshot *env_snapshot() {
    EnvSnapshot &s = env_snapshot_data;
    // Clearing first leaves every copied name and value NUL-terminated, since they are cut at 63
    // and 255 characters. The pair after the last filled one is left with null pointers.
    memset(&s, 0, sizeof s);
    uint32_t filled = 0;
    // At most 255 slots are filled, so the 256th pair always stays null.
    for (uint32_t i = 0; i < ENV_ROWS && filled < 255; i++) {
        const char *name = env_name_at(i);
        if (!name)
            continue;
        const char *value = sys_getenv(name);
        if (!value)
            continue;
        EnvSnapshot::Slot &slot = s.slots[filled];
        size_t nl = strnlen(name, 63), vl = strnlen(value, 255);
        memcpy(slot.name, name, nl);
        memcpy(slot.value, value, vl);
        s.pairs[filled].name = slot.name;
        s.pairs[filled].value = slot.value;
        filled++;
    }
    return &s;
}

} // namespace olm
