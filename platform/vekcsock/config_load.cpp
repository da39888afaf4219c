// Loading configuration files: syntax, the schema's reading of it, merge and
// overwrite, the backup copy, and the process-wide settings.
#include <vekcsock/config.h>
#include <vekcsock/slab.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "config_internal.h"
#include "internal.h"

namespace vekcsock::config {

namespace {

// Upper bound on the bytes read_file accepts: 64 << 20, that is 64 MiB; a file that would grow
// past it is refused with CONFIG_OPEN.
constexpr size_t kMaxFile = 64u << 20;

// Set by config_setbstyle and read by style_for; the pointer is stored as given, so the object
// must stay alive while loads may read it.
std::atomic<const config_bstyle *> g_style{nullptr};

struct PwState {
    std::mutex mu;
    PwFuncs funcs{nullptr, nullptr};
};
// Allocated on first use and never deleted, so calls made during static destruction still find the
// mutex and the functions.
PwState &pw_state() {
    static PwState *s = new PwState;
    return *s;
}

// ---- syntax ----

struct SyntaxReader {
    Lexer lx;
    Syntax &syn;

    // Records code, line and message in the Syntax and returns false, so callers can write return
    // fail(...).
    bool fail(int code, int line, const char *what) {
        syn.code = code;
        syn.line = line;
        syn.what = what;
        return false;
    }
    // Turns the token that stopped the parse into an error: a lexer error keeps its own code, End
    // becomes CONFIG_EOF, and any other token is a syntax error.
    bool fail_token(const Token &t) {
        if (t.type == Token::Error)
            return fail(t.code, t.line,
                        t.code == CONFIG_EOF ? "unexpected end of file" : "bad text");
        if (t.type == Token::End)
            return fail(CONFIG_EOF, t.line, "unexpected end of file");
        return fail(CONFIG_SYNTAX, t.line, "syntax error");
    }

    // Reads the words after "%config" up to ';'. Accepted are the word "1" alone, or three words
    // whose first is "1" and third is all digits; the second word is not checked. Example: words
    // "1", "x", "42" give has_version with version 42.
    bool header(Header &h) {
        std::vector<std::string> words;
        // The header's first line, used for errors about the header as a whole.
        int line = lx.line();
        while (true) {
            Token t = lx.next();
            if (t.type == Token::Semi)
                break;
            if (t.type == Token::Error || t.type == Token::End)
                return fail_token(t);
            if (t.type != Token::Atom)
                return fail(CONFIG_VERSION, t.line, "malformed header");
            words.emplace_back(t.text.data(), t.text.size());
        }
        // With no words (an empty header) the size test is already true, so words[0] is not read.
        if ((words.size() != 1 && words.size() != 3) || words[0] != "1")
            return fail(CONFIG_VERSION, line, "unknown header or syntax revision");
        h.present = true;
        if (words.size() == 3) {
            uint64_t v = 0;
            for (char c : words[2]) {
                // Decimal digits accumulated with overflow checks: "12" gives 0*10+1 = 1, then
                // 1*10+2 = 12; a number past the uint64_t range is refused.
                if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10u, &v) ||
                    __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
                    return fail(CONFIG_VERSION, line, "malformed header version");
            }
            // An empty third word never enters the loop and would leave v at 0, so it is refused
            // here.
            if (words[2].empty())
                return fail(CONFIG_VERSION, line, "malformed header version");
            h.has_version = true;
            h.version = v;
        }
        return true;
    }

