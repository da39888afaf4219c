// The configuration area: reading it, the block in use, its default
// variables, the record walk and record uploads.
#include "store/config.h"

#include "core/boot_info.h"
#include "core/mac_prefix.h"
#include "core/queue.h"
#include "core/rt.h"
#include "drivers/nand_mtd.h"
#include "store/env.h"
#include "store/failsafe.h"
#include "store/flash.h"

namespace olm {

ConfigRecordRow config_records[MAX_KESTRIN_CONFIGS];
uint32_t config_record_addresses[MAX_KESTRIN_CONFIGS];
uint32_t single_copy_flag;

namespace {

constexpr size_t text_size(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n + 1;
}

// The built-in block's name/value list, and its one pair.
constexpr const char *builtin_list[] = {
    "HWRevision", "236",          "maca",         default_mac_text.text, "annex",
    "B",          "my_ipaddress", "192.168.77.1", "SerialNumber",        "0000000000000000",
};
constexpr const char builtin_pair_name[] = "ProductID";
constexpr const char builtin_pair_value[] = "Tarvo_Hub_HW901";

constexpr size_t builtin_list_size() {
    size_t n = 1; // the closing 0xFF
    for (const char *s : builtin_list)
        n += text_size(s);
    return n;
}

constexpr uint8_t builtin_picture[] = {
#include "store/config_picture.inc"
};
static_assert(sizeof builtin_picture == CONFIG_PICTURE_SIZE);

struct BuiltinConfig {
    ConfigBlock block;
    uint8_t reserved[CONFIG_PICTURE_OFFSET - sizeof(ConfigBlock)];
    uint8_t picture[CONFIG_PICTURE_SIZE];
    alignas(4) uint32_t pairs[4];
    char list[builtin_list_size()];
    char pair_name[sizeof builtin_pair_name];
    char pair_value[sizeof builtin_pair_value];
};
static_assert(offsetof(BuiltinConfig, picture) == CONFIG_PICTURE_OFFSET);

template <size_t N>
constexpr void copy_text(char (&to)[N], const char *from) {
    for (size_t i = 0; i < N; i++)
        to[i] = from[i];
}

constexpr BuiltinConfig make_builtin() {
    BuiltinConfig c{};
    c.block.version = CONFIG_BLOCK_VERSION;
    c.block.ram_size = CONFIG_DEFAULT_RAM_SIZE;
    c.block.nor_size = 0;
    for (int i = 0; i < 6; i++)
        c.block.rows[i] = {config_default_rows[i].start, config_default_rows[i].size};
    c.block.flags = CONFIG_DEFAULT_FLAGS;
    c.block.word = 0;
    c.block.list = offsetof(BuiltinConfig, list);
    c.block.pairs = offsetof(BuiltinConfig, pairs);
    for (size_t i = 0; i < CONFIG_PICTURE_SIZE; i++)
        c.picture[i] = builtin_picture[i];
    c.pairs[0] = offsetof(BuiltinConfig, pair_value);
    c.pairs[1] = offsetof(BuiltinConfig, pair_name);
    size_t at = 0;
    for (const char *s : builtin_list)
        for (size_t i = 0; i < text_size(s); i++)
            c.list[at++] = s[i];
    c.list[at] = char(0xFF);
    copy_text(c.pair_name, builtin_pair_name);
    copy_text(c.pair_value, builtin_pair_value);
    return c;
}

// Writable, as a stored block in the RAM copy is: the row exchange of
// config_rows_to_env changes the block in use.
constinit BuiltinConfig builtin = make_builtin();
static_assert(sizeof(ConfigRow) == sizeof(PartitionRow));

// The RAM copy of the area and what it was read from.
alignas(4) uint8_t area[MAX_KESTRIN_CONFIGS * CONFIG_MAX_PAGE];
bool area_loaded;
bool area_on_flash; // read from the device, in the page size it has
uint32_t area_page = 2048;
uint32_t area_start; // flash address of its first page
uint32_t area_copy_base; // the running copy's base
uint32_t base_of_pointers;
// What the last walk of the area met, one bit a page: the erased pages it
// stood on (a new record may start there and is read there), the written
// pages of records a cut left without their tail, and each such record's
// first erased page, which stays erased so that the record still reads as
// cut once later records fill the rest of its span.
uint32_t walk_erased, walk_cut, walk_kept;
// The pages whose program failed in this session: what they hold is
// unknown, so no upload takes them again before the next start. The RAM copy
// holds them erased, so that no walk, mirror or write-back of the area takes
// them for a record.
uint32_t spoiled_pages;

// A upload is staged here, padded with 0xFF; the other copy's area is read
// here.
alignas(4) uint8_t staging[CONFIG_AREA_SCRATCH];
// The pages config_area_read took from the other copy's area, one bit each.
uint32_t taken_pages;

uint32_t area_size() { return MAX_KESTRIN_CONFIGS * area_page; }

uint32_t round_up_pages(uint32_t length) {
    return (length + area_page - 1) / area_page * area_page;
}

void load_area() {
    if (!area_loaded)
        config_area_read();
}

// Where a block's pointers may lead: [lo, hi) holds the block, and a pointer
// p resolves to block + (p - base).
struct BlockView {
    const uint8_t *lo, *hi, *block;
    uint32_t base;
};

BlockView view_of(const ConfigBlock *block) {
    const auto *b = reinterpret_cast<const uint8_t *>(block);
    if (block == &builtin.block)
        return {b, b + sizeof builtin, b, 0};
    return {area, area + area_size(), b, base_of_pointers};
}

// `size` bytes at pointer, all inside the view, or null.
const uint8_t *view_at(const BlockView &v, uint32_t pointer, size_t size) {
    int64_t offset = int64_t(v.block - v.lo) + int64_t(pointer) - int64_t(v.base);
    int64_t span = v.hi - v.lo;
    if (offset < 0 || offset >= span || int64_t(size) > span - offset)
        return nullptr;
    return v.lo + offset;
}

// The text at pointer when its NUL lies inside the view, or null.
const char *view_text(const BlockView &v, uint32_t pointer) {
    const uint8_t *p = view_at(v, pointer, 1);
    if (!p)
        return nullptr;
    for (const uint8_t *q = p; q < v.hi; q++)
        if (*q == 0)
            return reinterpret_cast<const char *>(p);
    return nullptr;
}

uint32_t word_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// name and value cut to 255 characters.
void set_cut(const char *name, const char *value) {
    char n[256], v[256];
    strncpy(n, name, sizeof n - 1);
    n[sizeof n - 1] = 0;
    strncpy(v, value, sizeof v - 1);
    v[sizeof v - 1] = 0;
    sys_setenv(n, v);
}

bool unset_or_empty(const char *name) {
    const char *value = sys_getenv(name);
    return !value || !*value;
}

// The {value, name} pairs: each name set to its value.
void apply_pairs(const ConfigBlock *block) {
    BlockView v = view_of(block);
    for (uint32_t p = block->pairs;; p += 8) {
        const uint8_t *entry = view_at(v, p, 8);
        if (!entry || word_at(entry + 4) == 0)
            return;
        const char *value = view_text(v, word_at(entry));
        const char *name = view_text(v, word_at(entry + 4));
        if (!value || !name)
            return;
        set_cut(name, value);
    }
}

// The name/value list: each name whose variable is unset.
void apply_list(const ConfigBlock *block) {
    if (config_no_list(block->list))
        return;
    BlockView v = view_of(block);
    for (uint32_t at = block->list;;) {
        const uint8_t *first = view_at(v, at, 1);
        if (!first || *first == 0xFF)
            return;
        const char *name = view_text(v, at);
        uint32_t name_size = name ? uint32_t(strlen(name)) + 1 : 0;
        const char *value = name ? view_text(v, at + name_size) : nullptr;
        if (!value)
            return;
        if (*name) {
            char n[256];
            strncpy(n, name, sizeof n - 1);
            n[sizeof n - 1] = 0;
            if (!sys_getenv(n))
                set_cut(n, value);
        }
        at += name_size + uint32_t(strlen(value)) + 1;
    }
}

// One row's text: "0x<start>,0x<end>".
template <size_t N>
void row_text(char (&text)[N], const ConfigRow &row) {
    sprintf(text, "0x%x,0x%x", row.start, row.start + row.size);
}

bool record_type(uint32_t type) { return type <= CONFIG_TYPE_MAX && type != CONFIG_TYPE_BLOCK; }

// The first offset where `pages` erased pages that the last walk stood on
// follow one another, none of them the first erased page of a cut record, or
// -1. A record there is read by the walk, and every record from before keeps
// its place and its meaning.
int64_t free_run(uint32_t pages) {
    const uint32_t usable = walk_erased & ~walk_kept & ~spoiled_pages;
    const uint32_t want = pages >= 32 ? ~0u : (1u << pages) - 1;
    for (uint32_t p = 0; p + pages <= MAX_KESTRIN_CONFIGS; p++)
        if ((usable >> p & want) == want)
            return int64_t(p) * area_page;
    return -1;
}

// A record the walk would stop at (a block page that is none, or a record of
// the block's type) would hide every record after it.
bool walk_passes(const config_record &record) {
    if (record.kind == CONFIG_KIND_BLOCK)
        return record.type == 0 && record.length() == 0;
    if (record.kind == CONFIG_KIND_RECORD || record.kind == CONFIG_KIND_RECORD2)
        return record.type != CONFIG_TYPE_BLOCK;
    return true;
}

// A page of the `span` bytes at `pages` reads erased.
bool record_cut_in(const uint8_t *pages, uint32_t span) {
    for (uint32_t p = 0; p < span; p += area_page)
        if (flash_bytes_erased(pages + p, area_page))
            return true;
    return false;
}

// The pages of the record's span at `at` that are written before the first
// erased one: all of them unless its upload was cut before it was whole (its
// pages are written in order, the tail last).
uint32_t written_pages(uint32_t at, uint32_t span) {
    uint32_t n = 0;
    while (n * area_page < span && !flash_bytes_erased(area + at + n * area_page, area_page))
        n++;
    return n;
}

int refuse(msg_queue *upload) {
    queue_flush(upload);
    return 0;
}

// One bit for each page that `into` holds erased and `from` holds with
// data, the pages of `skip` aside; none when some page holds different bytes
// in both, for then neither area is a part of the other.
uint32_t pages_missing(const uint8_t *into, const uint8_t *from, uint32_t skip = 0) {
    uint32_t missing = 0;
    for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS; i++) {
        const uint8_t *have = into + i * area_page, *want = from + i * area_page;
        if (skip & 1u << i || flash_bytes_erased(want, area_page) ||
            memcmp(have, want, area_page) == 0)
            continue;
        if (!flash_bytes_erased(have, area_page))
            return 0;
        missing |= 1u << i;
    }
    return missing;
}

// The other copy's area read into staging: its first page, or 0 when it
// cannot be read (page size, bad block, short read).
uint32_t read_other_area() {
    const FlashDeviceOps *ops = nand_device_ops();
    const uint32_t at = config_area_address_of(other_copy_base(area_copy_base));
    if (!ops || area_page != config_page_size() || ops->block_state(at) != 0 ||
        ops->read(at, staging, area_size()) != int(area_size()))
        return 0;
    return at;
}

// Writes the pages of `pages` from the RAM copy to the area at `at`, in
// order, none into a block marked bad: -1, or after its message the first
// page that was not written.
int write_area_pages(const char *fn, uint32_t at, uint32_t pages) {
    const FlashDeviceOps *ops = nand_device_ops();
    for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS; i++) {
        if (!(pages & 1u << i))
            continue;
        const uint32_t page_at = at + i * area_page;
        if (!ops || ops->block_state(page_at) != 0 ||
            ops->write(page_at, area + i * area_page, area_page) != int(area_page)) {
            copy_view_changed(page_at, page_at + area_page);
            printf("[%s]<ERROR: write 0x%x>\n", fn, page_at);
            return int(i);
        }
    }
    return -1;
}

} // namespace

