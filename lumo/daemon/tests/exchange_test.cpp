// Message exchanges with the engine over a real loopback TCP connection: each
// device command in its valid, too-short and unsupported forms.
#include "engine_fixture.h"

namespace {

// One reply the test waits for, compared field by field with the parsed Reply; length counts the
// whole reply, including its 8-byte header.
struct Expect {
    uint16_t length, command, tag, status;
    Bytes body; // exact body after the header
};

// One table row: request goes out in a single send to a fresh device of plugin, and replies must
// arrive in this order. An empty list means no answer is expected. closes means the daemon must
// drop the connection instead of answering.
struct Case {
    const char *name;
    const char *plugin;
    Bytes request;
    std::vector<Expect> replies;
    bool closes = false;
};

// Builds Bytes from a brace list, so table rows can write b({0, 1}) inline.
Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }
// The bytes put16 writes for v, as a value that cat can take.
Bytes le16(uint16_t v) {
    Bytes x;
    put16(x, v);
    return x;
}
Bytes le32(uint32_t v) {
    Bytes x;
    put32(x, v);
    return x;
}

// Reply made only of the 8-byte header. The reply command is the request command with bit 15 set,
// e.g. 0x0304 gives 0x8304.
Expect dev_reply(uint16_t cmd, uint16_t status) {
    return {8, static_cast<uint16_t>(cmd | 0x8000), kTag, status, {}};
}
// Header plus the endpoint byte, so its length is 9. Used for endpoint commands that return no
// data and for their refusals.
Expect ep_reply(uint16_t cmd, uint16_t status, uint8_t ep) {
    return {9, static_cast<uint16_t>(cmd | 0x8000), kTag, status, {ep}};
}
// Header, endpoint byte, then data, so the length is 9 plus the data size; e.g. 16 bytes of
// control-in data give 25.
Expect data_reply(uint16_t cmd, uint16_t status, uint8_t ep, const Bytes &data) {
    return {static_cast<uint16_t>(9 + data.size()), static_cast<uint16_t>(cmd | 0x8000), kTag,
            status, cat({ep}, data)};
}
// Length 13 is the 8-byte header, the endpoint byte and the 4-byte total. The command is fixed at
// 0x8402 because only bulk-out uses this shape.
Expect bulk_out_reply(uint16_t status, uint8_t ep, uint32_t total) {
    return {13, 0x8402, kTag, status, cat({ep}, le32(total))};
}

// USB setup packet in its standard order: request type, request, then the 16-bit value, index and
// length. 0x80 with request 6 and value 0x0100 asks for the device descriptor.
Bytes setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length) {
    return cat(cat(cat(b({type, req}), le16(value)), le16(index)), le16(length));
}

// Control message body: endpoint, then the 8-byte setup packet, then out data. IN requests leave
// data empty.
Bytes control(uint8_t ep, const Bytes &s, const Bytes &data = {}) {
    return msg(0x0401, kTag, 0, cat(cat({ep}, s), data));
}

// First n bytes of the test descriptor. Expected bodies are cut to what the request may get, e.g.
// 9 bytes for a header-only request and 32 when 255 are asked.
Bytes config_descriptor(size_t n) {
    return Bytes(kTestConfigDescriptor, kTestConfigDescriptor + n);
}
Bytes device_descriptor(size_t n) {
    return Bytes(kTestDeviceDescriptor, kTestDeviceDescriptor + n);
}

