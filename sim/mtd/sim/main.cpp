// mtdsim: serves simulated MTD character devices as files mtdN of a FUSE file
// system, each backed by an image file, answering the MTD requests that the
// boot-flash updaters use. Runs single-threaded, so operations happen in the
// order the clients issue them.
#define FUSE_USE_VERSION 35

#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "flash.h"
#include "options.h"

namespace {

using mtdsim::Flash;

struct State {
    std::map<int, std::unique_ptr<Flash>> devices;
    mtdsim::Power power;
    mtdsim::OpLog log;
};

State &state() { return *static_cast<State *>(fuse_get_context()->private_data); }

// "/mtdN" to its device, or nullptr.
Flash *lookup(const char *path) {
    std::string_view p(path);
    if (!p.starts_with("/mtd") || p.size() == 4 || p.size() > 8)
        return nullptr;
    int n = 0;
    for (char c : p.substr(4)) {
        if (c < '0' || c > '9')
            return nullptr;
        n = n * 10 + (c - '0');
    }
    if (p.substr(4) != std::to_string(n))
        return nullptr;
    auto it = state().devices.find(n);
    return it == state().devices.end() ? nullptr : it->second.get();
}

Flash *device_of(const fuse_file_info *fi) {
    return reinterpret_cast<Flash *>(static_cast<uintptr_t>(fi->fh));
}

void *sim_init(fuse_conn_info *, fuse_config *cfg) {
    // Every read and write reaches the device as the program issued it.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

int sim_getattr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    Flash *f = lookup(path);
    if (!f)
        return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(f->size());
    st->st_blksize = static_cast<blksize_t>(f->info().writesize);
    return 0;
}

int sim_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[n, f] : state().devices)
        fill(buf, ("mtd" + std::to_string(n)).c_str(), nullptr, 0,
             static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int sim_open(const char *path, fuse_file_info *fi) {
    Flash *f = lookup(path);
    if (!f)
        return -ENOENT;
    if (fi->flags & O_TRUNC)
        return -EPERM;
    fi->fh = reinterpret_cast<uintptr_t>(f);
    fi->direct_io = 1;
    fi->nonseekable = 0;
    return 0;
}

int sim_truncate(const char *, off_t, fuse_file_info *) { return -EPERM; }

int sim_read(const char *, char *buf, size_t len, off_t off, fuse_file_info *fi) {
    if (off < 0)
        return -EINVAL;
    return device_of(fi)->read(buf, len, static_cast<uint64_t>(off));
}

int sim_write(const char *, const char *buf, size_t len, off_t off, fuse_file_info *fi) {
    if (off < 0)
        return -EINVAL;
    return device_of(fi)->write(buf, len, static_cast<uint64_t>(off));
}

int sim_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags,
              void *data) {
    if (flags & FUSE_IOCTL_COMPAT)
        return -ENOSYS;
    Flash *f = device_of(fi);
    if (cmd == static_cast<unsigned int>(MEMGETINFO)) {
        mtd_info_user info{};
        if (int r = f->get_info(info); r < 0)
            return r;
        std::memcpy(data, &info, sizeof info);
        return 0;
    }
    if (cmd == static_cast<unsigned int>(MEMERASE)) {
        erase_info_user e;
        std::memcpy(&e, data, sizeof e);
        return f->erase(e.start, e.length);
    }
    if (cmd == static_cast<unsigned int>(MEMGETBADBLOCK)) {
        int64_t ofs;
        std::memcpy(&ofs, data, sizeof ofs);
        return f->is_bad(ofs);
    }
    if (cmd == static_cast<unsigned int>(MEMSETBADBLOCK)) {
        int64_t ofs;
        std::memcpy(&ofs, data, sizeof ofs);
        return f->mark_bad(ofs);
    }
    return -ENOTTY;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define MTDSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MTDSIM_ASAN 1
#endif
#endif
#ifdef MTDSIM_ASAN
// The harness starts mtdsim for every run of a program, and the leak check at
// exit (stop the process, scan all of its memory) cost more than the rest of
// such a run. Address checks stay on; ASAN_OPTIONS=detect_leaks=1 turns the
// leak check back on, as the harness test that looks for leaks does.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char **argv) {
    mtdsim::Options opts;
    std::string err;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(mtdsim::usage_text, stdout);
        return 0;
    }
    if (!mtdsim::parse_options(args, opts, err)) {
        std::fprintf(stderr, "mtdsim: %s\n%s", err.c_str(), mtdsim::usage_text);
        return 2;
    }

    State st;
    if (!opts.log.empty() && !st.log.open(opts.log, err)) {
        std::fprintf(stderr, "mtdsim: %s\n", err.c_str());
        return 1;
    }
    for (auto &[n, d] : opts.devices) {
        auto f = Flash::open(n, d.image, d.geometry, d.faults, st.power, st.log, err);
        if (!f) {
            std::fprintf(stderr, "mtdsim: %s\n", err.c_str());
            return 1;
        }
        st.devices.emplace(n, std::move(f));
    }

    fuse_operations ops{};
    ops.init = sim_init;
    ops.getattr = sim_getattr;
    ops.readdir = sim_readdir;
    ops.open = sim_open;
    ops.truncate = sim_truncate;
    ops.read = sim_read;
    ops.write = sim_write;
    ops.ioctl = sim_ioctl;

    std::vector<const char *> fargv{argv[0], "-o", "fsname=mtdsim,subtype=mtdsim"};
    if (opts.debug)
        fargv.push_back("-d");
    fuse_args fa =
        FUSE_ARGS_INIT(static_cast<int>(fargv.size()), const_cast<char **>(fargv.data()));
    fuse *fs = fuse_new(&fa, &ops, sizeof ops, &st);
    if (!fs) {
        std::fprintf(stderr, "mtdsim: cannot set up the file system\n");
        return 1;
    }
    int rc = 1;
    if (fuse_mount(fs, opts.mountpoint.c_str()) != 0) {
        std::fprintf(stderr, "mtdsim: cannot mount at %s (root and /dev/fuse needed)\n",
                     opts.mountpoint.c_str());
    } else {
        fuse_session *se = fuse_get_session(fs);
        if (fuse_set_signal_handlers(se) != 0) {
            std::fprintf(stderr, "mtdsim: cannot install signal handlers\n");
        } else {
            if (opts.ready_fd >= 0) {
                char ok = '1';
                if (write(opts.ready_fd, &ok, 1) != 1)
                    std::fprintf(stderr, "mtdsim: cannot report readiness: %s\n",
                                 std::strerror(errno));
                close(opts.ready_fd);
            }
            // A signal ends the loop with the signal number: a clean stop.
            rc = fuse_loop(fs) < 0 ? 1 : 0;
            fuse_remove_signal_handlers(se);
            // The harness repeats its SIGTERM until we are gone: the
            // unmount below must not be cut short by one.
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGINT, SIG_IGN);
        }
        fuse_unmount(fs);
    }
    fuse_destroy(fs);
    fuse_opt_free_args(&fa);
    return rc;
}
