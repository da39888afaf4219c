// plcservice: the client of the powerline daemon. One stream connection,
// re-established 5 s after it is lost; requests out, confirmations to the
// operation waiting for them, indications answered. A request that waits for
// its confirmation waits at most its kind's bound (confirm_timeout_s); its
// tag tells its confirmation from a late one of an earlier request.
#pragma once

#include <coex/coex_types.h>
#include <coex/coex_layout.h>

#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <vector>

struct csock;

namespace setup_store {
class CSetupStore;
}

namespace plc {

class CDeviceList;

// The longest wait for a confirmation of adapter data or traffic.
constexpr unsigned kConfirmTimeoutS = 50;
// Of a back-off: longer than the state machine's longest collect of one (60 s
// in config sync), so no wait of the machine is cut short; the machine gives
// the request up itself when it collects nothing.
constexpr unsigned kBackOffConfirmTimeoutS = 65;

class CService {
public:
    // The kinds of request that wait for their confirmation.
    enum class EKind { Data, BackOff, SetTraffic, GetTraffic };
    // fresh: the adapter records hold the daemon's answer to this request
    // (false when none came in time or the connection was lost).
    using DataDone = std::function<void(bool fresh)>;
    using BackOffDone = std::function<void(ECoexErrCode)>;
    using SetTrafficDone = std::function<void(bool confirmed)>;
    using GetTrafficDone = std::function<void(const std::vector<coex::Mac> &)>;

    // store may be NULL (no setup receives the adapter records).
    CService(CDeviceList &devices, setup_store::CSetupStore *store);
    ~CService();
    CService(const CService &) = delete;
    CService &operator=(const CService &) = delete;

    // connect_to_powerlined.
    void connect();
    bool connected() const { return connected_; }

    // The bound of a wait of the kind, in seconds.
    static constexpr unsigned confirm_timeout_s(EKind kind) {
        return kind == EKind::BackOff ? kBackOffConfirmTimeoutS : kConfirmTimeoutS;
    }

    // Requests: true when sent. Kinds with a continuation are refused while one
    // of the kind is pending, but adapter data: every such request asks the
    // same of every adapter, so one made while one waits joins the latest
    // waiting request (nothing sent; its continuation hears that request's
    // answer or failure), and force sends one anyway, its continuation waiting
    // beside the earlier ones: a confirmation is heard by the continuations of
    // its request and of every request sent before it. A request not confirmed
    // within its bound ends as on a lost connection: its continuations hear
    // the failure (once nothing of the kind waits, the kind takes requests
    // again).
    bool request_adapter_data(DataDone done, bool force);
    bool set_prescaler_backoff(const coex::Mac &mac, std::span<const SCoexBand> bands,
                               BackOffDone done);
    bool set_generate_traffic(const coex::Mac &target, uint16_t value1, uint16_t value2,
                              SetTrafficDone done);
    bool get_generate_traffic(GetTrafficDone done);
    bool set_min_psd_index(const coex::Mac &mac, uint8_t index);
    // coupling: the record's value (1 MIMO, 3 Primary, 4 Alternate).
    bool set_coupling(const coex::Mac &mac, int coupling);
    bool reset(const coex::Mac &mac, uint8_t flag);

    // The user of a pending request gives up: the kind takes requests again,
    // the continuations are dropped, and the confirmation, should it still
    // come, is ignored. release_backoff only releases a back-off request to mac.
    void release(EKind kind);
    void release_backoff(const coex::Mac &mac);
    // The user stops waiting for the back-off to mac: its continuation hears
    // now that no confirmation comes, and a late one is ignored.
    void give_up_backoff(const coex::Mac &mac);
    // Called when the adapters the daemon knows may have changed: the
    // connection was made, or an adapter was added.
    void on_adapters_changed(std::function<void()> changed) { changed_ = std::move(changed); }
    bool pending(EKind kind) const { return !slot(kind).waits.empty(); }
    // What a sent request leaves behind, without sending it (for the fuzz
    // target and tests that feed confirmations): the kind waits for the
    // confirmation of tag.
    void expect_confirmation(EKind kind, uint16_t tag);