ConfigBlock *config_builtin() { return &builtin.block; }

uint32_t config_page_size() {
    const NandMtd *mtd = nand_device_mtd();
    return mtd ? mtd->writesize : 2048;
}

uint32_t config_area_address() { return config_area_address_of(get_olm_base_address()); }

uint32_t config_area_address_of(uint32_t copy_base) {
    return copy_base + OLM_COPY_SIZE - MAX_KESTRIN_CONFIGS * config_page_size();
}

ConfigBlock *config_area_read() {
    area_copy_base = get_olm_base_address();
    area_page = config_page_size();
    if (area_page > CONFIG_MAX_PAGE || area_page % 4)
        area_page = CONFIG_MAX_PAGE;
    area_start = area_copy_base + OLM_COPY_SIZE - area_size();
    area_loaded = true;
    memset(area, 0xFF, sizeof area);
    const FlashDeviceOps *ops = nand_device_ops();
    // A read would skip a bad block and go on in the next one, past the copy.
    area_on_flash = ops && area_page == config_page_size() && ops->block_state(area_start) == 0;
    if (area_on_flash && ops->read(area_start, area, area_size()) != int(area_size())) {
        memset(area, 0xFF, sizeof area);
        area_on_flash = false; // what it holds is unknown: nothing is written there
    }
    taken_pages = 0;
    spoiled_pages = 0;
    if (read_other_area()) {
        taken_pages = pages_missing(area, staging);
        for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS; i++)
            if (taken_pages & 1u << i)
                memcpy(area + i * area_page, staging + i * area_page, area_page);
    }
    for (uint32_t at = 0; at < area_size(); at += area_page) {
        if (word_at(area + at) == CONFIG_BLOCK_VERSION &&
            word_at(area + at + 4) == CONFIG_DEFAULT_RAM_SIZE) {
            base_of_pointers = area_start + at;
            if (area_copy_base == OLM_COPY1_BASE)
                base_of_pointers += OLM_COPY_SIZE;
            return reinterpret_cast<ConfigBlock *>(area + at);
        }
    }
    base_of_pointers = area_start + area_size();
    return reinterpret_cast<ConfigBlock *>(area);
}

