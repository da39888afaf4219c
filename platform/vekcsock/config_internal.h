// Pieces of the configuration engine shared by its source files; nothing here
// is exported. The contract is CONFIG-FORMAT.md.
#pragma once

#include <vekcsock/config.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vekcsock::config {

// Overwrites every block it releases: the allocator of the buffers that may
// hold a secret in clear (file text, tokens, rendered values).
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator &, const WipingAllocator &) { return true; }
};
using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline constexpr const char *kTag = "config";
inline constexpr std::string_view kStoredMark = "$$$$";
inline constexpr int kMaxDepth = 32;

// ---- schema (config_schema.cpp) ----

enum class Kind { Link, List, Time, Bool, Int, U16, Uint, Text, Secret, Unknown };
Kind kind_of(uintptr_t type);
inline Kind kind_of(const config_memberdef *m) { return kind_of(m->type); }
inline bool is_value(Kind k) { return k != Kind::Link && k != Kind::List && k != Kind::Unknown; }
inline bool is_text(Kind k) { return k == Kind::Text || k == Kind::Secret; }
inline bool is_signed(Kind k) { return k == Kind::Time || k == Kind::Int || k == Kind::Bool; }

// Members of a record, up to the terminator.
struct Members {
    const config_memberdef *first;
    const config_memberdef *begin() const { return first; }
    const config_memberdef *end() const {
        const config_memberdef *m = first;
        while (m && m->name)
            ++m;
        return m;
    }
};
inline Members members(const config_structdef *def) { return {def->members}; }

// A schema the engine has checked.
struct Schema {
    const config_structdef *begin;
    const config_structdef *end; // the terminator
    bool contains(const config_structdef *d) const { return d >= begin && d < end; }
    const config_structdef *find(std::string_view name) const;
    // The element record of a list member (checked when the schema was learnt).
    const config_structdef *sub(const config_memberdef *m) const {
        return find(m->subname ? m->subname : "");
    }
};

// The checked schema that starts at schema, learnt on first sight; nullptr when
// the schema is refused.
const Schema *learn(const config_structdef *schema);
// A learnt schema holding def, or nullptr.
const Schema *schema_of(const config_structdef *def);
// A learnt schema with a record whose table holds m, or nullptr.
const Schema *schema_of_member(const config_memberdef *m);
// Checks a lone record descriptor without its sub-records.
bool valid_record(const config_structdef *def);
bool is_name(std::string_view s);

// ---- fields ----

inline char *field(void *rec, const config_memberdef *m) {
    return static_cast<char *>(rec) + m->offset;
}
inline const char *field(const void *rec, const config_memberdef *m) {
    return static_cast<const char *>(rec) + m->offset;
}
inline void *get_ptr(const void *at) {
    void *p;
    std::memcpy(&p, at, sizeof p);
    return p;
}
inline void set_ptr(void *at, const void *p) { std::memcpy(at, &p, sizeof p); }
inline char *get_text(const void *rec, const config_memberdef *m) {
    return static_cast<char *>(get_ptr(field(rec, m)));
}
inline void *get_list(const void *rec, const config_memberdef *m) { return get_ptr(field(rec, m)); }
inline void *next_of(const config_structdef *def, const void *elem) {
    return get_ptr(field(elem, def->link));
}
inline void *slot(const void *root, const config_structdef *def) {
    return get_ptr(static_cast<const char *>(root) + def->rootslot);
}
inline void set_slot(void *root, const config_structdef *def, void *rec) {
    set_ptr(static_cast<char *>(root) + def->rootslot, rec);
}

// Raw bits of a numeric member, and the member's value widened.
uint64_t load_bits(const void *rec, const config_memberdef *m);
void store_bits(void *rec, const config_memberdef *m, uint64_t bits);
int64_t load_signed(const void *rec, const config_memberdef *m);

// ---- time values wider than their member (config_time.cpp) ----

// The nearest value a signed member of size bytes holds.
int64_t clamp_time(int64_t value, size_t size);
// Stores a time value, keeping it beside the record when the member cannot
// hold it (may throw std::bad_alloc).
void set_time(void *rec, const config_memberdef *m, int64_t value);
// The time value of a member: the kept one while the member still holds its
// nearest value, else the member's own.
int64_t time_value(const void *rec, const config_memberdef *m);
// The time value a save writes; when that is the member's own, a kept value
// that no longer applies is dropped, so the member's nearest value later
// means that time, not the one the file once held.
int64_t time_to_save(const void *rec, const config_memberdef *m);
// Drops the kept values of a record that goes (or comes anew).
void forget_times(const config_structdef *def, const void *rec);
// Gives a copy of a record the kept values of the original (may throw).
void copy_times(const config_structdef *def, const void *from, void *to);

// ---- records (config_records.cpp) ----

