// macinfo [-l] [-h] [NAME]...: the device's MAC addresses by name.
#include <boardinfo/macinfo.h>
#include <toolcommon/toolcommon.h>

#include <err.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char kHelp[] = "usage: macinfo [OPTION]... [NAME]...\n\n"
                               "Options:\n"
                               "\t-l\tList the names of all MAC addresses.\n"
                               "\t-h\tPrint this help text.\n\n"
                               "Get MAC address information in a platform agnostic way.";

constexpr int kUsageError = 100, kAddressError = 101, kIterError = 111;
constexpr size_t kMaxAddr = 8;

// Prints the address of name on its own line, after "name\t" when prefixed.
// The line is written only once the whole text is known, so a failure leaves
// no half line on standard output.
bool print_address(const char *name, bool prefixed) {
    uint8_t addr[kMaxAddr];
    char text[3 * kMaxAddr];
    int n = macinfo_addr_get(name, addr, sizeof addr);
    // A longer address than the buffer holds is only partly read.
    if (n < 0 || static_cast<size_t>(n) > kMaxAddr ||
        macinfo_addr_to_str(addr, static_cast<size_t>(n), text, 3 * static_cast<size_t>(n)) < 0) {
        warnx("unable to get MAC address: '%s'", name);
        return false;
    }
    if (prefixed)
        std::printf("%s\t%s\n", name, text);
    else
        std::printf("%s\n", text);
    return true;
}

int walk_all_names(bool list_only) {
    macinfo_addr_name_iter *iter = macinfo_addr_name_iter_create();
    if (!iter)
        errx(kIterError, "fatal: unable to create name iterator");
    int status = 0;
    while (const char *name = macinfo_addr_name_iter_next(iter)) {
        if (list_only)
            std::printf("%s\n", name);
        else if (!print_address(name, true))
            status = kAddressError;
    }
    bool failed = macinfo_addr_name_iter_is_error(iter);
    macinfo_addr_name_iter_destroy(iter);
    if (failed)
        errx(kIterError, "fatal: unable to list all MAC address names");
    return status;
}

int run(int argc, char **argv) {
    bool list = false;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "lh")) != -1;) {
        switch (c) {
        case 'l': list = true; break;
        case 'h': std::printf("%s\n", kHelp); return 0;
        default:
            errx(kUsageError, "fatal: unable to parse the command line: unknown option: '%c'\n%s",
                 optopt, kHelp);
        }
    }
    int names = argc - optind;
    if (list || names == 0)
        return walk_all_names(list);
    int status = 0;
    for (int i = optind; i < argc; ++i)
        if (!print_address(argv[i], names >= 2))
            status = kAddressError;
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    return toolcommon::finish_output(run(argc, argv));
}
