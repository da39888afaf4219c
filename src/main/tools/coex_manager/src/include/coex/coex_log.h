// The log file of coex_manager: "[coex_manager <module>][<level>]<text>",
// every line flushed at once; nothing is written while the file is not open.
#pragma once

namespace coex {

constexpr const char *kLogPath = "/var/log/coex_manager.txt";

enum class EModule { Main, Fsm, Measurement, PlcDevice, PlcService, Utils };
enum class ELevel { Err, Force };

// Opens path for appending; false when it cannot be opened.
bool log_open(const char *path = kLogPath);
void log_close();
bool log_is_open();

// One entry; text carries its own line end where the system's texts have one.
void log(EModule module, ELevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace coex

#define COEX_ERR(module, ...) ::coex::log(::coex::EModule::module, ::coex::ELevel::Err, __VA_ARGS__)
