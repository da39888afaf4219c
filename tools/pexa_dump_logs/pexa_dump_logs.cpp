// pexa_dump_logs: prints the secure element's log; the exit status is the
// library's result.
#include <pexautils/pexautils.h>
#include <toolcommon/toolcommon.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    std::puts("********** Untrusted Logs **********");
    pexa_log_dump dump{};
    int rc = dump_logs(&dump);
    if (rc != 0) {
        const char *why = _strerror(rc);
        std::printf("Dumping logs failed: %s\n", why ? why : "unknown error");
    } else {
        if (dump.data && dump.length)
            std::fwrite(dump.data, 1, dump.length, stdout);
        std::free(dump.data);
    }
    std::puts("************************************");
    std::puts("********** Trusted Logs ************");
    std::puts("Monolithic Mode: Trusted logs contained in Untrusted.");
    std::puts("************************************");
    // Only the low 8 bits reach the parent: a failure such as 256 must not
    // read as success there.
    if (rc != 0 && (rc & 0xFF) == 0)
        rc = 1;
    // A log that did not reach its file is lost: no success then.
    return toolcommon::finish_output(rc);
}
