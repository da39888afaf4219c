// plcservice: the client of the powerline daemon. One stream connection,
// re-established 5 s after it is lost; requests out, confirmations to the
// operation waiting for them, indications answered. A request that waits for
// its confirmation waits at most kConfirmTimeoutS; its tag tells its
// confirmation from a late one of an earlier request of the kind.
#pragma once

#include <coex/coex_types.h>
#include <coex/coex_layout.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct csock;

namespace setup_store {
class CSetupStore;
}

namespace plc {

class CDeviceList;

// The longest wait for a confirmation: ten of the state machine's 5-s
// collects, so that no wait of the machine is cut short.
constexpr unsigned kConfirmTimeoutS = 50;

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

    // Requests: true when sent. Kinds with a continuation are refused while one
    // of the kind is pending; force sends an adapter-data request anyway and
    // replaces its continuation. A request not confirmed within
    // kConfirmTimeoutS ends as on a lost connection: its continuation hears
    // the failure and the kind takes requests again.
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
    // the continuation is dropped, and the confirmation, should it still come,
    // is ignored. release_backoff only releases a back-off request to mac.
    void release(EKind kind);
    void release_backoff(const coex::Mac &mac);
    bool pending(EKind kind) const { return slot(kind).waiting; }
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

    // A kind's request in flight: its tag and the timer of its bound.
    struct SSlot {
        uint16_t next_tag; // of the kind's next request
        uint16_t tag = 0; // of the request waiting
        bool waiting = false;
        int timer = 0; // the bound's timer record
    };
    SSlot &slot(EKind kind) { return slots_[static_cast<size_t>(kind)]; }
    const SSlot &slot(EKind kind) const { return slots_[static_cast<size_t>(kind)]; }
    // The request just sent waits for its confirmation.
    void begin_wait(EKind kind);
    // True when the confirmation of tag is the one the kind waits for; it no
    // longer waits then. Any other is logged and to be ignored.
    bool take_confirmation(EKind kind, uint16_t tag);
    void end_wait(EKind kind);
    // The kind no longer waits; tell: its continuation hears that no
    // confirmation comes (else it is dropped).
    void stop_waiting(EKind kind, bool tell);
    static void timeout_cb(void *record, void *self);

    CDeviceList &devices_;
    setup_store::CSetupStore *store_;
    csock *conn_ = nullptr;
    bool connected_ = false;
    bool closing_ = false;
    std::vector<uint8_t> rx_;
    int reconnect_timer_ = 0; // the timer's record
    int adapter_count_ = -1;
    SSlot slots_[4] = {{1}, {0}, {0}, {0}}; // by EKind; tags as the first requests carry them
    coex::Mac backoff_mac_{}; // the adapter of the back-off waiting
    DataDone data_done_;
    BackOffDone backoff_done_;
    SetTrafficDone set_traffic_done_;
    GetTrafficDone get_traffic_done_;
    // From the client's creation, so the first interval counts from the start.
    uint64_t request_ms_, confirm_ms_, prev_request_ms_;
};

// Mapping of a back-off confirmation's command result, with its log line.
ECoexErrCode backoff_result(int result, uint32_t ext_result);

} // namespace plc