// A zeroed record with its defaults, or nullptr.
void *alloc_record(const config_structdef *def);
// Releases what a record owns and the record; false when a list could not be
// resolved (then nothing of it is released).
bool free_record(const Schema *s, const config_structdef *def, void *rec);
bool free_chain(const Schema *s, const config_structdef *def, void *head);
// Releases what a list member holds and sets it NULL.
bool clear_list(const Schema *s, const config_memberdef *m, void *rec);
// A deep copy, or nullptr.
void *clone_record(const Schema &s, const config_structdef *def, const void *rec);
bool member_equal(const Schema *s, const config_memberdef *m, const void *a, const void *b);
bool record_equal(const Schema *s, const config_structdef *def, const void *a, const void *b);
// Releases every root record and sets the slots NULL.
void free_root(const Schema &s, void *root);
// Overwrites and releases a text buffer that may have held a secret (the
// whole buffer, also what a short text keeps inside the object).
void wipe(Text &s);
void wipe(std::vector<char> &v);

// ---- text (config_text.cpp) ----

struct Token {
    enum Type { End, LBrace, RBrace, Equals, Semi, Atom, String, Error } type = End;
    Text text; // atoms as written, strings decoded
    int line = 1;
    int code = 0; // Error: the load code
    Token() = default;
    Token(const Token &) = default;
    Token(Token &&) noexcept = default;
    Token &operator=(const Token &) = default;
    Token &operator=(Token &&) noexcept = default;
    ~Token() { wipe(text); }
};

class Lexer {
public:
    Lexer(std::string_view text, const char *origin)
        : p_(text.data()), end_(p_ + text.size()), origin_(origin) {}
    Token next();
    // True when only blanks and comments remain.
    bool at_end();
    int line() const { return line_; }
    const char *origin() const { return origin_; }

private:
    void skip_blanks();
    Token string_token();
    const char *p_;
    const char *end_;
    int line_ = 1;
    const char *origin_;
};

// Appends the value of a value member as the file holds it (secrets as they
// are in memory).
void render_value(Text &out, const config_memberdef *m, const void *rec);
void quote(Text &out, std::string_view text);
// Reads a value token into the member: 0, or the load code.
int parse_value(const config_memberdef *m, const Token &t, void *rec);
// Replaces a text member with a copy of text: 0 or 7.
int set_text(void *rec, const config_memberdef *m, std::string_view text);

// ---- process-wide settings (config_load.cpp) ----

bool debug_tokens();
struct PwFuncs {
    config_pwfunc encode;
    config_pwfunc decode;
};
PwFuncs pwfuncs();
// The save style of path, or nullptr.
const config_bstyle *style_for(const char *path);
inline bool stored_form(std::string_view s) {
    return s.substr(0, kStoredMark.size()) == kStoredMark;
}

// A file's error for the log: "<origin>:<line>: <text>".
void log_error(const char *origin, int line, const std::string &text);

// ---- syntax (config_load.cpp) ----

struct Entry {
    std::string name;
    int line = 0;
    bool block = false;
    Token value;
    std::vector<Entry> children;
};

struct Header {
    bool present = false;
    bool has_version = false;
    uint64_t version = 0;
};

struct Syntax {
    int code = 0; // 0, or the load code of the failure
    int line = 0;
    std::string what;
    Header header;
    std::vector<Entry> records;
};
// A whole regular file or character device: 0, 5 (missing, unreadable,
// something else, larger than any configuration) or 7 (short of memory or
// descriptors).
int read_file(const char *path, Text &out);
// Parses a whole file (without the schema).
Syntax parse_text(std::string_view text, const char *origin);
// True when a parsed file gives a secret member of the schema in clear.
bool holds_clear_secret(const Schema &s, const Syntax &syn);

// ---- what a root was loaded from (config_load.cpp) ----

// What a read of a file found: its result and its text's size and digest.
struct FileStamp {
    int rc = 0;
    size_t size = 0;
    size_t digest = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp stamp_of(int rc, std::string_view text);
// Reads target afresh.
FileStamp stamp_now(const std::string &target);
// Notes what a load of root found at target (the final path), replacing an
// earlier note for both; a save of root to target compares it with what is
// there then.
void remember_load(const void *root, const std::string &target, const FileStamp &stamp);
// The note of root and target, if any.
bool loaded_stamp(const void *root, const std::string &target, FileStamp &out);
// Drops the notes of a root that is emptied.
void forget_loads(const void *root);

// ---- paths ----

// The folder of a path ("." for a bare name).
std::string folder_of(const std::string &path);
// Where the chain of symbolic links at path ends (path itself when it holds
// no link, or names nothing), with the links of its folders resolved too: the
// file a save replaces and whose backup copy a load reads. Links are followed
// as the kernel would, at every name of the path: in a sticky world-writable
// folder, a link owned by neither the caller nor the folder's owner is not.
// false, with errno, when the chain does not end (ELOOP) or has such a link
// (EACCES).
bool final_path(const char *path, std::string &out);

} // namespace vekcsock::config
