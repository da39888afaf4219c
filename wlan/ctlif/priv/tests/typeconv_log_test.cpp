// The conversions' messages name the exported function that was called, with a
// line in it, also where a helper of it logs.
#include "console_capture.h"

#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_typeconv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A public list holding one parameter.
radioctl_param_list *list_of(uint32_t id, const Bytes &value) {
    // Makes a new list and pushes one parameter whose length is value's byte count cut to 16 bits.
    // If creation fails, it returns null and pushes nothing.
    radioctl_param_list *l = radioctl_param_list_create();
    if (l)
        radioctl_param_list_push(&l, static_cast<radioctl_param_id>(id),
                                 static_cast<uint16_t>(value.size()), value.data());
    return l;
}

using TypeconvLog = rdc_test::LoggingTest;

// Each case makes one conversion fail or skip an item and expects a message, tagged with that
// exported function, that contains the case's text.
TEST_F(TypeconvLog, MessagesNameTheFunctionCalled) {
    struct Case {
        const char *function;
        const char *text;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"radioctl_typeconv_paramlist", "Param of type '10' has 3 value bytes, 4 needed: skipped.",
         [] {
             // Type 10 gets three value bytes where four are needed, so the parameter is skipped
             // and count stays 0.
             radioctl_param_list *l = list_of(10, {1, 2, 3});
             uint32_t count = 0;
             radioctl_rpc_param *params = nullptr;
             radioctl_typeconv_paramlist(l, &count, &params);
             EXPECT_EQ(count, 0u);
             radioctl_param_list_destroy(l);
         }},
        {"radioctl_typeconv_call_args_param_list",
         "Param of type '20' has 5 value bytes, 6 needed: skipped.",
         [] {
             // Type 20 with five bytes is one short of six, yet the call still returns 0.
             radioctl_param_list *l = list_of(20, {1, 2, 0, 0, 0});
             uint32_t count = 0;
             radioctl_rpc_param *params = nullptr;
             EXPECT_EQ(radioctl_typeconv_call_args_param_list(l, &count, &params), 0);
             radioctl_param_list_destroy(l);
         }},
        {"radioctl_typeconv_call_args_param_list", "Invalid param.",
         [] { EXPECT_EQ(radioctl_typeconv_call_args_param_list(nullptr, nullptr, nullptr), -22); }},
        {"radioctl_typeconv_regain_paramlist", "Pushing param of type '100' failed",
         [] {
             // An RPC param of id 100 cannot be pushed back onto a list; the rebuild still returns
             // 0 and logs the failed push.
             radioctl_rpc_param p;
             std::memset(&p, 0, sizeof p);
             p.id = 100;
             radioctl_param_list *l = nullptr;
             EXPECT_EQ(radioctl_typeconv_regain_paramlist(1, &p, &l), 0);
             radioctl_param_list_destroy(l);
         }},
        // Tables, records and events: the shared skeletons log for their caller.
        {"radioctl_typeconv_stations", "Invalid param.",
         [] { radioctl_typeconv_stations(nullptr, nullptr, nullptr); }},
        {"radioctl_typeconv_radioctl_btm_candidate_table_to_rpc", "Invalid param, (NULL Pointer)",
         [] { radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(nullptr, nullptr, nullptr); }},
        {"radioctl_typeconv_remote_aps", "Invalid param, (NULL Pointer)",
         [] { radioctl_typeconv_remote_aps(nullptr, 0, nullptr, nullptr); }},
        {"radioctl_typeconv_sync_result_station", "Invalid param.",
         [] { radioctl_typeconv_sync_result_station(nullptr, nullptr); }},
        {"radioctl_typeconv_ev_to_rpc_rssi_update", "Invalid param.",
         [] { radioctl_typeconv_ev_to_rpc_rssi_update(nullptr, nullptr); }},
        {"radioctl_typeconv_rpc_to_ev_btm_response", "Invalid param.",
         [] {
             size_t size = 1;
             // On a null record the function returns null and sets size to 0, replacing the 1.
             EXPECT_EQ(radioctl_typeconv_rpc_to_ev_btm_response(nullptr, &size), nullptr);
             EXPECT_EQ(size, 0u);
         }},
        {"radioctl_typeconv_radioctl_connect_finished_to_rpc", "Invalid param.",
         [] {
             EXPECT_EQ(radioctl_typeconv_radioctl_connect_finished_to_rpc(nullptr, nullptr), -22);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The records are cleared before each call so that a match can only come from this case.
        rdc_test::SinkRecord::reset();
        c.call();
        // All messages are joined for the failure output, so a mismatch shows what was actually
        // logged.
        std::string all;
        for (const auto &m : rdc_test::SinkRecord::messages())
            all += m + "\n";
        EXPECT_TRUE(logged_in(c.function, c.text)) << c.function << " logged:\n" << all;
    }
}

} // namespace
