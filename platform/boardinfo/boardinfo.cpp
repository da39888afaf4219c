// The board's addresses and scripted failures, from the fixture file.
#include <boardinfo/macinfo.h>
#include <fixture/fixture.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The fixture is read again on every call, so a test can change the board between calls.
constexpr const char *kFixture = "/var/tmp/boardinfo.fixture";

struct Address {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Board {
    std::vector<Address> addresses;
    std::vector<std::string> failing_names;
    bool fail_iter_create = false;
    long fail_iter_next = 0; // the n-th call of _next, counted from 1
    long fail_to_str = 0; // the n-th call of _to_str
};

// Accepts two hex digits per byte, separated by ':'. For example, "0a:1B" gives {0x0A, 0x1B},
// while "0a:" fails because at=3 leaves fewer than two digits. "-" and "" both give an address of
// no bytes.
bool parse_bytes(const std::string &text, std::vector<uint8_t> &bytes) {
    if (text == "-")
        return true; // an address of no bytes
    for (size_t at = 0; at < text.size(); at += 3) {
        if (at + 2 > text.size() || (at + 2 < text.size() && text[at + 2] != ':'))
            return false;
        char *end = nullptr;
        std::string pair = text.substr(at, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Lines of an unknown shape or with a bad number are skipped. A later "fail iter_next" or "fail
// addr_to_str" line replaces an earlier one, while addr_get names accumulate.
Board load() {
    Board b;
    for (const auto &l : fixture::read(kFixture)) {
        long n = 0;
        if (l[0] == "addr" && l.size() == 3) {
            Address a{l[1], {}};
            if (parse_bytes(l[2], a.bytes))
                b.addresses.push_back(a);
        } else if (l[0] == "fail" && l.size() == 2 && l[1] == "iter_create") {
            b.fail_iter_create = true;
        } else if (l[0] == "fail" && l.size() == 3 && l[1] == "iter_next" &&
                   fixture::to_int(l[2], n)) {
            b.fail_iter_next = n;
        } else if (l[0] == "fail" && l.size() == 3 && l[1] == "addr_get") {
            b.failing_names.push_back(l[2]);
        } else if (l[0] == "fail" && l.size() == 3 && l[1] == "addr_to_str" &&
                   fixture::to_int(l[2], n)) {
            b.fail_to_str = n;
        }
    }
    return b;
}

// The counts last for the whole process: "fail iter_next 3" fails the third _next call overall,
// not the third call of a given iterator.
long g_next_calls = 0, g_to_str_calls = 0;

} // namespace

struct macinfo_addr_name_iter {
    Board board;
    size_t next = 0;
    bool error = false;
};

extern "C" {

int macinfo_addr_get(const char *name, uint8_t *addr, size_t size) {
    if (!name || (!addr && size))
        return -EINVAL;
    Board b = load();
    // Failing names are checked before the lookup, so a name listed both ways gives -EIO.
    for (const auto &f : b.failing_names)
        if (f == name)
            return -EIO;
    for (const auto &a : b.addresses) {
        if (a.name == name) {
            if (!a.bytes.empty())
                std::memcpy(addr, a.bytes.data(), std::min(size, a.bytes.size()));
            return static_cast<int>(a.bytes.size());
        }
    }
    return -ENOENT;
}

int macinfo_addr_to_str(const uint8_t *addr, size_t len, char *text, size_t size) {
    if ((!addr && len) || !text)
        return -EINVAL;
    // The call is counted before the space check, so a call refused for space still uses up a
    // count.
    if (++g_to_str_calls == load().fail_to_str)
        return -EIO;
    // Each byte takes three places: two digits plus ':' or, for the last, the NUL. Six bytes need
    // 18; zero bytes need 1 for the empty string.
    if (size < (len ? 3 * len : 1))
        return -ENOSPC;
    text[0] = '\0';
    for (size_t i = 0; i < len; ++i)
        std::snprintf(text + 3 * i, 4, i + 1 < len ? "%02X:" : "%02X", addr[i]);
    return 0;
}

macinfo_addr_name_iter *macinfo_addr_name_iter_create(void) {
    Board b = load();
    if (b.fail_iter_create)
        return nullptr;
    // The iterator owns its own copy of the board, so fixture changes do not affect a walk in
    // progress.
    return new (std::nothrow) macinfo_addr_name_iter{std::move(b)};
}

const char *macinfo_addr_name_iter_next(macinfo_addr_name_iter *iter) {
    if (!iter || iter->error)
        return nullptr;
    // The error sticks: later _next calls return null and _is_error reports 1.
    if (++g_next_calls == iter->board.fail_iter_next) {
        iter->error = true;
        return nullptr;
    }
    if (iter->next >= iter->board.addresses.size())
        return nullptr;
    return iter->board.addresses[iter->next++].name.c_str();
}

int macinfo_addr_name_iter_is_error(const macinfo_addr_name_iter *iter) {
    // A null iterator counts as an error.
    return !iter || iter->error;
}

void macinfo_addr_name_iter_destroy(macinfo_addr_name_iter *iter) { delete iter; }

} // extern "C"