// Each command appears in its valid form, as a message whose length field stops short of its
// fields (status 0x1014), and on the "never" or "bare" plug-ins where the operation is absent
// (0x1011). Bulk-in of 20000 bytes comes back as 8192 + 8192 + 3616 (20000 - 16384). Status 1
// marks the pieces that more follow. In the last row, 8292 minus the header and the endpoint byte
// gives the 8283 total.
const Case kCases[] = {
    // cancel
    {"CancelOfUnknownTagIsNotFound",
     "instant",
     msg(0x0303, kTag, 0, le16(0x55)),
     {{10, 0x8303, kTag, 0x13, le16(0x55)}}},
    {"CancelTooShort", "instant", msg_len(8, 0x0303, kTag), {dev_reply(0x0303, 0x1014)}},
    // device reset
    {"ResetOfOpenedDeviceSucceeds", "instant", msg(0x0304, kTag, 0), {dev_reply(0x0304, 0)}},
    {"ResetWithLengthFieldBelowHeaderIsTooShort",
     "instant",
     msg_len(4, 0x0304, kTag),
     {dev_reply(0x0304, 0x1014)}},
    // set configuration
    {"SetConfigSucceeds", "instant", msg(0x0305, kTag, 0, b({1})), {dev_reply(0x0305, 0)}},
    {"SetConfigFailureOfDeviceIsReported",
     "instant",
     msg(0x0305, kTag, 0, b({2})),
     {dev_reply(0x0305, 0x11)}},
    {"SetConfigTooShort", "instant", msg_len(8, 0x0305, kTag), {dev_reply(0x0305, 0x1014)}},
    // set interface
    {"SetInterfaceSucceeds", "instant", msg(0x0306, kTag, 0, b({0, 1})), {dev_reply(0x0306, 0)}},
    {"SetInterfaceTooShort",
     "instant",
     msg_len(9, 0x0306, kTag, b({0})),
     {dev_reply(0x0306, 0x1014)}},
    {"SetInterfaceWithoutPluginOperationIsUnsupported",
     "never",
     msg(0x0306, kTag, 0, b({0, 1})),
     {dev_reply(0x0306, 0x1011)}},
    // nothing
    {"NopIsNeverAnswered", "instant", msg(0x03FF, kTag, 0), {}},
    {"UnknownCommandIsNotAnswered", "instant", msg(0x0999, kTag, 0, b({1, 2})), {}},
    {"OpenOnBoundConnectionIsNotAnswered", "instant", msg(0x0300, kTag, 0, le16(0x0100)), {}},
    // control
    {"ControlInReturnsDeviceData",
     "instant",
     control(0x00, setup(0xC0, 1, 0, 0, 16)),
     {data_reply(0x0401, 0, 0x00, in_data(0x00, 16))}},
    {"ControlOutIsAnsweredWithEndpointReply",
     "instant",
     control(0x00, setup(0x40, 1, 0, 0, 4), b({1, 2, 3, 4})),
     {ep_reply(0x0401, 0, 0x00)}},
    {"ControlTooShort",
     "instant",
     msg_len(16, 0x0401, kTag, b({0x00, 0x80, 6})),
     {ep_reply(0x0401, 0x1014, 0x00)}},
    {"ControlToHighestEndpointIsServed",
     "instant",
     control(0x0F, setup(0xC0, 1, 0, 0, 4)),
     {data_reply(0x0401, 0, 0x0F, in_data(0x0F, 4))}},
    {"ControlBeyondMaxEndpointIsUnsupported",
     "never",
     control(0x05, setup(0xC0, 1, 0, 0, 4)),
     {ep_reply(0x0401, 0x1011, 0x05)}},
    {"ControlInLongerThanRecordIsRefused",
     "instant",
     control(0x00, setup(0xC0, 1, 0, 0, 8276)),
     {ep_reply(0x0401, 0x1011, 0x00)}},
    {"ControlInOfWholeRecordRoomSucceeds",
     "instant",
     control(0x00, setup(0xC0, 1, 0, 0, 8275)),
     {data_reply(0x0401, 0, 0x00, in_data(0x00, 8275))}},
    {"ControlOutWithLessDataThanAnnouncedIsTooShort",
     "instant",
     control(0x00, setup(0x40, 1, 0, 0, 10), b({1, 2, 3, 4})),
     {ep_reply(0x0401, 0x1014, 0x00)}},
    {"GetDeviceDescriptorComesFromCache",
     "never",
     control(0x00, setup(0x80, 6, 0x0100, 0, 64)),
     {data_reply(0x0401, 0, 0x00, device_descriptor(18))}},
    {"GetDeviceDescriptorHonoursShortLength",
     "never",
     control(0x00, setup(0x80, 6, 0x0100, 0, 8)),
     {data_reply(0x0401, 0, 0x00, device_descriptor(8))}},
    {"GetConfigDescriptorIsCutToTotalLength",
     "never",
     control(0x00, setup(0x80, 6, 0x0200, 0, 255)),
     {data_reply(0x0401, 0, 0x00, config_descriptor(32))}},
    {"GetConfigDescriptorHeaderOnly",
     "never",
     control(0x00, setup(0x80, 6, 0x0200, 0, 9)),
     {data_reply(0x0401, 0, 0x00, config_descriptor(9))}},
    {"GetConfigDescriptorIndexEqualToCountIsUnsupported",
     "never",
     control(0x00, setup(0x80, 6, 0x0201, 0, 255)),
     {ep_reply(0x0401, 0x1011, 0x00)}},
    {"CachedReplyCarriesRequestStatusField",
     "never",
     msg(0x0401, kTag, 5, cat({0x00}, setup(0x80, 6, 0x0100, 0, 18))),
     {data_reply(0x0401, 5, 0x00, device_descriptor(18))}},
    // bulk out
    {"BulkOutSingleFragment",
     "instant",
     msg(0x0402, kTag, 0, b({0x02, 1, 2, 3})),
     {bulk_out_reply(0, 0x02, 3)}},
    {"BulkOutTooShort", "instant", msg_len(8, 0x0402, kTag), {ep_reply(0x0402, 0x1014, 0x00)}},
    {"BulkOutToEndpointZeroIsUnsupported",
     "instant",
     msg(0x0402, kTag, 0, b({0x00, 1})),
     {bulk_out_reply(0x1011, 0x00, 0)}},
    {"BulkOutFailureOfDevice",
     "instant",
     msg(0x0402, kTag, 0, b({0x02, TEST_FAIL_BYTE})),
     {bulk_out_reply(0x11, 0x02, 0)}},
    // bulk in
    {"BulkInAcrossChunkSize",
     "instant",
     msg(0x0403, kTag, 0, cat({0x81}, le32(20000))),
     {data_reply(0x0403, 1, 0x81, in_data(0x81, 8192)),
      data_reply(0x0403, 1, 0x81, in_data(0x81, 8192)),
      data_reply(0x0403, 0, 0x81, in_data(0x81, 3616))}},
    {"BulkInOfExactlyOneChunk",
     "instant",
     msg(0x0403, kTag, 0, cat({0x81}, le32(8192))),
     {data_reply(0x0403, 0, 0x81, in_data(0x81, 8192))}},
    {"BulkInShortChunkEndsTransfer",
     "instant",
     msg(0x0403, kTag, 0, cat({TEST_SHORT_EP}, le32(20000))),
     {data_reply(0x0403, 0, TEST_SHORT_EP, in_data(TEST_SHORT_EP, TEST_SHORT_LEN))}},
    {"BulkInWithLongRequestStillFitsRecord",
     "instant",
     msg(0x0403, kTag, 0, cat(cat({0x81}, le32(8192)), Bytes(500, 0xAB))),
     {data_reply(0x0403, 0, 0x81, in_data(0x81, 8192))}},
    {"BulkInTooShort",
     "instant",
     msg_len(12, 0x0403, kTag, b({0x81})),
     {ep_reply(0x0403, 0x1014, 0x81)}},
    {"BulkInFromEndpointZeroIsUnsupported",
     "instant",
     msg(0x0403, kTag, 0, cat({0x80}, le32(4))),
     {ep_reply(0x0403, 0x1011, 0x80)}},
    // iso out
    {"IsoOutSucceeds",
     "instant",
     msg(0x0404, kTag, 0, cat(cat({0x01}, le16(7)), b({1, 2, 3}))),
     {ep_reply(0x0404, 0, 0x01)}},
    {"IsoOutTooShort",
     "instant",
     msg_len(10, 0x0404, kTag, b({0x01, 7})),
     {ep_reply(0x0404, 0x1014, 0x01)}},
    {"IsoOutWithoutPluginOperationIsUnsupported",
     "never",
     msg(0x0404, kTag, 0, cat({0x01}, le16(7))),
     {ep_reply(0x0404, 0x1011, 0x01)}},
    // iso in
    {"IsoInReturnsValueAndData",
     "instant",
     msg(0x0405, kTag, 0, cat({0x81}, le16(16))),
     {{27, 0x8405, kTag, 0, cat(cat({0x81}, le16(0x1234)), in_data(0x81, 16))}}},
    {"IsoInOfNothingIsEndpointReply",
     "instant",
     msg(0x0405, kTag, 0, cat({0x81}, le16(0))),
     {ep_reply(0x0405, 0, 0x81)}},
    {"IsoInLongerThanRecordIsRefused",
     "instant",
     msg(0x0405, kTag, 0, cat({0x81}, le16(9000))),
     {ep_reply(0x0405, 0x1011, 0x81)}},
    {"IsoInTooShort",
     "instant",
     msg_len(10, 0x0405, kTag, b({0x81, 4})),
     {ep_reply(0x0405, 0x1014, 0x81)}},
    {"IsoInFromEndpointZeroIsUnsupported",
     "instant",
     msg(0x0405, kTag, 0, cat({0x80}, le16(4))),
     {ep_reply(0x0405, 0x1011, 0x80)}},
    // endpoint reset
    {"EndpointResetSucceeds",
     "instant",
     msg(0x0406, kTag, 0, b({0x02})),
     {ep_reply(0x0406, 0, 0x02)}},
    {"EndpointResetTooShortIsDeviceReply",
     "instant",
     msg_len(8, 0x0406, kTag),
     {dev_reply(0x0406, 0x1014)}},
    {"EndpointResetWithoutQueueIsBadEndpoint",
     "never",
     msg(0x0406, kTag, 0, b({0x05})),
     {ep_reply(0x0406, 0x1017, 0x05)}},
    // abort
    {"AbortOfIdleEndpointSucceeds",
     "instant",
     msg(0x0407, kTag, 0, b({0x81})),
     {ep_reply(0x0407, 0, 0x81)}},
    {"AbortTooShort", "instant", msg_len(8, 0x0407, kTag), {ep_reply(0x0407, 0x1014, 0x00)}},
    {"AbortWithoutQueueIsBadEndpoint",
     "never",
     msg(0x0407, kTag, 0, b({0x85})),
     {ep_reply(0x0407, 0x1017, 0x85)}},
    // a plug-in with no operation slots but unplug
    {"SetConfigWithoutPluginOperationIsUnsupported",
     "bare",
     msg(0x0305, kTag, 0, b({1})),
     {dev_reply(0x0305, 0x1011)}},
    {"SetInterfaceWithoutAnyOperationIsUnsupported",
     "bare",
     msg(0x0306, kTag, 0, b({0, 1})),
     {dev_reply(0x0306, 0x1011)}},
    {"ControlWithoutPluginOperationIsUnsupported",
     "bare",
     control(0x00, setup(0x80, 6, 0x0100, 0, 18)),
     {ep_reply(0x0401, 0x1011, 0x00)}},
    {"BulkOutWithoutPluginOperationIsUnsupported",
     "bare",
     msg(0x0402, kTag, 0, b({0x01, 1})),
     {bulk_out_reply(0x1011, 0x01, 0)}},
    {"BulkInWithoutPluginOperationIsUnsupported",
     "bare",
     msg(0x0403, kTag, 0, cat({0x81}, le32(4))),
     {ep_reply(0x0403, 0x1011, 0x81)}},
    {"EndpointResetWithoutPluginOperationSucceeds",
     "bare",
     msg(0x0406, kTag, 0, b({0x01})),
     {ep_reply(0x0406, 0, 0x01)}},
    {"ResetWithoutPluginOperationSucceeds", "bare", msg(0x0304, kTag, 0), {dev_reply(0x0304, 0)}},
    // framing
    {"LengthAboveRecordClosesConnection",
     "instant",
     msg_len(8293, 0x0402, kTag, b({0x02})),
     {},
     true},
    {"LengthOfWholeRecordIsAccepted",
     "instant",
     msg_len(8292, 0x0402, kTag, b({0x02})),
     {bulk_out_reply(0, 0x02, 8283)}},
};

