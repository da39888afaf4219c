// Log file writer.
#include <coex/coex_log.h>

#include <cstdarg>
#include <cstdio>

namespace coex {

namespace {

// Null means logging is off: log() then writes nothing.
FILE *g_log = nullptr;

const char *module_name(EModule m) {
    switch (m) {
    case EModule::Main: return "main";
    case EModule::Fsm: return "fsm";
    case EModule::Measurement: return "measurement";
    case EModule::PlcDevice: return "plcdevice";
    case EModule::PlcService: return "plcservice";
    case EModule::Utils: return "utils";
    }
    // Reached only for values outside the listed enumerators.
    return "main";
}

} // namespace

// Any earlier file is closed first; if fopen fails, logging stays off.
bool log_open(const char *path) {
    log_close();
    g_log = std::fopen(path, "a");
    return g_log != nullptr;
}

void log_close() {
    if (g_log)
        std::fclose(g_log);
    g_log = nullptr;
}

bool log_is_open() { return g_log != nullptr; }

void log(EModule module, ELevel level, const char *format, ...) {
    if (!g_log)
        return;
    // Any level other than Err is tagged FORCE.
    std::fprintf(g_log, "[coex_manager %s][%s]", module_name(module),
                 level == ELevel::Err ? "ERR" : "FORCE");
    va_list ap;
    va_start(ap, format);
    std::vfprintf(g_log, format, ap);
    va_end(ap);
    // Flushing after every entry gets each line into the file even if the process ends abruptly.
    std::fflush(g_log);
}

} // namespace coex
