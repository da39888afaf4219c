// Fuzz target: the export parser over arbitrary bytes, read from a descriptor
// as the library reads the export file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "../export_parse.h"

namespace {

// Touches every text the parser hands out and fails some contacts, so the
// counting paths run too.
int on_contact(mxml_node_t *contact, const char *id, const char *secondary, int change,
               void *context) {
    auto *sum = static_cast<size_t *>(context);
    *sum += std::strlen(mxmlGetElement(contact));
    if (id)
        *sum += std::strlen(id);
    if (secondary)
        *sum += std::strlen(secondary);
    if (change < 0 || change > 3)
        __builtin_trap();
    return (id && id[0] == 'x') ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("export", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    lseek(fd, 0, SEEK_SET);
    size_t sum = 0;
    tqpbook::ExportCounts counts;
    int status = tqpbook::parse_export(fd, 1, "uid", on_contact, &sum, counts);
    if (status != 0 && status != 3)
        __builtin_trap();
    if (counts.created < 0 || counts.modified < 0 || counts.deleted < 0 || counts.failed < 0)
        __builtin_trap();
    return 0;
}
