// Schemas: the check made when the engine first sees one, the list of schemas
// learnt (sub-records are found by name in them, since the tables stay
// constant), numeric fields and the lookups.
#include <vekcsock/config.h>

#include <cinttypes>
#include <deque>
#include <mutex>
#include <string>

#include "config_internal.h"
#include "internal.h"

namespace vekcsock::config {

namespace {

// Limit on how many records are walked while looking for the record with a null name that ends a
// schema table. learn refuses a longer table as having no end.
constexpr size_t kMaxRecords = 4096;
// Limit on the member count of one record. record_fault refuses a record once its member count
// passes this number.
constexpr size_t kMaxMembers = 4096;

// Holds the process-wide state behind learn, schema_of and schema_of_member, with mu guarding both
// lists. known holds the accepted schemas. refused holds table pointers already rejected, so a
// second learn of the same table returns null at once without checking or logging again.
struct Registry {
    std::mutex mu;
    std::deque<Schema> known; // deque: pointers to entries stay valid
    std::deque<const config_structdef *> refused;
};

Registry &registry() {
    // Allocated on first use and never destroyed. Initialising a function-local static is
    // thread-safe, and the lists stay usable during static destruction.
    static Registry *r = new Registry;
    return *r;
}

// Checks a member's declared byte size against its kind. Links, lists and texts must be
// pointer-sized, U16 must be exactly 2, Time must be 4 or 8, and Bool, Int and Uint may be 1, 2, 4
// or 8. load_bits and store_bits rely on this because they treat every other size as 8.
bool size_fits(Kind k, uintptr_t size) {
    switch (k) {
    case Kind::Link:
    case Kind::List: return size == sizeof(void *);
    case Kind::Text:
    case Kind::Secret: return size == sizeof(char *);
    case Kind::U16: return size == 2;
    case Kind::Time: return size == 4 || size == 8;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint: return size == 1 || size == 2 || size == 4 || size == 8;
    case Kind::Unknown: return false;
    }
    return false;
}

// Rejects a numeric default that the member's width cannot hold. Text kinds, non-value kinds and
// members without a default always pass. The default is read as a 32-bit value. Example: a signed
// 1-byte member has bits 8 and accepts -128 through 127, while an unsigned 2-byte member accepts
// values below 65536.
bool default_fits(const config_memberdef *m, Kind k) {
    if (!m->defval || !is_value(k) || is_text(k))
        return true;
    unsigned bits = static_cast<unsigned>(m->size) * 8;
    if (is_signed(k)) {
        int32_t v;
        std::memcpy(&v, m->defval, sizeof v);
        if (k == Kind::Bool)
            return v == 0 || v == 1;
        // A width of 32 bits or more accepts any 32-bit default. The shift is only evaluated below
        // 32 bits, so bits - 1 stays in range.
        return bits >= 32 || (v >= -(INT64_C(1) << (bits - 1)) && v < (INT64_C(1) << (bits - 1)));
    }
    uint32_t v;
    std::memcpy(&v, m->defval, sizeof v);
    return bits >= 32 || v < (UINT64_C(1) << bits);
}

// Why a record is refused, or "" when it is sound (sub-records not checked).
std::string record_fault(const config_structdef *def) {
    // The checks run in a fixed order and the first one that fails decides the message, so a
    // record with several problems reports only the earliest one.
    if (!is_name(def->name))
        return "bad record name";
    if (def->kind != CONFIG_KIND_ROOT && def->kind != CONFIG_KIND_ELEMENT)
        return "bad kind";
    if (!def->members)
        return "no member table";
    // A root record's slot offset must be a multiple of pointer alignment.
    if (def->kind == CONFIG_KIND_ROOT && def->rootslot % alignof(void *) != 0)
        return "misaligned root slot";
    size_t n = 0;
    bool link_found = false;
    // The counter stops the walk once a table passes kMaxMembers, so a member table with no
    // terminator is refused instead of read without bound.
    for (const config_memberdef &m : members(def)) {
        if (++n > kMaxMembers)
            return "member table without end";
        // The prefix is built before the name is validated. A bad name is shown as "?" rather than
        // as its raw bytes.
        std::string where = std::string("member ") + (is_name(m.name) ? m.name : "?") + ": ";
        if (!is_name(m.name))
            return where + "bad name";
        Kind k = kind_of(&m);
        if (k == Kind::Unknown)
            return where + "unknown type";
        if (!size_fits(k, m.size))
            return where + "size does not fit the type";
        // offset is checked against size first, so def->size - m.offset cannot wrap. Example:
        // record size 16, offset 12 and member size 8 give 8 > 4, and the member is refused.
        if (m.offset > def->size || m.size > def->size - m.offset)
            return where + "outside the record";
        if (!default_fits(&m, k))
            return where + "default out of range";
        // A list member must be pointer storage and must name its element record. learn later
        // looks that name up in the same table.
        if (k == Kind::List && (!(m.storage & CONFIG_STORE_POINTER) || !m.subname))
            return where + "list without pointer storage or element record";
        // Only element records may carry a Link member, since links chain list elements.
        if (k == Kind::Link && def->kind != CONFIG_KIND_ELEMENT)
            return where + "link in a root record";
        // def->link counts only if it points into this record's own table, because the test
        // compares addresses.
        if (&m == def->link)
            link_found = true;
    }
    // An element record passes only if its link pointer was met during the walk and has Link kind.
    // A link that is null or points into another table leaves link_found false, so kind_of is
    // never called on it.
    if (def->kind == CONFIG_KIND_ELEMENT) {
        if (!link_found || kind_of(def->link) != Kind::Link)
            return "list element without a link member in its table";
    }
    return "";
}

// Remembers the table so later learn calls refuse it without logging again, then logs the reason
// once.
void refuse(Registry &r, const config_structdef *schema, const std::string &why) {
    r.refused.push_back(schema);
    logf("config", "schema refused: %s", why.c_str());
}

} // namespace

// Every type code not listed here maps to Unknown, which record_fault refuses.
Kind kind_of(uintptr_t type) {
    switch (type) {
    case CONFIG_TYPE_LINK: return Kind::Link;
    case CONFIG_TYPE_LIST: return Kind::List;
    case CONFIG_TYPE_TIME: return Kind::Time;
    case CONFIG_TYPE_BOOL: return Kind::Bool;
    case CONFIG_TYPE_INT: return Kind::Int;
    case CONFIG_TYPE_UINT16: return Kind::U16;
    case CONFIG_TYPE_UINT: return Kind::Uint;
    case CONFIG_TYPE_TEXT: return Kind::Text;
    case CONFIG_TYPE_SECRET: return Kind::Secret;
    default: return Kind::Unknown;
    }
}

// Accepts identifier-like names: ASCII letters, digits and underscore, not starting with a digit,
// and neither null nor empty. Examples: "port_2" passes, while "2port" and "a-b" fail.
bool is_name(std::string_view s) {
    if (s.data() == nullptr || s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Linear search over [begin, end). learn refuses tables with repeated names, so a learned schema
// has at most one match.
const config_structdef *Schema::find(std::string_view name) const {
    for (const config_structdef *d = begin; d != end; ++d)
        if (name == d->name)
            return d;
    return nullptr;
}

// Checks one record on its own. The element records named by its lists are not looked up.
bool valid_record(const config_structdef *def) {
    return def && def->name && record_fault(def).empty();
}

// Returns the registry entry for a schema table and checks the table the first time it is seen.
// Under mu the steps are: reuse a known entry, stop on a refused table, find the end, check each
// record, resolve list element names and reject repeated names. The entry is appended only when
// every record passes, and the returned pointer stays valid because entries are never removed.
const Schema *learn(const config_structdef *schema) {
    if (!schema)
        return nullptr;
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    // A schema is identified by the address where its table starts. A pointer into the middle of a
    // known table is checked as a new schema.
    for (const Schema &s : r.known)
        if (s.begin == schema)
            return &s;
    for (const config_structdef *s : r.refused)
        if (s == schema)
            return nullptr;
    Schema s{schema, schema};
    // end stops on the terminating record, so that record lies outside [begin, end).
    while (s.end->name) {
        if (static_cast<size_t>(s.end - s.begin) >= kMaxRecords) {
            refuse(r, schema, "record table without end");
            return nullptr;
        }
        ++s.end;
    }
    for (const config_structdef *d = s.begin; d != s.end; ++d) {
        std::string why = record_fault(d);
        if (why.empty()) {
            for (const config_memberdef &m : members(d)) {
                if (kind_of(&m) != Kind::List)
                    continue;
                // Element records are looked up only within the same table. A list cannot refer to
                // a record in another schema, and the record it names must be an element record.
                const config_structdef *sub = s.find(m.subname);
                if (!sub || sub->kind != CONFIG_KIND_ELEMENT)
                    why = std::string("member ") + m.name + ": no element record " + m.subname;
            }
        }
        if (!why.empty()) {
            refuse(r, schema, std::string("record ") + (d->name ? d->name : "?") + ": " + why);
            return nullptr;
        }
        // Each name is compared only with earlier records. Example: for names a, b, a the table is
        // refused at the third record.
        for (const config_structdef *e = s.begin; e != d; ++e)
            if (std::strcmp(e->name, d->name) == 0) {
                refuse(r, schema, std::string("record ") + d->name + " named twice");
                return nullptr;
            }
    }
    r.known.push_back(s);
    return &r.known.back();
}

// Returns the learned schema whose range holds def, or null if def belongs to no learned table.
const Schema *schema_of(const config_structdef *def) {
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    for (const Schema &s : r.known)
        if (s.contains(def))
            return &s;
    return nullptr;
}

// Walks every record of every known schema and tests whether m lies inside that record's member
// range. The cost grows with the total number of learned records.
const Schema *schema_of_member(const config_memberdef *m) {
    Registry &r = registry();
    std::lock_guard lock(r.mu);
    for (const Schema &s : r.known)
        for (const config_structdef *d = s.begin; d != s.end; ++d) {
            Members ms = members(d);
            if (m >= ms.begin() && m < ms.end())
                return &s;
        }
    return nullptr;
}

// Reads the field through memcpy, so unaligned fields can be read, and zero-extends the result to
// 64 bits. Every size other than 1, 2 or 4 reads 8 bytes.
uint64_t load_bits(const void *rec, const config_memberdef *m) {
    const char *at = field(rec, m);
    switch (m->size) {
    case 1: {
        uint8_t v;
        std::memcpy(&v, at, 1);
        return v;
    }
    case 2: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    default: {
        uint64_t v;
        std::memcpy(&v, at, 8);
        return v;
    }
    }
}

// Keeps only the low bytes that fit the member. Example: storing 0x1FF into a 1-byte member writes
// 0xFF.
void store_bits(void *rec, const config_memberdef *m, uint64_t bits) {
    char *at = field(rec, m);
    switch (m->size) {
    case 1: {
        auto v = static_cast<uint8_t>(bits);
        std::memcpy(at, &v, 1);
        break;
    }
    case 2: {
        auto v = static_cast<uint16_t>(bits);
        std::memcpy(at, &v, 2);
        break;
    }
    case 4: {
        auto v = static_cast<uint32_t>(bits);
        std::memcpy(at, &v, 4);
        break;
    }
    default: std::memcpy(at, &bits, 8);
    }
}

// Sign-extends by casting through the signed type of the member's width. Example: a 1-byte field
// holding 0xFF gives -1, not 255.
int64_t load_signed(const void *rec, const config_memberdef *m) {
    uint64_t bits = load_bits(rec, m);
    switch (m->size) {
    case 1: return static_cast<int8_t>(bits);
    case 2: return static_cast<int16_t>(bits);
    case 4: return static_cast<int32_t>(bits);
    default: return static_cast<int64_t>(bits);
    }
}

} // namespace vekcsock::config

using namespace vekcsock::config;

// Handlers are the kinds themselves; callers only test for NULL.
struct config_type {
    Kind kind;
};

namespace {
// The kinds find_type can return. Link, List and Unknown are absent, so find_type returns null for
// those codes.
constexpr config_type kTypes[] = {{Kind::Time}, {Kind::Bool}, {Kind::Int},   {Kind::U16},
                                  {Kind::Uint}, {Kind::Text}, {Kind::Secret}};
}

extern "C" {

// Learns the schema first, checking it if it is new. A schema that fails the checks gives null for
// every name.
const config_structdef *find_struct(const config_structdef *schema, const char *name) {
    const Schema *s = learn(schema);
    if (!s || !name)
        return nullptr;
    return s->find(name);
}

// Compares names exactly within one record's table. This does not learn or check the schema.
const config_memberdef *find_member(const config_structdef *def, const char *name) {
    if (!def || !def->members || !name)
        return nullptr;
    for (const config_memberdef &m : members(def))
        if (std::strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

// Returns a pointer into the static kTypes array, which stays valid for the life of the program.
const config_type *find_type(uintptr_t type) {
    Kind k = kind_of(type);
    for (const config_type &t : kTypes)
        if (t.kind == k)
            return &t;
    return nullptr;
}

} // extern "C"
