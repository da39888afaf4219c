// Board information from the fixture file; read at every call, so a test can
// change it while a program runs. Without the file nothing is set.
#include <hubenv/hubenv.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char *kFixture = "/var/hubenv/fixture";
constexpr size_t kMaxFixture = 64 * 1024;

std::string fixture() {
    std::string text;
    if (FILE *f = std::fopen(kFixture, "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxFixture)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A value with \n, \\ and \xHH (not 00) decoded; nothing for a bad escape.
std::optional<std::string> unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out += v[i];
            continue;
        }
        if (++i == v.size())
            return std::nullopt;
        if (v[i] == 'n') {
            out += '\n';
        } else if (v[i] == '\\') {
            out += '\\';
        } else if (v[i] == 'x' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0 &&
                   (hex(v[i + 1]) | hex(v[i + 2])) != 0) {
            out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Calls f(keyword, rest) for every line; f returns true to stop.
template <typename F>
void each_line(F f) {
    std::string text = fixture();
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        if (f(line.substr(0, space), line.substr(space + 1)))
            return;
    }
}

} // namespace

extern "C" {

int kestrin_getenv_r(const char *name, char *buf, size_t size) {
    if (!name || !*name || !buf || size == 0)
        return -1;
    std::optional<std::string> value;
    each_line([&](std::string_view kind, std::string_view rest) {
        size_t eq = rest.find('=');
        if (kind != "env" || eq == std::string_view::npos || rest.substr(0, eq) != name)
            return false;
        value = unescape(rest.substr(eq + 1));
        return value.has_value();
    });
    if (!value)
        return -1;
    size_t n = value->size() < size - 1 ? value->size() : size - 1;
    std::memcpy(buf, value->data(), n);
    buf[n] = '\0';
    return 0;
}

int hubenv_config_is(const char *feature) {
    if (!feature)
        return 0;
    bool found = false;
    each_line([&](std::string_view kind, std::string_view rest) {
        found = kind == "feature" && rest == feature;
        return found;
    });
    return found ? 1 : 0;
}

unsigned int hubenv_ramsize(void) {
    unsigned long mib = 0;
    each_line([&](std::string_view kind, std::string_view rest) {
        if (kind != "ramsize")
            return false;
        std::string s(rest);
        char *end = nullptr;
        unsigned long v = std::strtoul(s.c_str(), &end, 10);
        if (!end || *end != '\0' || s.empty() || s[0] < '0' || s[0] > '9' || v > 0xFFFFFFFFul)
            return false; // malformed: ignored
        mib = v;
        return true;
    });
    return static_cast<unsigned int>(mib);
}

} // extern "C"
