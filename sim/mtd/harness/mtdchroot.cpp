// mtdchroot: runs a statically linked program in a small chroot whose /dev
// serves simulated MTD devices backed by image files (used in place, so they
// can be inspected afterwards). Exits with the program's status (128 + signal
// when it was killed); 125 when mtdchroot itself fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "mtdharness/harness.h"

namespace fs = std::filesystem;

namespace {

// Printed by --help, and appended to the errors about missing or unknown options.
const char usage[] =
    "usage: mtdchroot [OPTION]... --mtd N:IMAGE:TYPE:ERASESIZE:WRITESIZE ... -- PROGRAM [ARG]...\n"
    "Runs PROGRAM (a statically linked host program, copied to the root's /bin) inside a chroot\n"
    "whose /dev/mtdN are simulated MTD devices backed by the image files, used in place.\n"
    "  --root DIR              build the root in DIR (created if missing; a DIR that mtdchroot\n"
    "                          created is removed afterwards unless --keep); default: a temp dir\n"
    "  --keep                  keep the root afterwards and print its path on stderr\n"
    "  --file PATH=CONTENT     a plain file inside the root, e.g. --file "
    "/proc/vek/tz_version=15788\n"
    "  --file-from PATH=HOST   the same, with the content of the host file HOST\n"
    "  --mtd N:IMAGE:TYPE:ERASESIZE:WRITESIZE  device /dev/mtdN; TYPE nor, nand, mlc-nand (or 3, "
    "4, 8)\n"
    "  --bad N:B[,B...]        factory bad blocks of device N\n"
    "  --erase-fail N:B        erasing block B fails\n"
    "  --write-fail N:P        programming page P fails\n"
    "  --badblock-fail N[:K]   MEMGETBADBLOCK fails from its Kth call on (default: all)\n"
    "  --power-cut N:OPS       the power goes after device N has done OPS erases and page "
    "programs\n"
    "  --info-fail N           MEMGETINFO on device N fails\n"
    "  --report-type N:T       MEMGETINFO on device N reports type T (0-255)\n"
    "  --data-limit BYTES      RLIMIT_DATA of PROGRAM (its heap and writable mappings)\n"
    "  --script FILE           mtdsim options from a file, one per line\n"
    "  --log FILE              log of operations, one line each: \"mtdN erase 0x...\", \"mtdN "
    "program 0x...\"\n";

// 125 keeps mtdchroot's own failures apart from the program's statuses.
int fail(const std::string &msg) {
    std::fprintf(stderr, "mtdchroot: %s\n", msg.c_str());
    return 125;
}

bool put(const std::string &root, const std::string &file_arg, bool from_host, std::string &err) {
    // The split is at the first '=', so the content may contain '='. "/proc/mtd=a=b" writes "a=b"
    // to /proc/mtd. The path rules are the same as Chroot::put_file's.
    auto eq = file_arg.find('=');
    std::string path = file_arg.substr(0, eq);
    if (eq == std::string::npos || path.empty() || path[0] != '/' ||
        path.find("..") != std::string::npos) {
        err = "bad --file argument '" + file_arg + "' (want /PATH=CONTENT)";
        return false;
    }
    std::string content = file_arg.substr(eq + 1);
    if (from_host) {
        std::ifstream in(content, std::ios::binary);
        if (!in) {
            err = "cannot read " + content;
            return false;
        }
        std::ostringstream ss;
        // --file-from copies the whole host file, bytes unchanged.
        ss << in.rdbuf();
        content = ss.str();
    }
    fs::path p(root + path);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        err = "cannot write " + p.string();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string root;
    bool keep = false;
    std::vector<std::pair<std::string, bool>> files;
    mtdharness::RunRequest req;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        // "--" ends the options; the next argument is the program, and the rest are its arguments.
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == "--keep") {
            keep = true;
            continue;
        }
        // Every option other than --keep and --help takes a value, so an unknown option is
        // rejected only after its value has been consumed.
        if (i + 1 >= argc)
            return fail("option " + std::string(a) + " needs an argument\n" + usage);
        std::string v = argv[++i];
        if (a == "--root")
            root = v;
        else if (a == "--file" || a == "--file-from")
            files.emplace_back(v, a == "--file-from");
        else if (a == "--log")
            req.oplog_path = v;
        else if (a == "--data-limit") {
            char *end = nullptr;
            errno = 0;
            // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x100000" gives 1048576.
            // strtoull would wrap a leading '-', which is why that is rejected explicitly.
            const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
            if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0')
                return fail("bad argument to --data-limit: '" + v + "'");
            req.data_limit = n;
        } else if (a == "--mtd" || a == "--bad" || a == "--erase-fail" || a == "--write-fail" ||
                   a == "--badblock-fail" || a == "--power-cut" || a == "--info-fail" ||
                   a == "--report-type" || a == "--script") {
            // These options go to mtdsim verbatim, so req.devices stays empty and mtdchroot does
            // not check them.
            req.sim_options.emplace_back(a);
            req.sim_options.push_back(v);
        } else {
            return fail("unknown option " + std::string(a) + "\n" + usage);
        }
    }
    if (i >= argc)
        return fail(std::string("no program given\n") + usage);

    try {
        mtdharness::require_environment();
    } catch (const std::exception &e) {
        return fail(e.what());
    }

    bool created = false;
    std::error_code ec;
    if (root.empty()) {
        // The default root always goes under /tmp, whatever TMPDIR says.
        std::string tmpl = "/tmp/mtdchroot.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return fail("cannot create a temp dir");
        root = tmpl;
        created = true;
    } else if (!fs::exists(root)) {
        if (!fs::create_directories(root, ec))
            return fail("cannot create " + root + ": " + ec.message());
        created = true;
    }
    // The root is made absolute before it becomes the chroot and the base of the mount point.
    root = fs::absolute(root).string();

    // Stays 125 unless run_in_root returns.
    int status = 125;
    std::string err;
    bool ok = true;
    for (const auto &[file_arg, from_host] : files)
        if (!put(root, file_arg, from_host, err)) {
            ok = false;
            break;
        }
    if (ok) {
        req.root = root;
        req.host_program = argv[i];
        // The program always lands at /bin/<its file name>, and that path is also its argv[0].
        req.argv.push_back("/bin/" + fs::path(argv[i]).filename().string());
        for (int k = i + 1; k < argc; ++k)
            req.argv.emplace_back(argv[k]);
        try {
            status = mtdharness::run_in_root(req);
        } catch (const std::exception &e) {
            err = e.what();
            ok = false;
        }
    }
    // fail's return value is dropped; status already holds 125 on this path.
    if (!ok)
        fail(err);
    // Only a root this invocation created is removed, and --keep prevents even that.
    if (keep)
        std::fprintf(stderr, "mtdchroot: root kept at %s\n", root.c_str());
    else if (created)
        fs::remove_all(root, ec);
    return status;
}