// Adds the table row as the test parameter to the engine fixture, so every row gets its own fresh
// device and connection.
class Exchange : public EngineFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Exchange, RepliesAsTheProtocolSays) {
    const Case &c = GetParam();
    // open asserts inside a void helper, which only returns from open. Wrapping it stops the test
    // before it uses a null entry or client.
    ASSERT_NO_FATAL_FAILURE(open(c.plugin));
    if (c.closes) {
        // Only the header is needed to decide.
        client->send(Bytes(c.request.begin(), c.request.begin() + 8));
        // The body the length announces never arrives, so the daemon has to close on the header
        // alone rather than wait for the rest.
        EXPECT_TRUE(client->closed_by_peer());
        return;
    }
    // The whole request goes out in one send; framing across many sends is tested by
    // MessagesSplitAcrossManySegmentsAreFramed.
    client->send(c.request);
    // Replies are matched in table order, so a reordered chunk of a bulk-in fails here. An empty
    // list checks nothing in this loop.
    for (const Expect &want : c.replies) {
        auto r = next();
        ASSERT_TRUE(r.has_value()) << "reply missing";
        EXPECT_EQ(r->length, want.length);
        EXPECT_EQ(r->command, want.command);
        EXPECT_EQ(r->tag, want.tag);
        EXPECT_EQ(r->status, want.status);
        EXPECT_EQ(r->body, want.body);
    }
    // The ping's reply must come next, which proves nothing extra was sent. For rows that expect
    // no answer, this is the whole check.
    expect_quiet();
}

