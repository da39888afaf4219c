// Buffers of the engine that held a secret in clear are overwritten before
// they are released: this program's operator delete looks into every block the
// engine releases while it loads and saves files with secrets in clear.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "config_fixture.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
const char *g_secrets[2] = {nullptr, nullptr};

void look_into(void *p, size_t n) {
    if (!g_watching.load() || !p)
        return;
    std::string_view block(static_cast<const char *>(p), n);
    for (const char *s : g_secrets)
        if (s && block.find(s) != std::string_view::npos)
            ++g_found;
}

} // namespace

void *operator new(size_t n) {
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    look_into(p, p ? malloc_usable_size(p) : 0);
    std::free(p);
}
void operator delete(void *p, size_t n) noexcept {
    look_into(p, n);
    std::free(p);
}

using ConfigWipe = ConfigFixture;

TEST_F(ConfigWipe, NoReleasedBufferHoldsASecretReadOrWrittenInClear) {
    // One secret short enough to live inside a text object, one that does not.
    const char *kShort = "pin4711";
    const char *kLong = "a much longer secret of the legacy file";
    g_secrets[0] = kShort;
    g_secrets[1] = kLong;
    std::string text = std::string("main { secret = \"") + kLong +
                       "\"; items { label = \"x\"; pin = \"" + kShort +
                       "\"; notes { text = \"n\"; } } items { pin = \"" + kLong + "\"; } }\n";
    for (int i = 0; i < 50; ++i)
        text += "other { a = " + std::to_string(i) + "; }\n"; // lists of tokens that grow
    write(path, text);
    const std::string quoted = std::string("\"") + kLong + "\"";
    g_watching = true;
    int rc = config_varload(testschema::kSchema, path.c_str(), &root);
    int parsed = -1;
    if (rc == CONFIG_CONVERTED) {
        parsefile *pf = open_parsemem(quoted.c_str(), quoted.size());
        parsed = config_parse_type(pf, &testschema::kMainMembers[6], root.main);
        close_parsefile(pf);
    }
    char rendered[128];
    int got = config_getvalue(&testschema::kMainMembers[6], root.main, rendered, sizeof rendered);
    explicit_bzero(rendered, sizeof rendered);
    config_varfree(testschema::kSchema, &root);
    g_watching = false;
    EXPECT_EQ(rc, CONFIG_CONVERTED);
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(g_found.load(), 0) << "blocks released with a secret still in them";
}
