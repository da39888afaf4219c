// Saving configuration files: the text of a root, secrets in stored form, the
// atomic replacement of the file with its backup copy, and output streams.
#include <vekcsock/config.h>
#include <vekcsock/slab.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config_internal.h"
#include "internal.h"

struct outstream {
    char *buf;
    size_t size;
    size_t pos;
    bool failed;
};

namespace vekcsock::config {

namespace {

struct Writer {
    const Schema &s;
    config_pwfunc encoder;
    std::string out;

    void indent(int depth) { out.append(static_cast<size_t>(depth), '\t'); }

    // The stored form of a secret, quoted; never the secret in clear.
    int secret(const char *text, std::string &quoted) {
        size_t n = std::strlen(text);
        if (n == 0) {
            quote(quoted, "");
            return 0;
        }
        if (encoder && n < SIZE_MAX / 16) {
            for (size_t size : {2 * n + 128, 8 * n + 1024}) {
                std::vector<char> buf(size, '\0');
                const char *stored = encoder(text, buf.data(), size);
                bool ok = stored && stored_form(std::string_view(stored, strnlen(stored, size)));
                if (ok)
                    quote(quoted, std::string_view(stored, strnlen(stored, size)));
                wipe(buf);
                if (ok)
                    return 0;
            }
        }
        if (stored_form(text)) {
            quote(quoted, text);
            return 0;
        }
        return CONFIG_ILLEGAL;
    }

    int value(const config_memberdef *m, const void *rec, int depth) {
        Kind k = kind_of(m);
        if (is_text(k) && !get_text(rec, m))
            return 0; // no text: left out, so it loads its default
        std::string v;
        if (k == Kind::Secret) {
            if (int rc = secret(get_text(rec, m), v)) {
                logf("config", "secret %s cannot be stored encrypted; not saved", m->name);
                return rc;
            }
        } else {
            render_value(v, m, rec);
        }
        indent(depth);
        out += m->name;
        out += " = ";
        out += v;
        out += ";\n";
        return 0;
    }

    // The members of a record; with ref, only those that differ from it.
    int members_of(const config_structdef *def, const void *rec, int depth, const void *ref) {
        for (const config_memberdef &m : members(def)) {
            Kind k = kind_of(&m);
            if (k == Kind::Link)
                continue;
            if (ref && member_equal(&s, &m, rec, ref))
                continue;
            if (k != Kind::List) {
                if (int rc = value(&m, rec, depth))
                    return rc;
                continue;
            }
            const config_structdef *sub = s.sub(&m);
            for (const void *e = get_list(rec, &m); e; e = next_of(sub, e)) {
                indent(depth);
                out += m.name;
                out += " {\n";
                if (int rc = members_of(sub, e, depth + 1, nullptr))
                    return rc;
                indent(depth);
                out += "}\n";
            }
        }
        return 0;
    }