uint32_t config_base() { return base_of_pointers; }

const uint8_t *config_area_copy() { return area; }

uint8_t *config_area_scratch() { return staging; }

void config_select() {
    // A start: the copies count as the first stage found them.
    update_session_start();
    ConfigBlock *block = config_area_read();
    if (taken_pages && area_on_flash) {
        const uint32_t from = config_area_address_of(other_copy_base(area_copy_base));
        printf("[%s] Config restored from 0x%x\n", "config_select", from);
        write_area_pages("config_select", area_start, taken_pages);
    }
    taken_pages = 0;
    if (block->version != CONFIG_BLOCK_VERSION) {
        printf("<no Config>\n");
        error_set_pending(5);
        block = &builtin.block;
    }
    loader_state.config = block;
    loader_state.config_flags = block->flags;
    loader_state.config_word = block->word;
    memcpy(loader_state.rows, block->rows, sizeof loader_state.rows);
}

void config_rows_to_env(ConfigRow *rows) {
    for (int i = 0; i < 6; i++) {
        if (i % 2 && rows[i].size == 0)
            continue;
        char name[8], text[32];
        sprintf(name, "mtd%d", i);
        row_text(text, rows[i]);
        const char *current = sys_getenv(name);
        if (current && stricmp(current, text) == 0)
            continue;
        if (i == 1 && current) {
            char last[32];
            row_text(last, rows[5]);
            if (stricmp(current, last) == 0) {
                // The kernel slots were swapped: rows 1 and 5 follow.
                uint32_t start = rows[1].start;
                rows[1].start = rows[5].start;
                rows[5].start = start;
                continue;
            }
        }
        sys_setenv(name, text);
    }
}

