// portconfconv: loads the USB configuration, overwrites or merges it from
// other files, and writes it to a file, to standard output or back to usb.cfg.
#include <portconf/usb_config.h>

#include <vekcsock/getargs.h>
#include <vekcsock/slab.h>

#include <toolcommon/toolcommon.h>

#include <cstdio>

#include "output.h"

namespace {

constexpr const char *kProgram = "portconfconv";
// Error lines to standard error and the system log.
constexpr int kErrorOutputs = 513;

const char *g_merge = nullptr;
const char *g_overwrite = nullptr;
const char *g_output = "";
int g_even_if_error = 0;
int g_token_debug = 0;

const getargs_option kOptions[] = {
    {GETARGS_OPT('M', GETARGS_VALUE), &g_merge, "input configfile to merge", nullptr},
    {GETARGS_OPT('O', GETARGS_VALUE), &g_overwrite, "input configfile to overwrite", nullptr},
    {GETARGS_OPT('o', GETARGS_VALUE), &g_output, "output configfile", nullptr},
    {GETARGS_OPT('e', GETARGS_SWITCH), &g_even_if_error, "output even if load error", nullptr},
    {GETARGS_OPT('t', GETARGS_SWITCH), &g_token_debug, "debug in gettoken", nullptr},
    {GETARGS_OPT('D', GETARGS_VALUE), nullptr, "switch debug logs on", debug_option},
};

int code_of(int result) { return result < 0 ? 0xFFFF : CONFIG_CODE(result); }

// The status of a failed overwrite or merge, said with its file and reason:
// the status alone (5 for a file that cannot be opened) names neither.
int failed_load(const char *file, int code) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file,
                 code == 0xFFFF ? "failed" : config_loaderr2str(code));
    return code;
}

int convert() {
    if (load_usb_config() != 0)
        return 0; // nothing to convert, and nothing is written
    int code = 0;
    if (g_overwrite) {
        code = code_of(config_varload_overwrite(PORTCONF_struct, g_overwrite, &PORTCONF_config));
        if (code >= CONFIG_EMPTY)
            return failed_load(g_overwrite, code);
    }
    if (g_merge) {
        code = code_of(config_varload_merge(PORTCONF_struct, g_merge, &PORTCONF_config));
        if (code >= CONFIG_EMPTY)
            return failed_load(g_merge, code);
    }
    if (code != 0 && !g_even_if_error)
        return code;
    if (g_output && *g_output)
        return portconf::output::write(g_output, &PORTCONF_config);
    return save_usb_config() == 0 ? 0 : portconf::output::kFailed;
}

} // namespace

int main(int argc, char **argv) {
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    setpgmname(kProgram);
    ctrlerrmsg(kErrorOutputs);
    crashdump_init(kProgram);
    _getargs_init(kProgram, "[options]", "convert usb configuration");
    if (_getargs(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0]) < 0)
        return 1;
    if (g_token_debug)
        parse_setdebug(1);
    int status = convert();
    status = toolcommon::finish_output(status & 0xFF, portconf::output::kFailed);
    free_usb_config();
    debug_free_handles();
    return status;
}