    // Entries up to the closing brace (depth > 0) or the end of the text.
    bool entries(Token t, std::vector<Entry> &out, int depth) {
        // t is the entry's first token, already read by the caller; each pass consumes one whole
        // entry and then reads the next token.
        while (true) {
            if (t.type == Token::Error)
                return fail_token(t);
            if (t.type == Token::End)
                return depth == 0 ? true : fail_token(t);
            if (t.type == Token::RBrace) {
                if (depth > 0)
                    return true;
                return fail(CONFIG_SYNTAX, t.line, "} without {");
            }
            if (t.type != Token::Atom || !is_name(t.text))
                return fail(CONFIG_SYNTAX, t.line, "name expected");
            Entry e;
            e.name.assign(t.text.data(), t.text.size());
            e.line = t.line;
            Token n = lx.next();
            if (n.type == Token::LBrace) {
                // Top-level entries are depth 0, so this bounds the recursion of entries to
                // kMaxDepth nested blocks.
                if (depth + 1 > kMaxDepth)
                    return fail(CONFIG_SYNTAX, n.line, "blocks nested too deep");
                e.block = true;
                // The block's entries start with the token after '{'; a failure below has already
                // been recorded in syn.
                if (!entries(lx.next(), e.children, depth + 1))
                    return false;
            } else if (n.type == Token::Equals) {
                Token v = lx.next();
                // A value entry has the form name = value; where the value is an atom or a string.
                if (v.type != Token::Atom && v.type != Token::String)
                    return fail_token(v);
                Token semi = lx.next();
                if (semi.type != Token::Semi)
                    return fail_token(semi);
                e.value = std::move(v);
            } else {
                return fail_token(n);
            }
            out.push_back(std::move(e));
            t = lx.next();
        }
    }
};

// ---- reading with the schema ----

enum class Mode { Replace, Merge, Overwrite };

// Applies parsed entries to records as the schema describes them. On failure it keeps the line and
// message for logging; converted becomes true when a secret was read in a form other than the
// stored one.
struct Reader {
    const Schema &s;
    const char *origin;
    // The decode function as read from pwfuncs when the load began; it may be null.
    config_pwfunc decoder;
    bool converted = false;
    int line = 0;
    std::string what;

    // Returns the code so callers can return fail(...). The message always reads "illegal value
    // for record.member", even for CONFIG_NOMEM, which load_one does not log.
    int fail(int code, int at, const config_structdef *def, const config_memberdef *m) {
        line = at;
        what = std::string("illegal value for ") + def->name + (m ? "." : "") + (m ? m->name : "");
        return code;
    }

    // Runs after parse_value has stored the file's text. An empty value is left alone. Text not in
    // stored form marks the load as converted. Without a decoder the text stays as read; otherwise
    // the decoder's output replaces it.
    int secret(void *rec, const config_memberdef *m) {
        const char *stored = get_text(rec, m);
        size_t len = std::strlen(stored);
        if (len == 0)
            return 0;
        if (!stored_form(stored))
            converted = true;
        if (!decoder)
            return 0;
        // Room for the whole stored text: a value that does not decode comes
        // back whole, never cut.
        std::vector<char> out(len + 1, '\0');
        const char *plain = decoder(stored, out.data(), out.size());
        int rc = 0;
        // Only a result pointing into out counts as decoded; any other return keeps the text as
        // read.
        if (plain == out.data())
            rc = set_text(rec, m, std::string_view(out.data(), strnlen(out.data(), out.size())));
        // The buffer is zeroed whether or not the value was decoded.
        wipe(out);
        return rc;
    }

    // Applies one block's entries to rec. The first entry for a list member in this block clears
    // the record's list; later entries for it append in file order through the kept tail, so two
    // "item { ... }" entries give a two-element list.
    int apply(void *rec, const config_structdef *def, const std::vector<Entry> &entries) {
        struct ListTail {
            const config_memberdef *m;
            void *tail;
        };
        std::vector<ListTail> lists;
        for (const Entry &e : entries) {
            const config_memberdef *m = find_member(def, e.name.c_str());
            if (!m)
                continue; // unknown member: skipped
            Kind k = kind_of(m);
            // Link members chain list elements and cannot be set from a file.
            if (k == Kind::Link)
                return fail(CONFIG_ILLEGAL, e.line, def, m);
            if (k == Kind::List) {
                if (!e.block)
                    return fail(CONFIG_ILLEGAL, e.line, def, m);
                const config_structdef *sub = s.sub(m);
                ListTail *lt = nullptr;
                for (ListTail &l : lists)
                    if (l.m == m)
                        lt = &l;
                if (!lt) {
                    // The file's list replaces the record's.
                    clear_list(&s, m, rec);
                    lists.push_back({m, nullptr});
                    lt = &lists.back();
                }
                // Each element starts from the element record's defaults.
                void *elem = alloc_record(sub);
                if (!elem)
                    return fail(CONFIG_NOMEM, e.line, def, m);
                if (lt->tail)
                    set_ptr(field(lt->tail, sub->link), elem);
                else
                    set_ptr(field(rec, m), elem);
                lt->tail = elem; // the record owns it from here
                // An element that fails is already linked, so releasing rec releases it as well.
                if (int rc = apply(elem, sub, e.children))
                    return rc;
                continue;
            }
            // A plain member given a block is illegal.
            if (e.block)
                return fail(CONFIG_ILLEGAL, e.line, def, m);
            // parse_value's code is kept, but the message is replaced by the member's name.
            if (int rc = parse_value(m, e.value, rec))
                return fail(rc, e.line, def, m);
            if (k == Kind::Secret)
                if (int rc = secret(rec, m))
                    return fail(rc, e.line, def, m);
        }
        return 0;
    }

