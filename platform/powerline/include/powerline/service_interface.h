// The service interface of the powerline daemon: message framing, requests,
// confirmations, indications and adapter-data items. Every integer on the
// wire is big-endian.
//
// Message header, 8 bytes: u16 message, u8 type (0 request, 1 confirmation,
// 2 indication, 3 reply), u8 version (1), u16 tag, u16 length (the whole
// message). Confirmations and replies go on with u16 result and u32 extended
// result (14 bytes in all). A message longer than kMaxMessage is refused.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ServiceInterface {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kCnfHeaderSize = 14;
constexpr size_t kMaxMessage = 4096;
constexpr const char *kSocketPath = "/var/run/powerlined/service.sock";

enum EMsgType : uint8_t { MsgTypeRequest = 0, MsgTypeCnf = 1, MsgTypeInd = 2, MsgTypeReply = 3 };

enum EMessage : uint16_t {
    MsgGetAdapterData = 0,
    MsgRegisterNotifications = 1,
    MsgAdapterAddRemove = 2,
    MsgAdapterUpdate = 3,
    MsgSetCoupling = 5,
    MsgReset = 6,
    MsgSetGcoex = 7,
    MsgSetPrescalerBackOff = 28,
    MsgSetGenerateTraffic = 29,
    MsgGetGenerateTraffic = 30,
};

// Adapter-data item types; each item is u8 type, u16 length (the whole item),
// then its content from byte 3.
enum EItem : uint8_t {
    ItemLocal = 0, // byte 3: 1 = the adapter in this device
    ItemProduct = 3, // byte 3: product type, bytes 4-5: u16 vendor, byte 6: stream count
    ItemFirmware = 4, // bytes 3..: firmware version text (no terminator)
    ItemPeers = 7, // byte 3: count, then 16-byte entries: u16 tei, MAC, u32 tx, u32 rx
    ItemActive = 10, // byte 3: 1 = active
    ItemPsd = 15, // 3 coupling, 4 -, 5 presence, 6 selected, 7 adjustable, 8 min, 9 max
    ItemUptime = 18, // byte 3: presence, bytes 4-7: u32 seconds
    ItemBackOffCaps = 21, // byte 3: 1 = prescaler back-off supported
};
constexpr size_t kItemHeader = 3;
constexpr size_t kPeerEntry = 16;

// Big-endian helpers.
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

struct SMsgHeader {
    uint16_t message = 0;
    uint8_t type = 0;
    uint8_t version = kVersion;
    uint16_t tag = 0;
    uint16_t length = kHeaderSize;

    void Encode(uint8_t *out) const;
    static SMsgHeader Decode(const uint8_t *in);
};

// Header of a confirmation or reply.
struct SMsgHeaderReply {
    SMsgHeader header;
    uint16_t result = 0;
    uint32_t ext_result = 0;

    SMsgHeaderReply() = default;
    SMsgHeaderReply(uint16_t message, uint8_t type, uint16_t tag, uint16_t length, uint16_t result,
                    uint32_t ext_result = 0);
    Bytes Encode() const;
    void EncodeTo(uint8_t *out) const;
    // A message of at least kCnfHeaderSize bytes.
    static SMsgHeaderReply Decode(std::span<const uint8_t> msg);
};

struct SReqRegisterNotifications {
    uint16_t tag;
    bool add_remove, update, events, stats, debug;
    static constexpr size_t kSize = 13;
    Bytes Encode() const;
};

struct SReqGetAdapterData {
    uint16_t tag;
    Mac mac;
    bool cached;
    uint32_t items; // bit n asks for item type n
    static constexpr size_t kSize = 15;
    static constexpr size_t kListSize = 4;
    Bytes Encode() const; // kSize + kListSize bytes
};

struct SPrescalerBackOff {
    uint32_t start;
    int8_t att_start;
    uint32_t stop;
    int8_t att_stop;
    static constexpr size_t kSize = 10;
    void Encode(uint8_t *out) const;
    static SPrescalerBackOff Decode(const uint8_t *in);
};

