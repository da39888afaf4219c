// portconfctl: prints values of the USB configuration selected by the lines of
// standard input, compares one with a given text (-p), or merges the legacy
// settings file into usb.cfg (-c).
#include <portconf/usb_config.h>

#include <vekcsock/getargs.h>
#include <vekcsock/slab.h>

#include <toolcommon/toolcommon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "selector.h"

namespace {

constexpr const char *kProgram = "portconfctl";
constexpr const char *kLegacy = "/var/flash/ar7.cfg";
constexpr const char *kUsbCfg = "/var/flash/usb.cfg";
// Standard input could not be read to its end.
constexpr int kReadFailed = 1;

int g_token_debug = 0;
int g_silent = 0;
int g_with_names = 0;
int g_convert = 0;
const char *g_compare = nullptr;

const getargs_option kOptions[] = {
    {GETARGS_OPT('t', GETARGS_SWITCH), &g_token_debug, "debug in gettoken", nullptr},
    {GETARGS_OPT('D', GETARGS_VALUE), nullptr, "switch debug logs on", debug_option},
    {GETARGS_OPT('s', GETARGS_SWITCH), &g_silent, "silent", nullptr},
    {GETARGS_OPT('w', GETARGS_SWITCH), &g_with_names, "out with variable names", nullptr},
    {GETARGS_OPT('p', GETARGS_VALUE), &g_compare, "value to compare with selected variable",
     nullptr},
    {GETARGS_OPT('c', GETARGS_SWITCH), &g_convert, "convert ar7.cfg to usb.cfg", nullptr},
};

// What the output function of a line works with.
struct Line {
    std::string_view text;
    bool compared = false;
    int status = 0; // of the comparison
};

// A value as the file holds it.
std::string value_text(const config_memberdef *m, const void *rec) {
    std::vector<char> buf(1024);
    int rc;
    while ((rc = config_getvalue(m, rec, buf.data(), buf.size())) == -2 && buf.size() < (1u << 24))
        buf.resize(buf.size() * 4);
    return rc == 0 ? std::string(buf.data()) : std::string();
}

void print_value(void *context, const config_memberdef *m, const config_structdef *, void *rec) {
    auto *line = static_cast<Line *>(context);
    std::string v = value_text(m, rec);
    if (g_with_names)
        std::printf("%.*s = %s\n", static_cast<int>(line->text.size()), line->text.data(),
                    v.c_str());
    else
        std::printf("%s\n", v.c_str());
}

void compare_value(void *context, const config_memberdef *m, const config_structdef *def,
                   void *rec) {
    auto *line = static_cast<Line *>(context);
    line->compared = true;
    void *given = config_allocstruct(def);
    parsefile *pf = given ? open_parsemem(g_compare, std::strlen(g_compare)) : nullptr;
    int rc = pf ? config_parse_type(pf, m, given) : -1;
    close_parsefile(pf);
    if (rc != 0) {
        line->status = 1;
    } else {
        bool equal = config_memberequal(m, given, rec) == 1;
        std::printf("%s\n", equal ? "=" : "!=");
        line->status = equal ? 0 : 3;
    }
    if (given) {
        if (def->kind == CONFIG_KIND_ROOT)
            config_freestruct(def, given);
        else
            config_freestruct(def, &given);
    }
}

// One line of the input, without its line feed, into buf: at most kMaxLine + 1
// characters are kept (more than kMaxLine mark it too long) and the rest of a
// longer line is read and dropped, so that no line takes more memory than
// buf. Characters are taken one by one: a NUL byte is part of the line.
// false at the end of the input, or when reading fails (then with its errno
// in read_errno).
bool read_line(std::FILE *in, char (&buf)[portconfctl::kMaxLine + 2], size_t &length,
               int &read_errno) {
    length = 0;
    errno = 0;
    int c = std::getc(in);
    for (; c != EOF && c != '\n'; c = std::getc(in))
        if (length < sizeof buf - 1)
            buf[length++] = static_cast<char>(c);
    buf[length] = '\0';
    if (std::ferror(in)) {
        read_errno = errno ? errno : EIO;
        return false;
    }
    return c != EOF || length > 0;
}

int convert() {
    if (load_usb_config() != 0)
        return 0;
    int rc = config_varload_merge(PORTCONF_struct, kLegacy, &PORTCONF_config);
    int code = rc < 0 ? 0xFFFF : CONFIG_CODE(rc);
    if (code >= CONFIG_EMPTY)
        return code;
    return portconf::output::write(kUsbCfg, &PORTCONF_config);
}

int query() {
    // Without a value to compare, secrets are shown as they are stored.
    if (!g_compare)
        config_set_pwfuncs(nullptr, nullptr);
    int loaded = load_usb_config();
    if (!g_silent)
        std::fprintf(stderr, "load: %s\n", loaded == 0 ? config_loaderr2str(0) : "failed");
    if (loaded != 0)
        return 255;
    int status = 0;
    char raw[portconfctl::kMaxLine + 2];
    size_t got;
    int read_errno = 0;
    while (read_line(stdin, raw, got, read_errno)) {
        std::string_view text(raw, got);
        portconfctl::Element *sel = nullptr;
        int syntax = text.size() > portconfctl::kMaxLine ? portconfctl::kSyntaxBadChar
                                                         : portconfctl::parse(text, &sel);
        if (syntax != 0) {
            std::fprintf(stderr, "error=%d %.*s\n", syntax, static_cast<int>(text.size()),
                         text.data());
            continue;
        }
        if (!sel)
            continue; // an empty line
        Line line{text};
        int rc = portconfctl::lookup(sel, PORTCONF_struct, &PORTCONF_config,
                                     g_compare ? compare_value : print_value, &line);
        portconfctl::free(sel);
        if (line.compared) {
            status = line.status;
            break;
        }
        if (rc != 0 && !g_silent)
            std::fprintf(stderr, "rc=%d %.*s\n", rc, static_cast<int>(text.size()), text.data());
        status = rc;
    }
    config_set_pwfuncs(nullptr, nullptr);
    if (read_errno) {
        std::fprintf(stderr, "read error: %s\n", std::strerror(read_errno));
        return kReadFailed;
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    setpgmname(kProgram);
    _getargs_init(kProgram, "[options]", "get and set value in usb configuration");
    if (_getargs(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0]) < 0)
        return 1;
    if (g_token_debug)
        parse_setdebug(1);
    int status = g_convert ? convert() : query();
    status = toolcommon::finish_output(status & 0xFF, portconf::output::kFailed);
    free_usb_config();
    debug_free_handles();
    return status;
}
