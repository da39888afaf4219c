// Encoding and framing of the powerline daemon's service interface.
#include <powerline/service_interface.h>

#include <cstring>

namespace ServiceInterface {

namespace {

// Builds a zero-filled request buffer of size bytes with the 8-byte header at its start, so any
// field the caller leaves unwritten stays zero. total goes into the header's length field and may
// exceed size when a payload follows. The version field keeps the SMsgHeader default.
Bytes with_header(uint16_t message, uint16_t tag, size_t size, size_t total) {
    Bytes b(size, 0);
    SMsgHeader h;
    h.message = message;
    h.type = MsgTypeRequest;
    h.tag = tag;
    h.length = static_cast<uint16_t>(total);
    h.Encode(b.data());
    return b;
}

// Copies all m.size() bytes of the Mac, so the destination needs that much room.
void put_mac(uint8_t *p, const Mac &m) { std::memcpy(p, m.data(), m.size()); }

} // namespace

// Header layout: message at offsets 0–1, type at 2, version at 3, tag at 4–5 and the total message
// length at 6–7, eight bytes in all.
void SMsgHeader::Encode(uint8_t *out) const {
    put16(out, message);
    out[2] = type;
    out[3] = version;
    put16(out + 4, tag);
    put16(out + 6, length);
}

// Reads the same 8-byte layout back, so in must hold at least 8 bytes.
SMsgHeader SMsgHeader::Decode(const uint8_t *in) {
    SMsgHeader h;
    h.message = get16(in);
    h.type = in[2];
    h.version = in[3];
    h.tag = get16(in + 4);
    h.length = get16(in + 6);
    return h;
}

SMsgHeaderReply::SMsgHeaderReply(uint16_t message, uint8_t type, uint16_t tag, uint16_t length,
                                 uint16_t result_, uint32_t ext)
    : result(result_), ext_result(ext) {
    header.message = message;
    header.type = type;
    header.tag = tag;
    header.length = length;
}

// The reply fields follow the 8-byte header: result at offsets 8–9 and ext_result at 10–13.
void SMsgHeaderReply::EncodeTo(uint8_t *out) const {
    header.Encode(out);
    put16(out + 8, result);
    put32(out + 10, ext_result);
}

Bytes SMsgHeaderReply::Encode() const {
    Bytes b(kCnfHeaderSize);
    EncodeTo(b.data());
    return b;
}

// Reads 14 bytes without checking msg.size(), so msg must hold at least that many.
SMsgHeaderReply SMsgHeaderReply::Decode(std::span<const uint8_t> msg) {
    SMsgHeaderReply r;
    r.header = SMsgHeader::Decode(msg.data());
    r.result = get16(msg.data() + 8);
    r.ext_result = get32(msg.data() + 10);
    return r;
}

// Five one-byte flags follow the header, at offsets 8 to 12.
Bytes SReqRegisterNotifications::Encode() const {
    Bytes b = with_header(MsgRegisterNotifications, tag, kSize, kSize);
    b[8] = add_remove;
    b[9] = update;
    b[10] = events;
    b[11] = stats;
    b[12] = debug;
    return b;
}

// After the header come the MAC at 8–13, cached at 14 and the 32-bit items value at 15–18. Both
// the buffer and the header length count the list part.
Bytes SReqGetAdapterData::Encode() const {
    Bytes b = with_header(MsgGetAdapterData, tag, kSize + kListSize, kSize + kListSize);
    put_mac(&b[8], mac);
    b[14] = cached;
    put32(&b[15], items);
    return b;
}

// Ten bytes: start at 0–3, att_start at 4, stop at 5–8 and att_stop at 9. The attenuations are
// signed and stored as their byte pattern, so -3 is written as 0xFD and Decode casts it back to
// -3.
void SPrescalerBackOff::Encode(uint8_t *out) const {
    put32(out, start);
    out[4] = static_cast<uint8_t>(att_start);
    put32(out + 5, stop);
    out[9] = static_cast<uint8_t>(att_stop);
}

SPrescalerBackOff SPrescalerBackOff::Decode(const uint8_t *in) {
    return SPrescalerBackOff{get32(in), static_cast<int8_t>(in[4]), get32(in + 5),
                             static_cast<int8_t>(in[9])};
}

Bytes SReqSetPrescalerBackOff::Encode() const {
    // The header length counts payload bytes beyond the kSize bytes built here.
    Bytes b = with_header(MsgSetPrescalerBackOff, tag, kSize, kSize + payload);
    put16(&b[8], param);
    put_mac(&b[10], mac);
    b[16] = coupling;
    b[17] = persistent;
    b[18] = notify;
    return b;
}

// MAC at 0–5, value1 at 6–7 and value2 at 8–9, with no message header in front.
Bytes SGenerateTraffic::Encode() const {
    Bytes b(kSize);
    put_mac(b.data(), target);
    put16(&b[6], value1);
    put16(&b[8], value2);
    return b;
}

// No field after the header is written here; the header length already counts the payload.
Bytes SReqSetGenerateTraffic::Encode() const {
    return with_header(MsgSetGenerateTraffic, tag, kSize, kSize + payload);
}

Bytes SReqGetGenerateTraffic::Encode() const {
    return with_header(MsgGetGenerateTraffic, tag, kSize, kSize);
}

Bytes SReqSetGcoex::Encode() const {
    Bytes b = with_header(MsgSetGcoex, tag, kSize, kSize);
    put16(&b[8], param);
    put_mac(&b[10], mac);
    b[16] = persistent;
    b[17] = coupling;
    b[18] = set_index;
    b[19] = index;
    return b;
}

Bytes SReqSetCoupling::Encode() const {
    Bytes b = with_header(MsgSetCoupling, tag, kSize, kSize);
    put16(&b[8], param);
    put_mac(&b[10], mac);
    b[16] = coupling;
    return b;
}

Bytes SReqReset::Encode() const {
    Bytes b = with_header(MsgReset, tag, kSize, kSize);
    put16(&b[8], param);
    put_mac(&b[10], mac);
    b[16] = flag;
    return b;
}

// A reply with no payload, so its length is the reply header size alone.
Bytes SRspOnAdapterAddRemove::Encode() const {
    return SMsgHeaderReply(MsgAdapterAddRemove, MsgTypeReply, tag, kCnfHeaderSize, result).Encode();
}

Bytes SRspOnAdapterUpdate::Encode() const {
    return SMsgHeaderReply(MsgAdapterUpdate, MsgTypeReply, tag, kCnfHeaderSize, result).Encode();
}

// After the reply header comes one count byte, then count entries, each a 6-byte MAC, a 2-byte
// item length and that many item bytes, which is the shape AppendAdapter writes. Each bound check
// compares against the bytes left rather than adding to pos, so a large len cannot wrap. The item
// spans point into msg and stay valid only while its buffer lives. Example: count 1 with len 5
// needs kCnfHeaderSize + 1 + 8 + 5 bytes; one byte fewer gives nullopt.
std::optional<std::vector<SAdapterEntry>> ParseAdapterData(std::span<const uint8_t> msg) {
    if (msg.size() < kCnfHeaderSize + 1)
        return std::nullopt;
    size_t count = msg[kCnfHeaderSize];
    size_t pos = kCnfHeaderSize + 1;
    std::vector<SAdapterEntry> out;
    for (size_t i = 0; i < count; ++i) {
        if (msg.size() - pos < 8)
            return std::nullopt;
        SAdapterEntry e;
        std::memcpy(e.mac.data(), &msg[pos], 6);
        size_t len = get16(&msg[pos + 6]);
        pos += 8;
        if (msg.size() - pos < len)
            return std::nullopt;
        e.items = msg.subspan(pos, len);
        pos += len;
        out.push_back(e);
    }
    return out;
}

// Splits a run of items, each a type byte followed by a 2-byte length that counts the item header
// itself, as AppendItem writes. Rejecting a length below kItemHeader also keeps pos moving
// forward, so a zero length cannot loop forever. An empty span gives an empty vector, not nullopt.
std::optional<std::vector<std::span<const uint8_t>>> ParseItems(std::span<const uint8_t> items) {
    std::vector<std::span<const uint8_t>> out;
    size_t pos = 0;
    while (pos < items.size()) {
        if (items.size() - pos < kItemHeader)
            return std::nullopt;
        size_t len = get16(&items[pos + 1]);
        if (len < kItemHeader || len > items.size() - pos)
            return std::nullopt;
        out.push_back(items.subspan(pos, len));
        pos += len;
    }
    return out;
}

std::optional<std::vector<Mac>> ParseTrafficResult(std::span<const uint8_t> msg) {
    if (msg.size() < kCnfHeaderSize + 1)
        return std::nullopt;
    size_t count = msg[kCnfHeaderSize];
    // count comes from a single byte, so count * 6 is at most 1530 and cannot overflow. Bytes
    // after the last MAC are ignored. Example: count 3 needs 18 bytes after the count byte.
    if (msg.size() - kCnfHeaderSize - 1 < count * 6)
        return std::nullopt;
    std::vector<Mac> out(count);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(out[i].data(), &msg[kCnfHeaderSize + 1 + 6 * i], 6);
    return out;
}

// The length is written high byte first and includes the item header, so 4 bytes of content give a
// length of kItemHeader + 4.
void AppendItem(Bytes &out, uint8_t type, std::span<const uint8_t> content) {
    size_t len = kItemHeader + content.size();
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), content.begin(), content.end());
}

