// plcservice: client of the powerline daemon.
#include <coex/plc_service.h>

#include <coex/coex_log.h>
#include <coex/coex_utils.h>
#include <coex/plc_device.h>
#include <coex/setup_store.h>

#include <linemath/linemath.h>
#include <powerline/powerline_base.h>
#include <powerline/service_interface.h>
#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

namespace plc {

namespace SI = ServiceInterface;

namespace {

// This is the wait in seconds between a failed or lost connection and the next connect attempt.
constexpr unsigned long kReconnectS = 5;
constexpr size_t kReadChunk = 1024;
// This value is sent in the same field of every adapter command request built here.
constexpr uint16_t kParam = 45;
constexpr uint8_t kWireCoupling = 2;
// This result is returned in the reply to any indication this client does not handle.
constexpr uint16_t kResultUnknownMessage = 101;
// Ignored confirmations of a kind: one line a minute, with the count of those
// not logged.
constexpr uint64_t kIgnoredLogMs = 60000;

// Item types 0 to 10, 12, 13, 15 to 21.
constexpr uint32_t item_mask() {
    // Sets bit t for each listed type, giving 0x3FB7FF: bits 0 to 21 with bits 11 and 14 clear.
    uint32_t m = 0;
    for (int t = 0; t <= 21; ++t)
        if (t != 11 && t != 14)
            m |= 1u << t;
    return m;
}

struct SBackOffText {
    int result;
    const char *text;
    ECoexErrCode code;
};
// These are the back-off result codes with their log text and the error code handed to the device;
// codes not listed become COEX_ERR_UNKNOWN.
constexpr SBackOffText kBackOff[] = {
    {373, "PBOInvalidCouplingType", COEX_ERR_ERROR},
    {374, "PBOInvalidBandDescriptors", COEX_ERR_ERROR},
    {375, "PBOTryAgain", COEX_ERR_TRY_AGAIN},
    {376, "PBOInvalidNumberOfBands", COEX_ERR_ERROR},
    {377, "PBOPreviousRequestOngoing", COEX_ERR_PREV_ONGOING},
    {378, "PBOPreviousBackOffRestored", COEX_ERR_PREV_RESTORED},
    {379, "PBORequestFailed", COEX_ERR_ERROR},
};

bool is_command_cnf(uint16_t m) {
    // These are the command confirmations outside the four handled kinds whose non-zero result
    // gets logged; other unhandled confirmations are dropped silently.
    return (m >= 5 && m <= 8) || m == 10 || m == 11 || m == 15 || m == 18 || m == 19 ||
           (m >= 23 && m <= 25);
}

const char *what_of(const std::exception &e) { return e.what(); }

// The handler names the log lines of a kind carry.
constexpr const char *kHandler[] = {"on_cnf_get_adapter_data", "on_cnf_set_prescaler_backoff",
                                    "on_cnf_set_generate_traffic", "on_cnf_get_generate_traffic"};

} // namespace

// Maps a back-off confirmation to a device error code and logs it. 0 is success and a listed code
// returns its entry, so 375 gives COEX_ERR_TRY_AGAIN; anything else logs the raw result and
// returns COEX_ERR_UNKNOWN.
ECoexErrCode backoff_result(int result, uint32_t ext) {
    if (result == 0) {
        COEX_ERR(PlcService, "%s Success\n", "on_cnf_set_prescaler_backoff");
        return COEX_ERR_OK;
    }
    for (const SBackOffText &b : kBackOff)
        if (b.result == result) {
            COEX_ERR(PlcService, "%s %s\n", "on_cnf_set_prescaler_backoff", b.text);
            return b.code;
        }
    COEX_ERR(PlcService, "%s result %d extResult=0x%08x %s\n", "on_cnf_set_prescaler_backoff",
             result, ext, CommandResultToString(result));
    return COEX_ERR_UNKNOWN;
}

CService::CService(CDeviceList &devices, setup_store::CSetupStore *store)
    : devices_(devices), store_(store) {
    // All three timestamps start equal, so refresh_interval_ms returns 0 until a confirmation
    // follows a request.
    request_ms_ = confirm_ms_ = prev_request_ms_ = dsl_utils_common_get_curr_timestamp_in_msecs();
}

CService::~CService() {
    // Timers are freed and ignored counts flushed before the close; continuations of waits still
    // open are not called.
    ctimer_free_internal(nullptr, &reconnect_timer_);
    for (SSlot &s : slots_)
        for (SWait &w : s.waits)
            ctimer_free_internal(nullptr, &w.timer);
    for (EKind k : {EKind::Data, EKind::BackOff, EKind::SetTraffic, EKind::GetTraffic})
        log_ignored_count(k);
    if (conn_) {
        closing_ = true; // program end: nobody waits any more
        csock_close(conn_);
    }
    conn_ = nullptr;
}

void CService::connect() {
    // Cancels any scheduled retry, then connects asynchronously: success arrives in connected_cb
    // and failure in failed_cb, while an immediate failure schedules the next try.
    ctimer_unsetup_internal(nullptr, &reconnect_timer_);
    sockaddr_un addr{};
    socklen_t len = 0;
    SI::GetSocketBindings(&addr, &len);
    connected_ = false;
    conn_ = csock_connect(reinterpret_cast<sockaddr *>(&addr), len, connected_cb, failed_cb, this);
    if (!conn_) {
        COEX_ERR(PlcService, "connect_to_powerlined failed\n");
        start_reconnect();
    }
}

void CService::start_reconnect() {
    // This is a one-shot timer; each failure schedules one new attempt, so retries continue every
    // kReconnectS seconds until a connection is made.
    int r = ctimer_setup_internal(nullptr, &reconnect_timer_, CTIMER_DELIVER_LOOP, CTIMER_ONCE,
                                  kReconnectS, 1, reconnect_cb, this, 0, 0);
    if (r != 0)
        COEX_ERR(PlcService, "failed to start reconnect timer, error %d\n", r);
}

void CService::reconnect_cb(void *, void *self) { static_cast<CService *>(self)->connect(); }

int CService::connected_cb(csock *conn, void *p) {
    auto *self = static_cast<CService *>(p);
    // Installs the data and close callbacks, registers for notifications and runs the change hook.
    // Any exception is logged and reported as -1.
    try {
        self->conn_ = conn;
        csock_connection(conn, dataready_cb, close_cb);
        self->connected_ = true;
        SI::SReqRegisterNotifications req{0, true, true, true, false, false};
        self->send(req.Encode());
        if (self->changed_)
            self->changed_();
        return 0;
    } catch (const std::exception &e) {
        COEX_ERR(PlcService, "%s: failure mapped to return code -1: %s\n", "connected_cb",
                 what_of(e));
    } catch (...) {
        COEX_ERR(PlcService, "%s: failure mapped to return code -1\n", "connected_cb");
    }
    return -1;
}

int CService::failed_cb(csock *, void *p) {
    // After scheduling a retry this returns -1 in every case.
    auto *self = static_cast<CService *>(p);
    try {
        self->conn_ = nullptr;
        self->connected_ = false;
        COEX_ERR(PlcService, "connect_to_powerlined failed\n");
        self->start_reconnect();
    } catch (const std::exception &e) {
        COEX_ERR(PlcService, "%s: failure mapped to return code -1: %s\n", "failed_cb", what_of(e));
    } catch (...) {
        COEX_ERR(PlcService, "%s: failure mapped to return code -1\n", "failed_cb");
    }
    return -1;
}

void CService::close_cb(csock *, void *p) {
    // Partial input is dropped so the next connection starts at a message boundary. Unless the
    // object is being destroyed, this schedules a reconnect and fails every pending request with a
    // null answer.
    auto *self = static_cast<CService *>(p);
    try {
        self->conn_ = nullptr;
        self->connected_ = false;
        self->rx_.clear();
        if (self->closing_)
            return;
        self->start_reconnect();
        self->fail_pending();
    } catch (const std::exception &e) {
        COEX_ERR(PlcService, "%s: failure ignored: %s\n", "close_cb", what_of(e));
    } catch (...) {
        COEX_ERR(PlcService, "%s: failure ignored\n", "close_cb");
    }
}

// Nothing confirms a request of a lost connection: each waiting operation
// hears its kind's failure now, and the kind takes requests again.
void CService::fail_pending() {
    for (EKind k : {EKind::Data, EKind::BackOff, EKind::SetTraffic, EKind::GetTraffic})
        if (pending(k))
            stop_waiting(k, true);
}

void CService::begin_wait(EKind kind, Done done) {
    // The wait takes next_tag and increments it. Callers read next_tag into the request they send
    // before calling this, so request and wait carry the same tag. Each wait has its own one-shot
    // timer, which timeout_cb finds again by address, and std::list keeps that address fixed.
    SSlot &s = slot(kind);
    SWait &w = s.waits.emplace_back(SWait{s.next_tag++, 0, {}});
    w.done.push_back(std::move(done));
    int r = ctimer_setup_internal(nullptr, &w.timer, CTIMER_DELIVER_LOOP, CTIMER_ONCE,
                                  confirm_timeout_s(kind), 1, timeout_cb, this, 0, 0);
    if (r != 0)
        COEX_ERR(PlcService, "failed to start confirmation timer, error %d\n", r);
}

// Ended waits have their timers freed. Every continuation then receives the answer, or null after
// a timeout, a lost connection or a give-up.
void CService::finish(std::list<SWait> ended, const SAnswer *answer) {
    for (SWait &w : ended)
        ctimer_free_internal(nullptr, &w.timer);
    // The waits have left their kind before their continuations run: these may
    // ask again.
    for (SWait &w : ended)
        for (Done &done : w.done)
            if (done)
                done(answer);
}

std::list<CService::SWait> CService::take_confirmation(EKind kind, uint16_t tag) {
    // Removes the wait with this tag and all waits queued before it: with waits 4, 5 and 6, an
    // answer tagged 5 ends 4 and 5 and leaves 6. Without a match the answer counts as ignored, and
    // the empty list tells the caller to drop it.
    SSlot &s = slot(kind);
    std::list<SWait> ended;
    for (auto it = s.waits.begin(); it != s.waits.end(); ++it)
        if (it->tag == tag) {
            // A later answer serves the requests before it too.
            ended.splice(ended.end(), s.waits, s.waits.begin(), std::next(it));
            log_ignored_count(kind);
            return ended;
        }
    ignored(kind, tag);
    return ended;
}

void CService::ignored(EKind kind, uint16_t tag) {
    // Logs at most one line per kind per minute. An ignored answer within 60000 ms of the last
    // line is only counted; the next one after that first logs the count, then its own line.
    SSlot &s = slot(kind);
    uint64_t now = dsl_utils_common_get_curr_timestamp_in_msecs();
    if (s.logged && now - s.logged_ms < kIgnoredLogMs) {
        ++s.unlogged;
        return;
    }
    log_ignored_count(kind);
    COEX_ERR(PlcService, "%s: confirmation of tag %u ignored, no request waits for it\n",
             kHandler[static_cast<size_t>(kind)], tag);
    s.logged = true;
    s.logged_ms = now;
}

void CService::log_ignored_count(EKind kind) {
    SSlot &s = slot(kind);
    if (s.unlogged)
        COEX_ERR(PlcService, "%s: %u more confirmations ignored\n",
                 kHandler[static_cast<size_t>(kind)], s.unlogged);
    s.unlogged = 0;
}

void CService::stop_waiting(EKind kind, bool tell) {
    // The slot is cleared after the move so it is known to be empty. With tell false the
    // continuations are dropped, and finish only frees the timers.
    std::list<SWait> ended = std::move(slot(kind).waits);
    slot(kind).waits.clear();
    if (!tell)
        for (SWait &w : ended)
            w.done.clear();
    finish(std::move(ended), nullptr);
}

void CService::timeout_cb(void *record, void *p) {
    // record is the address of the timer that fired. Only the wait owning it ends, with a null
    // answer; later waits of the same kind keep waiting.
    auto *self = static_cast<CService *>(p);
    for (size_t k = 0; k < std::size(self->slots_); ++k) {
        std::list<SWait> &waits = self->slots_[k].waits;
        for (auto it = waits.begin(); it != waits.end(); ++it) {
            if (record != &it->timer)
                continue;
            auto kind = static_cast<EKind>(k);
            COEX_ERR(PlcService, "%s: no confirmation within %u s\n", kHandler[k],
                     confirm_timeout_s(kind));
            std::list<SWait> ended;
            ended.splice(ended.end(), waits, it);
            finish(std::move(ended), nullptr);
            return;
        }
    }
}

void CService::release(EKind kind) {
    // Ends every wait of the kind without calling its continuation, so the kind accepts a new
    // request.
    if (pending(kind))
        stop_waiting(kind, false);
}

void CService::release_backoff(const coex::Mac &mac) {
    // This acts only when the pending back-off was sent to this MAC.
    if (backoff_mac_ == mac)
        release(EKind::BackOff);
}

void CService::give_up_backoff(const coex::Mac &mac) {
    // Unlike release_backoff, the continuation hears a null answer, which set_prescaler_backoff's
    // lambda turns into COEX_ERR_UNKNOWN.
    if (backoff_mac_ == mac && pending(EKind::BackOff))
        stop_waiting(EKind::BackOff, true);
}

void CService::expect_confirmation(EKind kind, uint16_t tag) {
    // Adds a wait without starting a timer or storing a continuation, unless the tag is already
    // waited for. A confirmation carrying the tag is then consumed instead of being logged as
    // ignored.
    SSlot &s = slot(kind);
    for (const SWait &w : s.waits)
        if (w.tag == tag)
            return;
    s.waits.push_back(SWait{tag, 0, {}});
}

void CService::close() {
    if (conn_)
        csock_close(conn_); // close_cb follows at once
}

int CService::dataready_cb(csock *conn, void *p) {
    auto *self = static_cast<CService *>(p);
    uint8_t buf[kReadChunk];
    // Reads at most one chunk per call; a read error is reported as -1 and an empty read as 0.
    int n = csock_getdata(conn, buf, sizeof buf);
    if (n <= 0)
        return n < 0 ? -1 : 0;
    self->on_bytes(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    return 0;
}

void CService::on_bytes(std::span<const uint8_t> data) {
    // Bytes accumulate in rx_, and each complete message is cut off the front and handled in
    // arrival order; an incomplete tail waits for more data. An oversized or malformed message
    // discards all input and closes the connection, which leads to close_cb.
    rx_.insert(rx_.end(), data.begin(), data.end());
    while (!rx_.empty()) {
        size_t len = 0;
        switch (SI::SConnection::CheckMsgBuffer(rx_, &len)) {
        case SI::SConnection::MsgIncomplete: return;
        case SI::SConnection::MsgTooLong:
            COEX_ERR(PlcService, "EventMessageTooLong\n");
            rx_.clear();
            close();
            return;
        case SI::SConnection::MsgProtocolViolation:
            COEX_ERR(PlcService, "EventClientProtocolViolation\n");
            rx_.clear();
            close();
            return;
        case SI::SConnection::MsgComplete: {
            std::vector<uint8_t> msg(rx_.begin(), rx_.begin() + static_cast<long>(len));
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(len));
            handle_message(msg);
            break;
        }
        }
    }
}

void CService::handle_message(std::span<const uint8_t> msg) {
    SI::SMsgHeader h = SI::SMsgHeader::Decode(msg.data());
    // Messages that are neither confirmations nor indications are dropped.
    if (h.type == SI::MsgTypeCnf)
        on_confirmation(msg);
    else if (h.type == SI::MsgTypeInd)
        on_indication(msg);
}

void CService::on_indication(std::span<const uint8_t> msg) {
    SI::SMsgHeader h = SI::SMsgHeader::Decode(msg.data());
    if (h.message == SI::MsgAdapterAddRemove) {
        // Counting happens only while adapter_count_ is not negative, and on_adapter_data seeds it
        // from a negative value. Byte 8 non-zero means an add, and a removal does not take the
        // count below 0.
        if (msg.size() >= SI::kIndAddRemoveSize && adapter_count_ >= 0) {
            if (msg[8])
                ++adapter_count_;
            else if (adapter_count_ > 0)
                --adapter_count_;
        }
        // Every indication gets a reply, and an addition also runs the change hook.
        send(SI::SRspOnAdapterAddRemove{h.tag, 0}.Encode());
        if (msg.size() >= SI::kIndAddRemoveSize && msg[8] && changed_)
            changed_();
    } else if (h.message == SI::MsgAdapterUpdate) {
        send(SI::SRspOnAdapterUpdate{h.tag, 0}.Encode());
    } else {
        send(SI::SMsgHeaderReply(h.message, SI::MsgTypeReply, h.tag, SI::kCnfHeaderSize,
                                 kResultUnknownMessage)
                 .Encode());
    }
}

namespace {

void apply_item(CDevice &d, std::span<const uint8_t> it) {
    // Each item has its type in byte 0 and its values from byte 3 on. The cases other than
    // firmware check the item length before reading, and unknown types are skipped.
    size_t n = it.size();
    switch (it[0]) {
    case SI::ItemLocal:
        if (n > 3)
            d.set_local(it[3]);
        break;
    case SI::ItemProduct:
        if (n > 6)
            d.set_product(it[3], it[6]);
        break;
    case SI::ItemFirmware:
        d.set_firmware(std::string_view(reinterpret_cast<const char *>(it.data()) + 3, n - 3));
        break;
    case SI::ItemPeers:
        if (n > 3) {
            // Peer entries start at byte 4, each kPeerEntry long with the MAC at offset 2. The
            // loop stops at the announced count or when the next entry would run past the item.
            size_t count = it[3];
            for (size_t i = 0; i < count && 4 + (i + 1) * SI::kPeerEntry <= n; ++i) {
                coex::Mac m;
                std::memcpy(m.data(), &it[4 + i * SI::kPeerEntry + 2], 6);
                d.add_peer(m);
            }
        }
        break;
    case SI::ItemActive:
        if (n > 3)
            d.set_active(it[3] != 0);
        break;
    case SI::ItemPsd:
        if (n > 9)
            d.set_psd(it[3], it[5], it[6], it[7], it[8], it[9]);
        break;
    case SI::ItemUptime:
        if (n > 7 && it[3])
            d.set_uptime(SI::get32(&it[4]));
        break;
    case SI::ItemBackOffCaps:
        if (n > 3)
            d.set_backoff_capable(it[3]);
        break;
    default: break;
    }
}

} // namespace

void CService::on_adapter_data(std::span<const uint8_t> msg, int result, uint32_t ext) {
    // A non-zero result only logs, leaving the device records as they were.
    if (result != 0) {
        COEX_ERR(PlcService, "%s result %d extResult=0x%08x %s\n", "on_cnf_get_adapter_data",
                 result, ext, CommandResultToString(result));
        return;
    }
    auto entries = SI::ParseAdapterData(msg);
    if (!entries) {
        COEX_ERR(PlcService, "%s: malformed adapter data\n", "on_cnf_get_adapter_data");
        return;
    }
    // The first successful answer seeds adapter_count_ from the number of entries if it is still
    // negative.
    if (adapter_count_ < 0)
        adapter_count_ = static_cast<int>(entries->size());
    for (const SI::SAdapterEntry &e : *entries) {
        auto items = SI::ParseItems(e.items);
        // An entry with malformed items is skipped whole, so no device is created for it.
        if (!items) {
            COEX_ERR(PlcService, "%s: malformed items of %s\n", "on_cnf_get_adapter_data",
                     utils::mac_text(e.mac).c_str());
            continue;
        }
        CDevice *d = devices_.find_or_add(e.mac);
        // The peers are those this confirmation names.
        d->clear_peers();
        for (std::span<const uint8_t> it : *items)
            apply_item(*d, it);
    }
    // Once all entries are applied, the device list is mirrored into the store's current setup.
    if (store_)
        devices_.copy_into_setup(store_->current());
}

void CService::on_confirmation(std::span<const uint8_t> msg) {
    SI::SMsgHeaderReply r = SI::SMsgHeaderReply::Decode(msg);
    int result = r.result;
    switch (r.header.message) {
    case SI::MsgGetAdapterData: {
        // Each handled kind first matches the tag, and an answer that no wait expects is dropped
        // here.
        auto ended = take_confirmation(EKind::Data, r.header.tag);
        if (ended.empty())
            break;
        // Devices are updated before the continuations run, so those see the new data; confirm_ms_
        // is set even when the result was an error.
        on_adapter_data(msg, result, r.ext_result);
        confirm_ms_ = dsl_utils_common_get_curr_timestamp_in_msecs();
        SAnswer a;
        finish(std::move(ended), &a);
        break;
    }
    case SI::MsgSetPrescalerBackOff: {
        auto ended = take_confirmation(EKind::BackOff, r.header.tag);
        if (ended.empty())
            break;
        SAnswer a;
        a.code = backoff_result(result, r.ext_result);
        finish(std::move(ended), &a);
        break;
    }
    case SI::MsgSetGenerateTraffic: {
        auto ended = take_confirmation(EKind::SetTraffic, r.header.tag);
        if (ended.empty())
            break;
        if (result)
            COEX_ERR(PlcService, "%s result %d extResult=0x%08x %s\n",
                     "on_cnf_set_generate_traffic", result, r.ext_result,
                     CommandResultToString(result));
        SAnswer a;
        finish(std::move(ended), &a);
        break;
    }
    case SI::MsgGetGenerateTraffic: {
        auto ended = take_confirmation(EKind::GetTraffic, r.header.tag);
        if (ended.empty())
            break;
        SAnswer a;
        if (result) {
            COEX_ERR(PlcService, "%s result %d extResult=0x%08x %s\n",
                     "on_cnf_get_generate_traffic", result, r.ext_result,
                     CommandResultToString(result));
        } else if (auto list = SI::ParseTrafficResult(msg)) {
            a.macs = *list;
        }
        finish(std::move(ended), &a);
        break;
    }
    default:
        if (is_command_cnf(r.header.message) && result)
            COEX_ERR(PlcService, "%s: %s result %d extResult=0x%08x %s\n", "on_cnf_command",
                     std::to_string(r.header.message).c_str(), result, r.ext_result,
                     CommandResultToString(result));
        break;
    }
}

bool CService::send(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Both parts go out in one write. A short write closes the connection, so pending requests
    // then fail through close_cb.
    if (!connected_ || !conn_)
        return false;
    std::vector<uint8_t> all(a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    int w = csock_bwrite(conn_, all.data(), all.size());
    if (w != static_cast<int>(all.size())) {
        COEX_ERR(PlcService, "csock_bwrite(%p,,%lu) failed with %d\n", static_cast<void *>(conn_),
                 static_cast<unsigned long>(all.size()), w);
        close();
        return false;
    }
    return true;
}

bool CService::request_adapter_data(DataDone done, bool force) {
    // done receives true when the answer arrives and false on a timeout or a lost connection. When
    // this returns false, done is not called.
    if (!connected_)
        return false;
    Done heard = [done = std::move(done)](const SAnswer *a) {
        if (done)
            done(a != nullptr);
    };
    // While a data request is pending, a new caller joins the latest wait unless force asks for a
    // fresh request.
    if (pending(EKind::Data) && !force) {
        // The answer on its way is the one this request would get.
        slot(EKind::Data).waits.back().done.push_back(std::move(heard));
        return true;
    }
    uint16_t tag = slot(EKind::Data).next_tag;
    SI::SReqGetAdapterData req{tag, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, item_mask()};
    if (!send(req.Encode()))
        return false;
    // prev_request_ms_ keeps the time of the previous request, which is the point
    // refresh_interval_ms measures from.
    prev_request_ms_ = request_ms_;
    request_ms_ = dsl_utils_common_get_curr_timestamp_in_msecs();
    begin_wait(EKind::Data, std::move(heard));
    return true;
}

bool CService::set_prescaler_backoff(const coex::Mac &mac, std::span<const SCoexBand> bands,
                                     BackOffDone done) {
    // Only one back-off runs at a time: while one is pending, a new request is refused without
    // calling done.
    if (!connected_ || pending(EKind::BackOff))
        return false;
    // Each band is encoded into a fixed-size record, and the records follow the header as the
    // request's payload.
    std::vector<uint8_t> payload(bands.size() * SI::SPrescalerBackOff::kSize);
    for (size_t i = 0; i < bands.size(); ++i)
        SI::SPrescalerBackOff{bands[i].start, bands[i].att_start, bands[i].stop, bands[i].att_stop}
            .Encode(&payload[i * SI::SPrescalerBackOff::kSize]);
    uint16_t tag = slot(EKind::BackOff).next_tag;
    SI::SReqSetPrescalerBackOff req{
        tag, kParam, mac, kWireCoupling, false, false, static_cast<uint16_t>(payload.size())};
    if (!send(req.Encode(), payload))
        return false;
    // The target is remembered so release_backoff and give_up_backoff can tell whether the pending
    // request concerns a given device.
    backoff_mac_ = mac;
    begin_wait(EKind::BackOff, [done = std::move(done)](const SAnswer *a) {
        if (done)
            done(a ? a->code : COEX_ERR_UNKNOWN);
    });
    return true;
}

bool CService::set_generate_traffic(const coex::Mac &target, uint16_t value1, uint16_t value2,
                                    SetTrafficDone done) {
    if (!connected_ || pending(EKind::SetTraffic))
        return false;
    SI::SReqSetGenerateTraffic req{slot(EKind::SetTraffic).next_tag, SI::SGenerateTraffic::kSize};
    if (!send(req.Encode(), SI::SGenerateTraffic{target, value1, value2}.Encode()))
        return false;
    begin_wait(EKind::SetTraffic, [done = std::move(done)](const SAnswer *a) {
        if (done)
            done(a != nullptr);
    });
    return true;
}

bool CService::get_generate_traffic(GetTrafficDone done) {
    if (!connected_ || pending(EKind::GetTraffic))
        return false;
    if (!send(SI::SReqGetGenerateTraffic{slot(EKind::GetTraffic).next_tag}.Encode()))
        return false;
    begin_wait(EKind::GetTraffic, [done = std::move(done)](const SAnswer *a) {
        if (done)
            done(a ? a->macs : std::vector<coex::Mac>{});
    });
    return true;
}

bool CService::set_min_psd_index(const coex::Mac &mac, uint8_t index) {
    // These commands use tag 0 and start no wait, so their confirmations only reach the default
    // branch of on_confirmation.
    return send(SI::SReqSetGcoex{0, kParam, mac, false, kWireCoupling, true, index}.Encode());
}

bool CService::set_coupling(const coex::Mac &mac, int coupling) {
    // MIMO maps to 2, primary to 0 and alternate to 1.
    uint8_t wire = coupling == COEX_COUPLING_MIMO ? 2 : coupling == COEX_COUPLING_PRIMARY ? 0 : 1;
    return send(SI::SReqSetCoupling{0, kParam, mac, wire}.Encode());
}

bool CService::reset(const coex::Mac &mac, uint8_t flag) {
    return send(SI::SReqReset{0, kParam, mac, flag}.Encode());
}

uint64_t CService::refresh_interval_ms() const {
    // Returns the time from the request before the latest one to the latest data confirmation, or
    // 0 when the confirmation is not later.
    return confirm_ms_ > prev_request_ms_ ? confirm_ms_ - prev_request_ms_ : 0;
}

} // namespace plc