    // Root records read into a scratch root; the root is changed only when
    // the whole file has been read.
    int interpret(const std::vector<Entry> &records, void *root, Mode mode) {
        // One scratch slot per schema record, indexed by d - s.begin. The destructor frees
        // whatever is still held, so an early return or exception leaves root as it was.
        struct Scratch {
            const Schema &s;
            std::vector<void *> recs;
            ~Scratch() {
                for (size_t i = 0; i < recs.size(); ++i)
                    free_record(&s, s.begin + i, recs[i]);
            }
        } scratch{s, std::vector<void *>(static_cast<size_t>(s.end - s.begin), nullptr)};
        for (const Entry &e : records) {
            const config_structdef *d = s.find(e.name);
            if (!d || d->kind != CONFIG_KIND_ROOT)
                continue; // unknown record: skipped
            if (!e.block)
                return fail(CONFIG_ILLEGAL, e.line, d, nullptr);
            // The first block for a record creates its scratch copy; further blocks with the same
            // name apply to that same copy. Merge starts from a clone of the root's record, so
            // unnamed members keep their values; Replace and Overwrite start from defaults.
            void *&rec = scratch.recs[static_cast<size_t>(d - s.begin)];
            if (!rec) {
                const void *current = slot(root, d);
                rec =
                    mode == Mode::Merge && current ? clone_record(s, d, current) : alloc_record(d);
                if (!rec)
                    return fail(CONFIG_NOMEM, e.line, d, nullptr);
            }
            if (int rc = apply(rec, d, e.children))
                return rc;
        }
        // Commit: each record named in the file frees the root's old record and takes its slot;
        // the slot is nulled so Scratch does not free it. Records the file does not name keep
        // their current value.
        for (size_t i = 0; i < scratch.recs.size(); ++i) {
            const config_structdef *d = s.begin + i;
            if (!scratch.recs[i])
                continue;
            free_record(&s, d, slot(root, d));
            set_slot(root, d, scratch.recs[i]);
            scratch.recs[i] = nullptr;
        }
        return 0;
    }
};

// Loads one file into root. Replace empties root first, so a failed Replace leaves it empty rather
// than half-read. If seen is given, it receives the stamp of what was read, even when the read
// failed.
int load_one(const Schema &s, const char *path, void *root, Mode mode, const config_bstyle *style,
             FileStamp *seen = nullptr) {
    if (mode == Mode::Replace)
        free_root(s, root);
    Text text;
    int rc = read_file(path, text);
    if (seen)
        *seen = stamp_of(rc, text);
    if (rc) {
        // The text is zeroed once read, refused or parsed.
        wipe(text);
        return rc;
    }
    Syntax syn = parse_text(text, path);
    wipe(text);
    if (syn.code) {
        // An empty file is returned as CONFIG_EMPTY but not logged.
        if (syn.code != CONFIG_EMPTY)
            log_error(path, syn.line, syn.what);
        return syn.code;
    }
    Reader r{s, path, pwfuncs().decode, false, 0, {}};
    rc = r.interpret(syn.records, root, mode);
    if (rc) {
        // A shortage of memory is not logged as a fault in the file.
        if (rc != CONFIG_NOMEM)
            log_error(path, r.line, r.what);
        if (mode == Mode::Replace)
            free_root(s, root);
        return rc;
    }
    // A file counts as older when the style asks for versions and the header's version is below
    // the style's. Example: style version 3 and a header version of 2 give CONFIG_CONVERTED.
    bool older = style && (style->flags & CONFIG_BSTYLE_VERSION) && syn.header.has_version &&
                 syn.header.version < style->version;
    return r.converted || older ? CONFIG_CONVERTED : CONFIG_OK;
}

// Returns -1 for a bad argument or a schema learn refuses. After a failure other than
// CONFIG_NOMEM, the backup copy is tried in the same mode.
int load(const config_structdef *schema, const char *path, void *root, Mode mode) {
    const Schema *s = learn(schema);
    if (!s || !path || !root)
        return -1;
    const config_bstyle *style = style_for(path);
    try {
        std::string target;
        // final_path resolves links under the follow rule; when it refuses, no stamp is kept and
        // the backup name is built from path as given.
        bool resolved = final_path(path, target);
        FileStamp seen;
        int rc = load_one(*s, path, root, mode, style, &seen);
        // What this load found at the file, whatever it gave: a later save
        // of the root there is refused once another has changed it.
        if (resolved && rc != CONFIG_NOMEM)
            remember_load(root, target, seen);
        // Success, and shortage of memory (a failure of the process, not the file), return without
        // trying the backup.
        if (rc == CONFIG_OK || rc == CONFIG_CONVERTED || rc == CONFIG_NOMEM)
            return rc;
        // Example: "a.conf" linking to "/srv/a.conf" gives the backup "/srv/a.conf.bak".
        std::string backup = (resolved ? target : std::string(path)) + ".bak";
        // In Merge and Overwrite the failed first load left root unchanged, since interpret
        // commits only at the end; the backup's stamp is not kept.
        int rb = load_one(*s, backup.c_str(), root, mode, style);
        // The CONFIG_FROM_BACKUP bit is added to the backup's result.
        if (rb == CONFIG_OK || rb == CONFIG_CONVERTED)
            return rb | CONFIG_FROM_BACKUP;
        if (mode == Mode::Replace)
            free_root(*s, root);
        // Short of memory, the backup copy may be whole: the load cannot tell.
        return rb == CONFIG_NOMEM ? CONFIG_NOMEM : rc;
    } catch (const std::bad_alloc &) {
        if (mode == Mode::Replace)
            free_root(*s, root);
        return CONFIG_NOMEM;
    }
}

} // namespace