// Unlike AppendItem, the 2-byte length written here counts only the item bytes, not the MAC or the
// length field itself.
void AppendAdapter(Bytes &payload, const Mac &mac, std::span<const uint8_t> items) {
    payload.insert(payload.end(), mac.begin(), mac.end());
    payload.push_back(static_cast<uint8_t>(items.size() >> 8));
    payload.push_back(static_cast<uint8_t>(items.size()));
    payload.insert(payload.end(), items.begin(), items.end());
}

Bytes MakeConfirmation(uint16_t message, uint16_t tag, uint16_t result, uint32_t ext_result,
                       std::span<const uint8_t> payload) {
    // Sized once: g++ 12 at -O3 takes an insert that grows the header alone for
    // a copy past its end.
    Bytes b(kCnfHeaderSize + payload.size());
    // The header's length is the whole buffer, header plus payload.
    SMsgHeaderReply(message, MsgTypeCnf, tag, static_cast<uint16_t>(b.size()), result, ext_result)
        .EncodeTo(b.data());
    std::copy(payload.begin(), payload.end(), b.begin() + kCnfHeaderSize);
    return b;
}

// The memset, together with a copy limit of the sun_path size minus one, keeps the path terminated
// even when it is cut short. *len is the size of the whole struct. Returns -1 when either pointer
// is null.
int GetSocketBindings(sockaddr_un *addr, socklen_t *len) {
    if (!addr || !len)
        return -1;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::strncpy(addr->sun_path, kSocketPath, sizeof addr->sun_path - 1);
    *len = static_cast<socklen_t>(sizeof *addr);
    return 0;
}