    int root(const void *r, const config_bstyle *style, bool diff, const void *reference,
             int flags) {
        out += "%config 1";
        if (style && (style->flags & CONFIG_BSTYLE_VERSION) && style->name &&
            is_name(style->name)) {
            out += ' ';
            out += style->name;
            out += ' ';
            out += std::to_string(style->version);
        }
        out += ";\n";
        for (const config_structdef *d = s.begin; d != s.end; ++d) {
            if (d->kind != CONFIG_KIND_ROOT)
                continue;
            const void *rec = slot(r, d);
            if (!rec)
                continue;
            const void *ref = nullptr;
            void *defaults = nullptr;
            if (diff) {
                ref = reference ? slot(reference, d) : nullptr;
                if (!ref) {
                    defaults = alloc_record(d);
                    if (!defaults)
                        return CONFIG_NOMEM;
                    ref = defaults;
                }
            }
            size_t mark = out.size();
            out += d->name;
            out += " {\n";
            size_t body = out.size();
            int rc = members_of(d, rec, 1, ref);
            free_record(&s, d, defaults);
            if (rc)
                return rc;
            if (diff && out.size() == body && !(flags & CONFIG_DIFF_ALL_RECORDS)) {
                out.resize(mark);
                continue;
            }
            out += "}\n";
        }
        return 0;
    }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps the current file as the backup copy, unless it is missing or broken:
// a broken file must not replace a good backup.
void keep_backup(const char *path) {
    std::string text;
    if (read_file(path, text) != 0) {
        wipe(text);
        return;
    }
    // A syntax check is enough to tell a whole file from a damaged one.
    Syntax syn = parse_text(text, path);
    wipe(text);
    if (syn.code != 0)
        return;
    std::string backup = std::string(path) + ".bak";
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        logf("config", "%s: backup copy not renewed: %s", path, std::strerror(errno));
        return;
    }
    if (link(path, backup.c_str()) != 0)
        logf("config", "%s: no backup copy: %s", path, std::strerror(errno));
}

int replace_file(const char *path, std::string_view data, const config_bstyle *style) {
    std::string tmp = std::string(path) + ".tmpXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        logf("config", "%s: cannot create a temporary file: %s", path, std::strerror(errno));
        return CONFIG_OPEN;
    }
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, data) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        logf("config", "%s: not saved: %s", path, std::strerror(err));
        return CONFIG_OPEN;
    }
    if (style && (style->flags & CONFIG_BSTYLE_BACKUP))
        keep_backup(path);
    if (rename(tmp.c_str(), path) != 0) {
        err = errno;
        unlink(tmp.c_str());
        logf("config", "%s: not saved: %s", path, std::strerror(err));
        return CONFIG_OPEN;
    }
    std::string folder = folder_of(path);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && fsync(dfd) == 0;
    err = errno;
    if (dfd >= 0)
        close(dfd);
    if (!ok) {
        logf("config", "%s: saved, but its folder could not be synced: %s", path,
             std::strerror(err));
        return CONFIG_OPEN;
    }
    return 0;
}

int save(const config_structdef *schema, const char *path, const void *root, bool diff,
         const void *reference, int flags) {
    const Schema *s = learn(schema);
    if (!s || !path || !root)
        return -1;
    try {
        const config_bstyle *style = style_for(path);
        Writer w{*s, pwfuncs().encode, {}};
        if (int rc = w.root(root, style, diff, reference, flags))
            return rc;
        return replace_file(path, w.out, style);
    } catch (const std::bad_alloc &) {
        return CONFIG_NOMEM;
    }
}

} // namespace

} // namespace vekcsock::config

using namespace vekcsock::config;

extern "C" {

int config_varsave(const config_structdef *schema, const char *path, const void *root) {
    return save(schema, path, root, false, nullptr, 0);
}

int config_var_diffsave(const config_structdef *schema, const char *path, const void *root,
                        const void *reference, int flags, int reserved) {
    (void)reserved;
    return save(schema, path, root, true, reference, flags);
}

int config_varsave_ostream(const config_structdef *schema, struct outstream *os, const void *root) {
    const Schema *s = learn(schema);
    if (!s || !os || !root)
        return -1;
    try {
        Writer w{*s, pwfuncs().encode, {}};
        if (int rc = w.root(root, nullptr, false, nullptr, 0))
            return rc;
        if (os->failed || w.out.size() > os->size - os->pos) {
            os->failed = true;
            return CONFIG_OPEN;
        }
        std::memcpy(os->buf + os->pos, w.out.data(), w.out.size());
        os->pos += w.out.size();
        return 0;
    } catch (const std::bad_alloc &) {
        return CONFIG_NOMEM;
    }
}

struct outstream *outstream_mem(void *buf, size_t size) {
    if (!buf && size)
        return nullptr;
    auto *os = static_cast<outstream *>(slab_dmalloc(sizeof(outstream), "outstream", __LINE__));
    if (os)
        *os = {static_cast<char *>(buf), size, 0, false};
    return os;
}

size_t outstream_size(const struct outstream *os) { return os ? os->pos : 0; }

int outstream_close(struct outstream *os) {
    if (!os)
        return 0;
    int rc = os->failed ? -1 : 0;
    slab_cbcontext_free(os);
    return rc;
}

} // extern "C"