namespace {

// A failure of the process rather than of the file.
int read_error(int err) {
    // These errnos mean the process lacks memory or descriptors, so they are reported as
    // CONFIG_NOMEM; any other errno is CONFIG_OPEN.
    return err == ENOMEM || err == EMFILE || err == ENFILE ? CONFIG_NOMEM : CONFIG_OPEN;
}

} // namespace

int read_file(const char *path, Text &out) {
    // Never blocking: a pipe at the path must not stop the load in open, nor a
    // device that has nothing to give in read (what it has given is the text).
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return read_error(errno);
    struct stat st;
    // Only regular files and character devices are read; directories, pipes and sockets are
    // refused.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        return CONFIG_OPEN;
    }
    int rc = 0;
    char buf[8192];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more available right now: what was read so far is the text, with rc 0.
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0) {
            rc = read_error(errno);
            break;
        }
        if (n == 0)
            break;
        // On refusal, out keeps what was already appended; callers wipe it.
        if (out.size() + static_cast<size_t>(n) > kMaxFile) {
            rc = CONFIG_OPEN; // no configuration file is that large
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    // The stack buffer may hold file text, so it is zeroed.
    explicit_bzero(buf, sizeof buf);
    close(fd);
    return rc;
}

namespace {

// For each pair of root and resolved target, the stamp of what the last load found there.
struct Loads {
    std::mutex mu;
    std::map<std::pair<const void *, std::string>, FileStamp> by_root;
};

// Never destroyed: roots may be released from other static destructors.
Loads &loads() {
    static Loads *l = new Loads;
    return *l;
}

} // namespace

// A stamp is the read result, the text length and its hash; two reads match when all three match.
FileStamp stamp_of(int rc, std::string_view text) {
    return {rc, text.size(), std::hash<std::string_view>{}(text)};
}

