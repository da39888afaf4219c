// lumoctl as a process for its tests, against lumod or against a stand-in.
#ifndef LUMO_CONTROL_LUMOCTL_RUN_H
#define LUMO_CONTROL_LUMOCTL_RUN_H

#include <testproc/process.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumoctltest {

// lumoctl at path with args, its errors merged into its output; a bound well
// beyond a reply's time, also under the emulator.
inline testproc::Ran run_lumoctl(const std::string &path, const std::vector<std::string> &args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv, testproc::Errors::Merged, std::nullopt,
                         std::chrono::milliseconds(20000));
}

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace lumoctltest

#endif