// *length starts as the whole buffer and becomes the message length once the message is complete.
// On a protocol violation it becomes the header's length when that length is at least a header and
// already received. Checks run in this order: shorter than a header, bad header, over kMaxMessage,
// not yet all received. Example: a valid header with length 20 over 12 received bytes gives
// MsgIncomplete with *length 12.
SConnection::ECheck SConnection::CheckMsgBuffer(std::span<const uint8_t> buf, size_t *length) {
    *length = buf.size();
    if (buf.size() < kHeaderSize)
        return MsgIncomplete;
    SMsgHeader h = SMsgHeader::Decode(buf.data());
    // Confirmations and replies must be long enough to hold result and ext_result; types above
    // MsgTypeReply are rejected.
    if (h.version != kVersion || h.type > MsgTypeReply || h.length < kHeaderSize ||
        ((h.type == MsgTypeCnf || h.type == MsgTypeReply) && h.length < kCnfHeaderSize)) {
        if (h.length >= kHeaderSize && h.length <= buf.size())
            *length = h.length;
        return MsgProtocolViolation;
    }
    if (h.length > kMaxMessage)
        return MsgTooLong;
    if (buf.size() < h.length)
        return MsgIncomplete;
    *length = h.length;
    return MsgComplete;
}

} // namespace ServiceInterface
