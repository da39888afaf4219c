// utils: texts, locks and the configuration manager.
#include <coex/coex_utils.h>

#include <cfgclient/cfgclient.h>
#include <lineshm/lineshm.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace utils {

// Needs six readable bytes at mac and gives lower-case hex pairs joined by colons.
SMacText mac_text(const uint8_t *mac) {
    SMacText t{};
    std::snprintf(t.s, sizeof t.s, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return t;
}

bool mac_is_zero(const uint8_t *mac) {
    for (int i = 0; i < 6; ++i)
        if (mac[i])
            return false;
    return true;
}

// snprintf cuts the text to size-1 characters and always terminates it; a null text becomes empty,
// and size 0 writes nothing.
void copy_text(char *field, size_t size, const char *text) {
    if (!size)
        return;
    std::snprintf(field, size, "%s", text ? text : "");
}

// Only -EBUSY is retried, once per millisecond: retry_ms 0 means a single try and 5 means up to
// six. Any other error stops at once. error_ keeps the last code, and a null block gives -EINVAL
// without a try.
CShmLock::CShmLock(dsl_shm_if *block, const char *tag, EKind kind, coex::EModule module,
                   unsigned retry_ms, bool log)
    : block_(block), tag_(tag), kind_(kind) {
    if (!block) {
        error_ = -EINVAL;
        return;
    }
    for (unsigned waited = 0;; ++waited) {
        int r = kind == Writer ? dsl_shared_memory_interface_writer_try_lock(block, tag)
                               : dsl_shared_memory_interface_reader_try_lock(block, tag);
        if (r == 0) {
            held_ = true;
            return;
        }
        error_ = r;
        if (r != -EBUSY || waited >= retry_ms)
            break;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // Readers log with their own texts; a skipped write is logged here.
    if (kind == Writer && log)
        coex::log(module, coex::ELevel::Err,
                  "[%s]: shm writer lock failed, write skipped, Error-Code: %i\n", tag, error_);
}

CShmLock::~CShmLock() { release(); }

// Clearing held_ before unlocking makes a second call a no-op, so an early release() followed by
// the destructor unlocks once.
void CShmLock::release() {
    if (!held_)
        return;
    held_ = false;
    if (kind_ == Writer)
        dsl_shared_memory_interface_writer_unlock(block_, tag_);
    else
        dsl_shared_memory_interface_reader_unlock(block_, tag_);
}

// Returns 1 if the connection to the configuration manager fails and 0 otherwise.
int vek_cm_init() {
    if (cm_comminit("extern") != 0) {
        COEX_ERR(Utils, "cm_comminit failed\n");
        return 1;
    }
    cm_querycachecontrol(0);
    return 0;
}

void vek_cm_exit() { cm_commexit(); }

namespace {

// Frees the message when it goes out of scope, so every return path releases it.
struct MsgOwner {
    cm_msg *m;
    ~MsgOwner() { msg_free(m); }
};

// The message is freed whether or not it was sent, and a null message counts as failure.
bool send_one(cm_msg *m) {
    MsgOwner owner{m};
    return m && msg_send(m) == 0;
}

} // namespace

// Sends group-begin, set and group-end messages, then waits for a commit answer carrying the end
// message's transaction. Other received messages are freed and skipped. Returns 0 only if that
// answer's status is 0, and 1 on any failed step, including a null receive.
int vek_cm_request(const char *module, const char *key, const char *value) {
    const char *name = cm_commgetname();
    if (!name)
        return 1;
    const char *group = "coex_group";
    if (!send_one(msgr_makeTransGroupBegin(name, "manager", group)))
        return 1;
    if (!send_one(msgr_makeTransSet(name, module, group, key, value)))
        return 1;
    cm_msg *end = msgr_makeTransGroupEnd(name, "manager", group);
    if (!end)
        return 1;
    // Copied before send_one frees end, so the match below does not rely on the freed message.
    std::string trans = msg_getTransaction(end);
    if (!send_one(end))
        return 1;
    for (;;) {
        cm_msg *answer = cm_commrecv();
        if (!answer)
            return 1;
        MsgOwner owner{answer};
        if (msg_getType(answer) == CM_MSG_TRANS_ANSWER && trans == msg_getTransaction(answer) &&
            msg_getTransType(answer) == CM_TRANS_GROUP_COMMIT)
            return msg_getStatus(answer) == 0 ? 0 : 1;
    }
}

// Load and store send the same request with different values.
int vek_cm_load() { return vek_cm_request("sar", "settings/coex_ctrl", "load"); }
int vek_cm_store() { return vek_cm_request("sar", "settings/coex_ctrl", "store"); }

} // namespace utils
