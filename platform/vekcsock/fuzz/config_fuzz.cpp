// Fuzz target: the configuration file reader over arbitrary bytes, through the
// library's own calls. A file that loads is written again, and that text must
// load and write back to itself; merge and overwrite run over the result.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vekcsock/vekcsock_test.h>

#include "../tests/config_test_schema.h"

namespace {

using testschema::kSchema;
using testschema::Root;

// The stored form is the mark and the text reversed; the decoder must always
// be given room for the whole stored text.
char *encode(const char *in, char *out, size_t size) {
    std::string s = "$$$$" + std::string(in);
    std::reverse(s.begin() + 4, s.end());
    if (size < s.size() + 1)
        return nullptr;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

char *decode(const char *in, char *out, size_t size) {
    if (size < std::strlen(in) + 1)
        __builtin_trap();
    std::string s = in;
    if (s.rfind("$$$$", 0) == 0) {
        s.erase(0, 4);
        std::reverse(s.begin(), s.end());
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

struct File {
    int fd = memfd_create("config", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool put(const void *data, size_t size) {
        return fd >= 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

std::string render(const Root &root) {
    static std::vector<char> buf(1 << 22);
    outstream *os = outstream_mem(buf.data(), buf.size());
    int rc = config_varsave_ostream(kSchema, os, &root);
    std::string text(buf.data(), outstream_size(os));
    outstream_close(os);
    if (rc != 0)
        __builtin_trap();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static File in;
    static File again;
    config_set_pwfuncs(encode, decode);
    if (!in.put(data, size))
        return 0;
    Root root{};
    int rc = config_varload(kSchema, in.path.c_str(), &root);
    int code = CONFIG_CODE(rc);
    if (rc < 0 || (rc & ~0xFFFF) != 0 || code > 8)
        __builtin_trap();
    if (code > 1 && (root.main || root.other))
        __builtin_trap(); // a failed load leaves the root empty
    if (code <= 1) {
        std::string first = render(root);
        if (!again.put(first.data(), first.size()))
            return 0;
        Root back{};
        if (config_varload(kSchema, again.path.c_str(), &back) != 0 || render(back) != first)
            __builtin_trap();
        config_varfree(kSchema, &back);
    }
    config_varload_merge(kSchema, in.path.c_str(), &root);
    config_varload_overwrite(kSchema, in.path.c_str(), &root);
    config_varfree(kSchema, &root);
    if (slab_test_live_count("config") != 0)
        __builtin_trap();
    return 0;
}