// Each row's name becomes its test name, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, Exchange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

// ---- bulk-out transfers in fragments ----

using BulkOut = EngineFixture;

// The status field carries the fragment flag: 1 while more fragments follow, 0 on the last one.
// The endpoint defaults to 0x02, an OUT endpoint the instant plug-in accepts.
Bytes fragment(uint16_t tag, bool more, const Bytes &data, uint8_t ep = 0x02) {
    return msg(0x0402, tag, more ? 1 : 0, cat({ep}, data));
}

// A single reply covers the whole transfer: 100 + 200 + 300 gives a total of 600, and the reply
// carries tag 3 of the last fragment.
TEST_F(BulkOut, ThreeFragmentsGetOneReplyWithTotalAndLastTag) {
    ASSERT_NO_FATAL_FAILURE(open("instant"));
    client->send(fragment(1, true, Bytes(100, 1)));
    client->send(fragment(2, true, Bytes(200, 2)));
    client->send(fragment(3, false, Bytes(300, 3)));
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, 13);
    EXPECT_EQ(r->command, 0x8402);
    EXPECT_EQ(r->tag, 3);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(get32(r->body.data() + 1), 600u);
    expect_quiet();
}

TEST_F(BulkOut, FailedFirstFragmentFailsTransferAndLaterOnesUntilEndpointReset) {
    ASSERT_NO_FATAL_FAILURE(open("instant"));
    // TEST_FAIL_BYTE as the first data byte makes the instant plug-in fail this fragment, which
    // fails the transfer as a whole.
    client->send(fragment(1, true, {TEST_FAIL_BYTE, 0}));
    client->send(fragment(2, true, Bytes(10, 2)));
    expect_quiet(); // nothing before the last fragment
    client->send(fragment(3, false, Bytes(10, 3)));
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 3);
    EXPECT_EQ(r->status, 0x11);
    EXPECT_EQ(get32(r->body.data() + 1), 0u);

    // A fresh one-fragment transfer on the same endpoint still gets 0x11, because the failure
    // sticks to the endpoint.
    client->send(fragment(4, false, Bytes(10, 4)));
    r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 4);
    EXPECT_EQ(r->status, 0x11) << "the endpoint keeps failing until its reset";

    // Endpoint reset of 0x02 with tag 5 clears the failure, so the next transfer below is served
    // again.
    client->send(msg(0x0406, 5, 0, {0x02}));
    r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8406);
    EXPECT_EQ(r->status, 0);

    client->send(fragment(6, false, Bytes(10, 6)));
    r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 6);
    EXPECT_EQ(r->status, 0);
    // All 10 bytes count again once the reset has cleared the failure.
    EXPECT_EQ(get32(r->body.data() + 1), 10u);
}

// 8 + 1 + 5000 bytes of bulk-out plus an 8-byte reset make 5017 bytes. Cut every 777 bytes, that
// gives 6 full pieces and a last one of 355, so both headers and the body straddle piece
// boundaries.
TEST_F(BulkOut, MessagesSplitAcrossManySegmentsAreFramed) {
    ASSERT_NO_FATAL_FAILURE(open("instant"));
    Bytes all = cat(fragment(1, false, Bytes(5000, 9)), msg(0x0304, 2, 0));
    for (size_t off = 0; off < all.size(); off += 777) {
        // std::min keeps the last piece from running past the end of all.
        client->send(Bytes(all.begin() + off, all.begin() + std::min(all.size(), off + 777)));
        // Yielding between sends lets the engine read the pieces separately, though it does not
        // force separate segments.
        std::this_thread::yield();
    }
    // Replies must come in message order: the bulk-out total first, then the reset with tag 2.
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8402);
    EXPECT_EQ(get32(r->body.data() + 1), 5000u);
    r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8304);
    EXPECT_EQ(r->tag, 2);
}

} // namespace