struct SReqSetPrescalerBackOff {
    uint16_t tag;
    uint16_t param;
    Mac mac;
    uint8_t coupling;
    bool persistent, notify;
    uint16_t payload; // bytes of bands that follow
    static constexpr size_t kSize = 19;
    Bytes Encode() const; // the kSize bytes ahead of the bands
};

struct SGenerateTraffic {
    Mac target;
    uint16_t value1, value2;
    static constexpr size_t kSize = 10;
    Bytes Encode() const;
};

struct SReqSetGenerateTraffic {
    uint16_t tag;
    uint16_t payload;
    static constexpr size_t kSize = 8;
    Bytes Encode() const;
};

struct SReqGetGenerateTraffic {
    uint16_t tag;
    static constexpr size_t kSize = 8;
    Bytes Encode() const;
};

struct SReqSetGcoex {
    uint16_t tag;
    uint16_t param;
    Mac mac;
    bool persistent;
    uint8_t coupling;
    bool set_index;
    uint8_t index;
    static constexpr size_t kSize = 20;
    Bytes Encode() const;
};

struct SReqSetCoupling {
    uint16_t tag;
    uint16_t param;
    Mac mac;
    uint8_t coupling;
    static constexpr size_t kSize = 17;
    Bytes Encode() const;
};

struct SReqReset {
    uint16_t tag;
    uint16_t param;
    Mac mac;
    uint8_t flag;
    static constexpr size_t kSize = 17;
    Bytes Encode() const;
};

// Answers to indications: replies with result.
struct SRspOnAdapterAddRemove {
    uint16_t tag;
    uint16_t result;
    Bytes Encode() const;
};
struct SRspOnAdapterUpdate {
    uint16_t tag;
    uint16_t result;
    Bytes Encode() const;
};

// Indication "adapter added or removed": header, u8 1 added / 0 removed, MAC.
constexpr size_t kIndAddRemoveSize = kHeaderSize + 7;
// Indication "adapter update": header, MAC.
constexpr size_t kIndUpdateSize = kHeaderSize + 6;

// Adapter-data confirmation payload (after the 14-byte header): u8 count, then
// per adapter: MAC, u16 length of its items, the items.
struct SAdapterEntry {
    Mac mac;
    std::span<const uint8_t> items;
};
// The adapters of an adapter-data confirmation, or nothing when the payload
// does not hold together.
std::optional<std::vector<SAdapterEntry>> ParseAdapterData(std::span<const uint8_t> msg);
// The items of one adapter, each whole (type, length, content), or nothing
// when an item's length runs past the end or below its header.
std::optional<std::vector<std::span<const uint8_t>>> ParseItems(std::span<const uint8_t> items);

// Traffic-result confirmation payload: u8 count, then count MACs.
std::optional<std::vector<Mac>> ParseTrafficResult(std::span<const uint8_t> msg);

// Builders for the daemon's side (and tests): an item, an adapter entry, a
// confirmation with its payload.
void AppendItem(Bytes &out, uint8_t type, std::span<const uint8_t> content);
void AppendAdapter(Bytes &payload, const Mac &mac, std::span<const uint8_t> items);
Bytes MakeConfirmation(uint16_t message, uint16_t tag, uint16_t result, uint32_t ext_result,
                       std::span<const uint8_t> payload);

// The daemon's service socket.
int GetSocketBindings(sockaddr_un *addr, socklen_t *len);

// Framing of a receive buffer.
class SConnection {
public:
    enum ECheck { MsgComplete, MsgIncomplete, MsgTooLong, MsgProtocolViolation };
    // Checks the message at the front of buf; *length is its size when complete
    // (and for a protocol violation with a readable length, else the whole buffer).
    static ECheck CheckMsgBuffer(std::span<const uint8_t> buf, size_t *length);
};

} // namespace ServiceInterface