// Re-reads target now, for comparison with the stamp kept at load.
FileStamp stamp_now(const std::string &target) {
    Text text;
    int rc = read_file(target.c_str(), text);
    FileStamp st = stamp_of(rc, text);
    wipe(text);
    return st;
}

void remember_load(const void *root, const std::string &target, const FileStamp &stamp) {
    Loads &l = loads();
    std::lock_guard lock(l.mu);
    // A later load of the same root and target replaces the earlier stamp.
    l.by_root[{root, target}] = stamp;
}

bool loaded_stamp(const void *root, const std::string &target, FileStamp &out) {
    Loads &l = loads();
    std::lock_guard lock(l.mu);
    auto it = l.by_root.find({root, target});
    if (it == l.by_root.end())
        return false;
    out = it->second;
    return true;
}

void forget_loads(const void *root) {
    Loads &l = loads();
    std::lock_guard lock(l.mu);
    // The map orders keys by root, then path; the empty path sorts first, so lower_bound finds the
    // root's first entry and the loop erases all of its targets.
    auto it = l.by_root.lower_bound({root, std::string()});
    while (it != l.by_root.end() && it->first.first == root)
        it = l.by_root.erase(it);
}

// Examples: "a/b" gives "a", "/b" gives "/", "b" gives ".".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's rule for links it follows (protected_symlinks): in a sticky
// world-writable folder only a link of the follower or of the folder's owner
// is followed. A save resolves links itself and renames over where they end,
// so it keeps the same rule, or another user's link in a shared folder would
// steer it to any file.
namespace {

// A link owned by the effective user is followed. Otherwise the link's folder decides; a folder
// that cannot be stat'ed refuses it.
bool may_follow(const std::string &link, const struct stat &st) {
    if (st.st_uid == geteuid())
        return true;
    struct stat folder;
    if (stat(folder_of(link).c_str(), &folder) != 0)
        return false;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || st.st_uid == folder.st_uid;
}

} // namespace

