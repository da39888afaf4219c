// Helpers of the component utils: MAC texts, texts of the status block, the
// shared-memory lock with its bounded retry, and the configuration manager.
#pragma once

#include <coex/coex_log.h>
#include <coex/coex_types.h>

#include <cstddef>
#include <cstdint>

struct dsl_shm_if;

namespace utils {

// "aa:bb:cc:dd:ee:ff".
struct SMacText {
    char s[18];
    const char *c_str() const { return s; }
};
SMacText mac_text(const uint8_t *mac);
inline SMacText mac_text(const coex::Mac &mac) { return mac_text(mac.data()); }
bool mac_is_zero(const uint8_t *mac);

// Copies text into a fixed field, cut to size - 1 characters, always terminated.
void copy_text(char *field, size_t size, const char *text);

// How long a busy lock is tried again, in ms.
constexpr unsigned kLockRetryMs = 20;

// A reader or writer lock of a shared block held for a scope. A try-lock that
// finds the block busy is tried again for up to retry_ms (a writer of the
// other side holds it only for a copy); when it still fails the caller skips
// its access; a skipped write is logged with the tag unless log is false.
class CShmLock {
public:
    enum EKind { Reader, Writer };
    CShmLock(dsl_shm_if *block, const char *tag, EKind kind, coex::EModule module,
             unsigned retry_ms = kLockRetryMs, bool log = true);
    ~CShmLock();
    CShmLock(const CShmLock &) = delete;
    CShmLock &operator=(const CShmLock &) = delete;
    bool held() const { return held_; }
    // Unlocks before the end of the scope.
    void release();
    int error() const { return error_; }

private:
    dsl_shm_if *block_;
    const char *tag_;
    EKind kind_;
    bool held_ = false;
    int error_ = 0;
};

// Configuration manager: 0 connected, 1 failed.
int vek_cm_init();
void vek_cm_exit();
// One transaction in group "coex_group"; 0 when answered with status 0, else 1.
int vek_cm_request(const char *module, const char *key, const char *value);
int vek_cm_load(); // saved configurations into the status block
int vek_cm_store(); // the current settings

} // namespace utils
