// Store record streams as a flash STOR carries them, for the FTP tests.
#ifndef OLM_NET_TESTS_FTP_RECORDS_H
#define OLM_NET_TESTS_FTP_RECORDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ftp_records {

// be16 id, be16 length, the data, padding to 4.
inline std::vector<uint8_t> stream(const std::vector<std::pair<uint16_t, std::string>> &items) {
    std::vector<uint8_t> out;
    for (const auto &[id, data] : items) {
        out.insert(out.end(), {uint8_t(id >> 8), uint8_t(id), uint8_t(data.size() >> 8),
                               uint8_t(data.size())});
        out.insert(out.end(), data.begin(), data.end());
        out.resize((out.size() + 3) & ~size_t(3), 0);
    }
    return out;
}

// A variable's value as stored: its text and the NUL.
inline std::string with_nul(const std::string &s) { return s + std::string(1, '\0'); }

} // namespace ftp_records

#endif