void config_to_env() {
    ConfigBlock *block = loader_state.config ? loader_state.config : &builtin.block;
    apply_pairs(block);
    if (unset_or_empty("autoload"))
        sys_setenv("autoload", "yes");
    if (unset_or_empty("prompt"))
        sys_setenv("prompt", "Olm_Vek");
    apply_list(block);
    if (unset_or_empty("maca"))
        sys_setenv("maca", default_mac_text.text);
    apply_list(&builtin.block);
}

void config_flags_complete() {
    loader_state.config_flags |= builtin.block.flags & 0xFFF0;
    loader_state.config_flags |= flash_feature_flags();
    // 0x8000 marks a flash device whose record has the mode word 8; the NAND
    // device's record has none.
    loader_state.config_flags |= 0x40000;
}

uint32_t get_hw_revision() {
    const char *value = sys_getenv("HWRevision");
    if (!value)
        return 236;
    char text[32];
    strncpy(text, value, sizeof text - 1);
    text[sizeof text - 1] = 0;
    for (char *c = text; *c; c++)
        if (*c == '.')
            *c = 0;
    uint32_t n = 0;
    return parse_uint_auto(text, &n) ? n : 0;
}

uint32_t get_hw_subrevision() {
    uint32_t n = 0;
    return parse_uint_auto(sys_getenv("HWSubRevision"), &n) ? n : 0;
}