// Walks the path a name at a time, as the kernel does, so that the rule holds
// for a link at any step, not only for the last name: a foreign link to a
// folder earlier in the path would steer the save as well.
bool final_path(const char *path, std::string &out) {
    // At most 40 links are followed in one walk; one more fails with ELOOP.
    constexpr int kMaxLinks = 40;
    auto join = [](const std::string &folder, const std::string &name) {
        if (folder.empty())
            return name;
        return folder.back() == '/' ? folder + name : folder + "/" + name;
    };
    // Example: "conf/a" with "conf" a link to "/etc": "conf" is read as a link, at becomes "/",
    // rest becomes "/etc/a", and the walk ends at "/etc/a".
    std::string rest = path; // still to walk
    std::string at = rest.rfind('/', 0) == 0 ? "/" : ""; // reached: "" is the working folder
    int hops = 0;
    for (;;) {
        size_t begin = rest.find_first_not_of('/');
        if (begin == std::string::npos) {
            // Only slashes remain: the walked path is the result, or rest itself when nothing was
            // walked.
            out = at.empty() ? rest : at;
            return true;
        }
        size_t end = rest.find('/', begin);
        std::string here = join(at, rest.substr(begin, end - begin));
        // rest keeps the slash that follows the name, so here + rest rebuilds the part not yet
        // walked.
        rest = end == std::string::npos ? "" : rest.substr(end);
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        struct stat st;
        // Any lstat failure ends the walk with the path built so far plus the unwalked rest, and
        // still counts as resolved.
        if (lstat(here.c_str(), &st) != 0) {
            out = here + rest; // nothing below a missing name
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            // A last name that is no link ends the walk; a trailing slash in rest is kept.
            if (last) {
                out = here + rest;
                return true;
            }
            at = std::move(here);
            continue;
        }
        if (++hops > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        if (!may_follow(here, st)) {
            errno = EACCES;
            return false;
        }
        // Sized from st_size (255 when it reports none) plus one, so a read that fills the buffer
        // may be cut and the buffer doubles.
        std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        while ((n = readlink(here.c_str(), to.data(), to.size())) >= 0 &&
               static_cast<size_t>(n) == to.size())
            to.resize(to.size() * 2);
        // readlink's errno is kept; an empty link text is reported as ENOENT.
        if (n <= 0) {
            errno = n == 0 ? ENOENT : errno;
            return false;
        }
        to.resize(static_cast<size_t>(n));
        // The link's text takes its place, walked from the link's folder.
        if (to[0] == '/')
            at = "/";
        // A relative link text is walked from the link's folder, which at still holds; example:
        // rest "/b" with link text "x/y" becomes "x/y/b".
        rest.insert(0, to);
    }
}

namespace {

// True when a secret member in these entries, or in list elements below them, has a non-empty
// value not in stored form.
bool clear_secret_in(const Schema &s, const config_structdef *def, const std::vector<Entry> &in) {
    for (const Entry &e : in) {
        const config_memberdef *m = find_member(def, e.name.c_str());
        if (!m)
            continue;
        Kind k = kind_of(m);
        if (k == Kind::List && e.block) {
            const config_structdef *sub = s.sub(m);
            if (sub && clear_secret_in(s, sub, e.children))
                return true;
        } else if (k == Kind::Secret && !e.block && !e.value.text.empty() &&
                   !stored_form(e.value.text)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Looks only at blocks of root records the schema knows.
bool holds_clear_secret(const Schema &s, const Syntax &syn) {
    for (const Entry &e : syn.records) {
        const config_structdef *d = s.find(e.name);
        if (d && d->kind == CONFIG_KIND_ROOT && e.block && clear_secret_in(s, d, e.children))
            return true;
    }
    return false;
}

// Empty text gives CONFIG_EMPTY without parsing. The header is optional and read only when the
// first token is the atom "%config".
Syntax parse_text(std::string_view text, const char *origin) {
    Syntax syn;
    SyntaxReader r{Lexer(text, origin), syn};
    if (r.lx.at_end()) {
        syn.code = CONFIG_EMPTY;
        return syn;
    }
    Token t = r.lx.next();
    if (t.type == Token::Atom && t.text == "%config") {
        if (!r.header(syn.header))
            return syn;
        t = r.lx.next();
    }
    // Errors are recorded in syn.code, so the return value is not needed.
    r.entries(std::move(t), syn.records, 0);
    return syn;
}

// Returns a copy taken under the lock; a later config_set_pwfuncs does not change the copy a load
// already holds.
PwFuncs pwfuncs() {
    PwState &s = pw_state();
    std::lock_guard lock(s.mu);
    return s.funcs;
}

// The path must match the style's path exactly as a string; "./a.conf" does not match "a.conf".
const config_bstyle *style_for(const char *path) {
    const config_bstyle *s = g_style.load();
    if (s && s->path && path && std::strcmp(s->path, path) == 0)
        return s;
    return nullptr;
}

void log_error(const char *origin, int line, const std::string &text) {
    logf("config", "%s:%d: %s", origin, line, text.c_str());
}

} // namespace vekcsock::config

using namespace vekcsock::config;

extern "C" {

int config_varload(const config_structdef *schema, const char *path, void *root) {
    return load(schema, path, root, Mode::Replace);
}

int config_varload_merge(const config_structdef *schema, const char *path, void *root) {
    return load(schema, path, root, Mode::Merge);
}

int config_varload_overwrite(const config_structdef *schema, const char *path, void *root) {
    return load(schema, path, root, Mode::Overwrite);
}

// The object must outlive any load that may still read it.
void config_setbstyle(const config_bstyle *style) { g_style.store(style); }

// Sets both functions together under the lock, so a load reads a matching encode and decode pair.
void config_set_pwfuncs(config_pwfunc encode, config_pwfunc decode) {
    PwState &s = pw_state();
    std::lock_guard lock(s.mu);
    s.funcs = {encode, decode};
}

// Negative results, as load returns -1 for bad arguments, get their own text; otherwise
// CONFIG_CODE(result) indexes the table, and codes past its end read as unknown.
const char *config_loaderr2str(int result) {
    static const char *const texts[] = {
        "ok",           "converted",      "empty",     "syntax error",   "illegal value for field",
        "open problem", "unexpected eof", "no memory", "version problem"};
    if (result < 0)
        return "invalid argument";
    unsigned code = static_cast<unsigned>(CONFIG_CODE(result));
    return code < sizeof texts / sizeof texts[0] ? texts[code] : "unknown error";
}

} // extern "C"
