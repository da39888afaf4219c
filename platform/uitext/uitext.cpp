// Localised texts from the fixture file; read at every call, so a test can
// change it while a program runs. Without the file there is no text.
#include <uitext/uitext.h>

#include <fixture/fixture.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr const char *kFixture = "/var/tmp/uitext.fixture";

struct Texts {
    std::mutex mu;
    std::map<unsigned int, std::string> by_id; // what the last call of each id gave
};

Texts &texts() {
    static auto *t = new Texts;
    return *t;
}

} // namespace

extern "C" {

const char *LocalizeUTF8_WithTypes(unsigned int id, const char *types) {
    (void)types; // the device's texts of this system carry no types
    for (const fixture::Line &line : fixture::read(kFixture)) {
        long n;
        if (line[0] != "text" || line.size() < 2 || line.size() > 3 ||
            !fixture::to_int(line[1], n) || n < 0 || static_cast<unsigned long>(n) != id)
            continue;
        std::optional<std::string> value =
            line.size() == 3 ? fixture::unescape(line[2]) : std::string();
        if (!value)
            continue;
        Texts &t = texts();
        std::lock_guard lock(t.mu);
        std::string &slot = t.by_id[id];
        slot = *value;
        return slot.c_str();
    }
    return nullptr;
}

} // extern "C"