int setup_config_vars() {
    load_area();
    memset(config_records, 0, sizeof config_records);
    memset(config_record_addresses, 0, sizeof config_record_addresses);
    int result = 0;
    uint32_t filled = 0, at = 0;
    walk_erased = walk_cut = walk_kept = 0;
    for (uint32_t step = 0; step < MAX_KESTRIN_CONFIGS && at < area_size(); step++) {
        const auto *header = reinterpret_cast<const config_record *>(area + at);
        if (header->kind == CONFIG_KIND_RECORD || header->kind == CONFIG_KIND_RECORD2) {
            if (!record_type(header->type)) {
                printf("{%s} unknown Config %d\n", "setup_config_vars", header->type);
                continue;
            }
            uint32_t length = header->length() + sizeof(config_record);
            if (length > area_size() - at)
                break; // a record running past the area ends the walk
            // A record cut short does not count: its type may be uploaded
            // again. The walk goes on at its first erased page, so that the
            // rest of its span takes records.
            const uint32_t written = written_pages(at, round_up_pages(length));
            if (written * area_page == round_up_pages(length)) {
                config_records[filled++] = {header->type, uint16_t(length), area_start + at};
                at += round_up_pages(length);
                continue;
            }
            walk_cut |= ((1u << written) - 1) << (at / area_page);
            at += written * area_page;
            walk_kept |= 1u << (at / area_page);
        } else if (header->kind == CONFIG_KIND_BLOCK) {
            if (header->type != 0 || header->length() != 0) {
                result = -1;
                break;
            }
            config_records[filled++] = {CONFIG_TYPE_BLOCK, CONFIG_BLOCK_LENGTH, area_start + at};
            at += area_page;
        } else {
            if (flash_bytes_erased(area + at, area_page))
                walk_erased |= 1u << (at / area_page);
            at += area_page;
        }
    }
    uint32_t listed = 0;
    for (const ConfigRecordRow &row : config_records)
        if (record_type(row.type))
            config_record_addresses[listed++] = row.address;
    return result < 0 ? result : int(listed);
}

uint32_t config_cut_pages() {
    setup_config_vars();
    return walk_cut;
}

uint32_t config_spoiled_pages() { return spoiled_pages; }

uint32_t copy_envdata(uint8_t *buffer, uint32_t size) {
    setup_config_vars();
    const FlashDeviceOps *ops = nand_device_ops();
    uint32_t copied = 0;
    bool any = false;
    for (const ConfigRecordRow &row : config_records) {
        if (row.address == 0 || row.type == CONFIG_TYPE_BLOCK)
            continue;
        any = true;
        printf("{%s} read @ 0x%x len %d retlen %d\n", "copy_envdata", row.address, row.length,
               copied);
        if (!ops || row.length > size - copied)
            break;
        if (ops->read(row.address, buffer + copied, row.length) != int(row.length))
            break;
        copied += row.length;
    }
    if (!any)
        return CONFIG_NO_RECORDS < size ? CONFIG_NO_RECORDS : size;
    return copied;
}

