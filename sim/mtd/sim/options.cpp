/*
 * Turns the argument list, plus any script files, into Options. parse_options walks the arguments
 * and takes --debug, --name=value or --name value, and one mount point. Every other option goes
 * through Parser::option, which writes into the devices entry for its device number and creates
 * that entry on first mention, so faults may come before the --mtd that declares the device.
 * --script feeds the lines of a file through the same parser and may nest to a fixed depth. Once
 * all arguments are read, every device entry must have been declared by --mtd, and range checks
 * against the image wait for Flash::open.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mtdsim {

// Printed by main for --help and after a parse error.
const char usage_text[] =
    "usage: mtdsim [OPTION]... MOUNTPOINT\n"
    "Serves mtdN files backed by image files at MOUNTPOINT (foreground; SIGTERM or SIGINT "
    "unmounts).\n"
    "  --mtd N:IMAGE:TYPE:ERASESIZE:WRITESIZE  device N; TYPE nor, nand, mlc-nand or 3, 4, 8;\n"
    "                                           the image's size is the device size\n"
    "  --bad N:B[,B...]        factory bad blocks of device N (block indexes)\n"
    "  --erase-fail N:B        erasing block B of device N fails\n"
    "  --write-fail N:P        programming page P of device N fails\n"
    "  --badblock-fail N[:K]   MEMGETBADBLOCK on device N fails from its Kth call on (default 1: "
    "all)\n"
    "  --power-cut N:OPS       the power goes after device N has done OPS operations\n"
    "                          (an erase of one block or a program of one page)\n"
    "  --info-fail N           MEMGETINFO on device N fails\n"
    "  --report-type N:T       MEMGETINFO on device N reports type T (0-255); the flash keeps\n"
    "                          the program rules of its --mtd type\n"
    "  --script FILE           further options, one per line (\"bad 0:5,7\"; '#' starts a "
    "comment)\n"
    "  --log FILE              append one line per operation: \"mtdN erase 0x...\", \"mtdN program "
    "0x...\"\n"
    "  --ready-fd FD           write one byte to FD once mounted, then close it\n"
    "  --debug                 FUSE debug output\n";

namespace {

// Signs and empty text are refused and trailing text fails. Base 0 takes "0x20000" as hex and
// "010" as octal 8, and errno catches values too large for uint64_t.
bool number(const std::string &s, uint64_t &v) {
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    v = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

bool number32(const std::string &s, uint32_t &v) {
    uint64_t w;
    if (!number(s, w) || w > UINT32_MAX)
        return false;
    v = static_cast<uint32_t>(w);
    return true;
}

// Empty fields are kept: "5,,7" gives "5", "" and "7", and "" gives one empty field, which the
// number checks then refuse.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Each type has a name and a number form, and the number form is accepted only as exactly "3", "4"
// or "8".
bool type_of(const std::string &s, Type &t) {
    if (s == "nor" || s == "3")
        t = Type::Nor;
    else if (s == "nand" || s == "4")
        t = Type::Nand;
    else if (s == "mlc-nand" || s == "8")
        t = Type::MlcNand;
    else
        return false;
    return true;
}

class Parser {
public:
    explicit Parser(Options &o) : o_(o) {}

    bool option(const std::string &name, const std::string &arg, std::string &err);
    bool script(const std::string &path, std::string &err, int depth);

private:
    // "N:REST": the device and what follows the first colon.
    bool device(const std::string &arg, std::string &rest, DeviceConfig *&dev) {
        // Without a colon the whole argument is the device number and rest is empty. Numbers above
        // 1000 are refused.
        auto colon = arg.find(':');
        uint32_t n;
        if (!number32(arg.substr(0, colon), n) || n > 1000)
            return false;
        // operator[] creates the entry, so a fault option alone leaves an undeclared device, which
        // parse_options rejects at the end.
        dev = &o_.devices[static_cast<int>(n)];
        rest = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        return true;
    }

    Options &o_;
};

bool Parser::option(const std::string &name, const std::string &arg, std::string &err) {
    auto bad = [&] {
        err = "bad argument to --" + name + ": '" + arg + "'";
        return false;
    };
    DeviceConfig *dev = nullptr;
    std::string rest;
    if (name == "mtd") {
        // The image path may hold colons: the geometry is taken from the right.
        if (!device(arg, rest, dev) || dev->declared)
            return bad();
        // The three colons are searched from the right. Example: rest
        // "img:a.bin:nand:0x20000:2048" gives image "img:a.bin", type nand, erasesize 0x20000 and
        // writesize 2048. The checks for 0 keep c3 - 1 and c2 - 1 from wrapping.
        auto c3 = rest.rfind(':');
        auto c2 = c3 == std::string::npos || c3 == 0 ? std::string::npos : rest.rfind(':', c3 - 1);
        auto c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : rest.rfind(':', c2 - 1);
        // c1 == 0 would mean an empty image path.
        if (c1 == std::string::npos || c1 == 0)
            return bad();
        std::string image = rest.substr(0, c1);
        if (!type_of(rest.substr(c1 + 1, c2 - c1 - 1), dev->geometry.type) ||
            !number32(rest.substr(c2 + 1, c3 - c2 - 1), dev->geometry.erasesize) ||
            !number32(rest.substr(c3 + 1), dev->geometry.writesize))
            return bad();
        dev->image = image;
        dev->declared = true;
    } else if (name == "bad") {
        if (!device(arg, rest, dev) || rest.empty())
            return bad();
        // Repeated --bad options add to the same list, and duplicates are kept.
        for (const auto &b : split(rest, ',')) {
            uint32_t v;
            if (!number32(b, v))
                return bad();
            dev->faults.bad_blocks.push_back(v);
        }
    } else if (name == "erase-fail" || name == "write-fail") {
        uint32_t v;
        // Both options parse the same way, and a later occurrence replaces the earlier value.
        if (!device(arg, rest, dev) || !number32(rest, v))
            return bad();
        (name == "erase-fail" ? dev->faults.erase_fail_block : dev->faults.write_fail_page) = v;
    } else if (name == "badblock-fail") {
        uint64_t k = 1;
        // "N" alone keeps k at 1. "N:" fails because rest is empty, and "N:0" is refused.
        if (!device(arg, rest, dev) ||
            (arg.find(':') != std::string::npos && (!number(rest, k) || k == 0)))
            return bad();
        dev->faults.badblock_fail_from = k;
    } else if (name == "power-cut") {
        uint64_t v;
        // 0 is accepted here, unlike the K of --badblock-fail.
        if (!device(arg, rest, dev) || !number(rest, v))
            return bad();
        dev->faults.power_cut_after = v;
    } else if (name == "info-fail") {
        // Takes no value: any colon after the device number is refused.
        if (!device(arg, rest, dev) || arg.find(':') != std::string::npos)
            return bad();
        dev->faults.info_fails = true;
    } else if (name == "report-type") {
        uint32_t t;
        // The value is read as 32 bits and then limited to one byte, 0 to 255.
        if (!device(arg, rest, dev) || !number32(rest, t) || t > UINT8_MAX)
            return bad();
        dev->faults.reported_type = static_cast<uint8_t>(t);
    } else if (name == "log") {
        if (arg.empty())
            return bad();
        o_.log = arg;
    } else if (name == "ready-fd") {
        uint32_t v;
        // The descriptor is only range-checked here, and main writes to it once mounted.
        if (!number32(arg, v) || v > 1024)
            return bad();
        o_.ready_fd = static_cast<int>(v);
    } else {
        err = "unknown option --" + name;
        return false;
    }
    return true;
}

bool Parser::script(const std::string &path, std::string &err, int depth) {
    // parse_options starts at depth 0, so five levels of files can be read. A script that includes
    // itself stops with this error.
    if (depth > 4) {
        err = "scripts nested too deeply at " + path;
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        err = "cannot read script " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // '#' cuts the line anywhere, so it also ends an argument that contains one.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name, arg, extra;
        if (!(words >> name))
            continue;
        // A line with only an option name passes an empty argument.
        words >> arg;
        if (words >> extra) {
            err = path + ":" + std::to_string(lineno) + ": one option and one argument per line";
            return false;
        }
        // "--" is optional here, but "name=value" is not split, so such a word reaches option as
        // an unknown name.
        if (name.starts_with("--"))
            name = name.substr(2);
        // "debug" is not handled in scripts and reaches option as an unknown option.
        bool ok = name == "script" ? script(arg, err, depth + 1) : option(name, arg, err);
        if (!ok) {
            // Nested errors stack their prefixes, e.g. "a.txt:3: b.txt:7: bad argument to --bad:
            // '0:x'".
            err = path + ":" + std::to_string(lineno) + ": " + err;
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_options(const std::vector<std::string> &args, Options &opts, std::string &err) {
    Parser p(opts);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // --debug is the one option without an argument, so it is tested before the generic form.
        if (a == "--debug") {
            opts.debug = true;
            continue;
        }
        if (a.starts_with("--")) {
            std::string name = a.substr(2), arg;
            // Example: "--bad=0:5" gives name bad and arg "0:5". "--bad 0:5" takes the next word
            // as its argument, even if that word starts with "--".
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                arg = name.substr(eq + 1);
                name = name.substr(0, eq);
            } else if (i + 1 < args.size()) {
                arg = args[++i];
            } else {
                err = "option " + a + " needs an argument";
                return false;
            }
            bool ok = name == "script" ? p.script(arg, err, 0) : p.option(name, arg, err);
            if (!ok)
                return false;
            continue;
        }
        // Any word not starting with "--" is taken as the mount point, and a second one is an
        // error.
        if (!opts.mountpoint.empty()) {
            err = "more than one mount point";
            return false;
        }
        opts.mountpoint = a;
    }
    if (opts.mountpoint.empty()) {
        err = "no mount point";
        return false;
    }
    // Checked after all arguments and scripts, so faults may come before or after their --mtd.
    for (const auto &[n, d] : opts.devices)
        if (!d.declared) {
            err = "faults given for mtd" + std::to_string(n) + ", which no --mtd declares";
            return false;
        }
    return true;
}

} // namespace mtdsim
