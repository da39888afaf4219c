// Fuzz target: a group description file of arbitrary contents, read as the
// import reads it. The first byte picks the owner (1-4); the ids come back
// only on success and never more of them than the file names groups.
#include <tqpbook/tqpb_group.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vekcsock/stringlist.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const int owner = 1 + data[0] % 4;
    static const int fd = memfd_create("groups_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1))
        std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    stringlist *ids = reinterpret_cast<stringlist *>(1);
    const int rc = tqpb_group_read_import_ids(owner, path.c_str(), &ids);
    if (rc != 0 && rc != -3 && rc != -4)
        __builtin_trap();
    if (rc != 0 && ids)
        __builtin_trap();
    size_t groups = 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t at = text.find("<group"); at != std::string::npos; at = text.find("<group", at + 1))
        groups++;
    size_t n = 0;
    for (stringlist *s = ids; s; s = s->next)
        n++;
    if (n > groups)
        __builtin_trap();
    stringlist_free(&ids);
    return 0;
}
