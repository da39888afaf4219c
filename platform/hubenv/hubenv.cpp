// Board information from the fixture file; read at every call, so a test can
// change it while a program runs. Without the file nothing is set.
#include <hubenv/hubenv.h>

#include <fixture/fixture.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char *kFixture = "/var/tmp/hubenv.fixture";

} // namespace

extern "C" {

int kestrin_getenv_r(const char *name, char *buf, size_t size) {
    if (!name || !*name || !buf || size == 0)
        return -1;
    for (const fixture::Line &line : fixture::read(kFixture)) {
        if (line[0] != "env" || line.size() < 2 || line.size() > 3 || line[1] != name)
            continue;
        std::optional<std::string> value =
            line.size() == 3 ? fixture::unescape(line[2]) : std::string();
        if (!value)
            continue;
        size_t n = value->size() < size - 1 ? value->size() : size - 1;
        std::memcpy(buf, value->data(), n);
        buf[n] = '\0';
        return 0;
    }
    return -1;
}

int hubenv_config_is(const char *feature) {
    if (!feature)
        return 0;
    for (const fixture::Line &line : fixture::read(kFixture))
        if (line.size() == 2 && line[0] == "feature" && line[1] == feature)
            return 1;
    return 0;
}

unsigned int hubenv_ramsize(void) {
    for (const fixture::Line &line : fixture::read(kFixture)) {
        long mib;
        if (line.size() == 2 && line[0] == "ramsize" && fixture::to_int(line[1], mib) && mib >= 0 &&
            static_cast<unsigned long>(mib) <= 0xFFFFFFFFul)
            return static_cast<unsigned int>(mib);
    }
    return 0;
}

} // extern "C"
