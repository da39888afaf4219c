// The public headers of the control-interface libraries together in one C++
// translation unit: a name one library gives a scalar type and another an
// enumeration would stop this file from compiling.
#include "ctlif_all_headers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

extern "C" {
size_t ctlif_c_size_rpc_param(void);
size_t ctlif_c_size_arg_head(void);
size_t ctlif_c_size_radius_server(void);
size_t ctlif_c_size_role_state(void);
}

namespace {

// The type names are the wire scalars; the named values are their enumerations.
static_assert(std::is_same_v<radioctl_event, uint32_t>);
static_assert(std::is_same_v<radioctl_role_state, uint16_t>);
static_assert(std::is_same_v<radioctl_simulated_event_type, uint8_t>);
static_assert(std::is_same_v<radioctl_param_id, int32_t>);
static_assert(std::is_enum_v<radioctl_event_value> && std::is_enum_v<radioctl_role_state_value> &&
              std::is_enum_v<radioctl_simulated_event_type_value> &&
              std::is_enum_v<radioctl_param_id_value>);

TEST(CtlifHeaders, ScalarsHoldTheirNamedValuesAndPrintAsThem) {
    radioctl_event ev = RADIOCTL_EVENT_CONNECT;
    radioctl_role_state rs = RADIOCTL_ROLE_STATE_CONFIGURED_FINAL;
    radioctl_simulated_event_type se = RADIOCTL_SIMULATED_EVENT_TYPE_INTERFERENCE;
    EXPECT_STREQ(radioctl_str_event(static_cast<int32_t>(ev)), "CONNECT");
    EXPECT_STREQ(radioctl_str_role_state(rs), "CONFIGURED_FINAL");
    EXPECT_STREQ(radioctl_str_simulated_event_type(se), "INTERFERENCE");
}

TEST(CtlifHeaders, CAndCxxSeeTheSameRecordSizes) {
    EXPECT_EQ(ctlif_c_size_rpc_param(), sizeof(radioctl_rpc_param));
    EXPECT_EQ(ctlif_c_size_arg_head(), sizeof(radioctl_arg_head));
    EXPECT_EQ(ctlif_c_size_radius_server(), sizeof(radioctl_param_rpc_radius_server));
    EXPECT_EQ(ctlif_c_size_role_state(), sizeof(radioctl_role_state));
}

} // namespace