int Check_Kestrin_Config(msg_queue *upload) {
    const char *const self = "Check_Kestrin_Config";
    load_area();
    uint32_t length = queued_length(upload);
    if (length == 0 || length > area_size())
        return refuse(upload);
    if (!area_on_flash)
        return refuse(upload);
    memset(staging, 0xFF, sizeof staging);
    uint32_t staged = 0;
    for (msg_buffer *b = upload->head; b; b = b->next) {
        if (b->data)
            memcpy(staging + staged, b->data, b->data_length);
        staged += b->data_length;
    }
    const auto *record = reinterpret_cast<const config_record *>(staging);
    if (record->length() + sizeof(config_record) > length) {
        printf("{%s} ERROR: Len exceed\n", self);
        return refuse(upload);
    }
    setup_config_vars();
    if (record->type > CONFIG_TYPE_MAX || !walk_passes(*record)) {
        printf("{%s} ERROR: Config Type %d unknown\n", self, record->type);
        return refuse(upload);
    }
    for (const ConfigRecordRow &row : config_records) {
        if (row.address == 0)
            continue;
        printf("{%s} Config Type %d offset 0x%x\n", self, row.type, row.address);
        if (row.type == record->type) {
            printf("{%s} ERROR: Config Type %d vorhanden\n", self, record->type);
            return refuse(upload);
        }
    }
    uint32_t bytes = round_up_pages(length);
    // A page of erased bytes inside it would make the record read as cut.
    if (record_cut_in(staging, bytes)) {
        printf("{%s} ERROR: Config Type %d holds an erased page\n", self, record->type);
        return refuse(upload);
    }
    const int64_t at = free_run(bytes / area_page);
    if (at < 0) {
        printf("{%s} ERROR: Len exceed\n", self);
        return refuse(upload);
    }
    // Staging takes the other copy's area from here on.
    const uint32_t type = record->type;
    const uint32_t first = uint32_t(at) / area_page, pages = bytes / area_page;
    const uint32_t span = (pages >= 32 ? ~0u : (1u << pages) - 1) << first;
    memcpy(area + at, staging, bytes);
    queue_flush(upload);
    single_copy_flag = 0;
    // A failed update in this session marked the running copy's area block
    // bad: the record goes into the other copy's area, which the next start
    // reads from either copy, if its pages there are erased.
    const FlashDeviceOps *ops = nand_device_ops();
    uint32_t into = area_start;
    if (!ops || ops->block_state(area_start + uint32_t(at)) != 0) {
        into = read_other_area();
        if (!into || !flash_bytes_erased(staging + at, bytes)) {
            printf("{%s} ERROR: Config Type %d: bad block 0x%x\n", self, type,
                   area_start + uint32_t(at));
            memset(area + at, 0xFF, bytes);
            return 0;
        }
    }
    const int failed = write_area_pages(self, into, span);
    if (failed >= 0) {
        // The RAM copy keeps what was programmed before the failing page, as
        // a record cut there; the copy is not the one to start, nor to write
        // last.
        spoiled_pages |= 1u << failed;
        memset(area + failed * area_page, 0xFF, (first + pages - uint32_t(failed)) * area_page);
        return 0;
    }
    // A running copy that an update broke in this session is not the one the
    // next start takes: the record goes into the other copy's area too.
    if (into == area_start && !copy_verified_now(area_copy_base) &&
        copy_verified_now(other_copy_base(area_copy_base)) && !config_area_mirror()) {
        printf("{%s} ERROR: Config Type %d not in the copy that starts\n", self, type);
        return 0;
    }
    return int(bytes);
}

int config_area_mirror() {
    load_area();
    // The pages of cut records stay out of it: an update of both copies may
    // have given their room back there already.
    const uint32_t cut = config_cut_pages();
    const uint32_t other = read_other_area();
    if (!other)
        return 0;
    const uint32_t missing = pages_missing(staging, area, cut);
    if (missing)
        return write_area_pages("config_area_mirror", other, missing) < 0 ? 1 : 0;
    for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS; i++) {
        const uint8_t *want = area + i * area_page;
        if (!(cut & 1u << i) && !flash_bytes_erased(want, area_page) &&
            memcmp(staging + i * area_page, want, area_page) != 0)
            return 0;
    }
    return 1;
}

namespace {

uint32_t block_word(uint32_t offset, uint32_t builtin) {
    if (!loader_state.config)
        return builtin;
    uint32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(loader_state.config) + offset, sizeof v);
    return v;
}

} // namespace

uint32_t config_ram_size() { return block_word(4, CONFIG_DEFAULT_RAM_SIZE); }

uint32_t config_nor_size() { return block_word(8, 0); }

} // namespace olm
