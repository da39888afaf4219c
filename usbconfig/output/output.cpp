// Output of the tools. A configuration is always rendered into a bounded
// memory stream first, so an over-long one fails before any file is touched.
#include "output.h"

#include <vekcsock/slab.h>

#include <toolcommon/toolcommon.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace portconf::output {

namespace {

bool write_target(const char *target, const PORTCONF_root *root, const char *text, size_t n) {
    if (std::string_view(target) == "-") {
        if (std::fwrite(text, 1, n, stdout) == n && std::fflush(stdout) == 0)
            return true;
        // Said here, while its errno is known; the tool's end need not again.
        toolcommon::write_error(errno);
        std::clearerr(stdout);
        return false;
    }
    if (toolcommon::names_closed_descriptor(target)) {
        // It is /dev/null now: the text would be lost.
        toolcommon::write_error(EBADF);
        return false;
    }
    return config_varsave(PORTCONF_struct, target, root) == 0;
}

} // namespace

int write(const char *target, const PORTCONF_root *root) {
    if (!target || !*target || !root)
        return kFailed;
    auto *buf = static_cast<char *>(slab_dmalloc(kMaxText, "portconf_output", __LINE__));
    if (!buf)
        return kFailed;
    outstream *os = outstream_mem(buf, kMaxText);
    int rc = os ? config_varsave_ostream(PORTCONF_struct, os, root) : -1;
    size_t n = outstream_size(os);
    bool ok = os && outstream_close(os) == 0 && rc == 0 && write_target(target, root, buf, n);
    slab_cbcontext_free(buf);
    return ok ? 0 : kFailed;
}

} // namespace portconf::output