    // -1 until the first adapter-data confirmation.
    int adapter_count() const { return adapter_count_; }
    // Latest confirmation minus previous request, in ms.
    uint64_t refresh_interval_ms() const;
    uint64_t last_request_ms() const { return request_ms_; }

    // Received bytes, as from the connection (also for the fuzz target).
    void on_bytes(std::span<const uint8_t> data);
    // Ends the connection as a close by the peer would.
    void close();

    // libvekcsock callbacks.
    static int connected_cb(csock *conn, void *self);
    static int failed_cb(csock *conn, void *self);
    static int dataready_cb(csock *conn, void *self);
    static void close_cb(csock *conn, void *self);

private:
    bool send(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
    void handle_message(std::span<const uint8_t> msg);
    void on_confirmation(std::span<const uint8_t> msg);
    void on_indication(std::span<const uint8_t> msg);
    void on_adapter_data(std::span<const uint8_t> msg, int result, uint32_t ext);
    void start_reconnect();
    void fail_pending();
    static void reconnect_cb(void *record, void *self);

    // What a continuation hears: the back-off's result and the MACs of a
    // traffic result; NULL: no confirmation comes.
    struct SAnswer {
        ECoexErrCode code = COEX_ERR_OK;
        std::vector<coex::Mac> macs;
    };
    using Done = std::function<void(const SAnswer *)>;
    // A request in flight: its tag, the timer of its bound, its continuations
    // (its own and those of the requests that joined it).
    struct SWait {
        uint16_t tag;
        int timer = 0; // the timer's record
        std::vector<Done> done;
    };
    struct SSlot {
        uint16_t next_tag; // of the kind's next request
        std::list<SWait> waits; // in the order sent
        // Ignored confirmations: logged once a minute, the others counted.
        unsigned unlogged = 0;
        bool logged = false;
        uint64_t logged_ms = 0;
    };
    SSlot &slot(EKind kind) { return slots_[static_cast<size_t>(kind)]; }
    const SSlot &slot(EKind kind) const { return slots_[static_cast<size_t>(kind)]; }
    // The request just sent waits for its confirmation.
    void begin_wait(EKind kind, Done done);
    // The waits the confirmation of tag ends: its own and every earlier one.
    // None when nothing waits for tag: the confirmation is to be ignored.
    std::list<SWait> take_confirmation(EKind kind, uint16_t tag);
    void ignored(EKind kind, uint16_t tag);
    void log_ignored_count(EKind kind);
    // Every wait of the kind ends; tell: their continuations hear that no
    // confirmation comes (else they are dropped).
    void stop_waiting(EKind kind, bool tell);
    // The ended waits' timers are freed, then each continuation hears answer.
    static void finish(std::list<SWait> ended, const SAnswer *answer);
    static void timeout_cb(void *record, void *self);

    CDeviceList &devices_;
    setup_store::CSetupStore *store_;
    std::function<void()> changed_;
    csock *conn_ = nullptr;
    bool connected_ = false;
    bool closing_ = false;
    std::vector<uint8_t> rx_;
    int reconnect_timer_ = 0; // the timer's record
    int adapter_count_ = -1;
    // By EKind; the tags the first requests carry.
    SSlot slots_[4] = {{1, {}}, {0, {}}, {0, {}}, {0, {}}};
    coex::Mac backoff_mac_{}; // the adapter of the back-off waiting
    // From the client's creation, so the first interval counts from the start.
    uint64_t request_ms_, confirm_ms_, prev_request_ms_;
};

// Mapping of a back-off confirmation's command result, with its log line.
ECoexErrCode backoff_result(int result, uint32_t ext_result);

} // namespace plc
