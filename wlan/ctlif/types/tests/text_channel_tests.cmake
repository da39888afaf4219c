# Tests of the texts, the channel arithmetic and the channel list validation,
# on the static archive (they reach pieces the shared library keeps hidden).
hg_gtest(NAME radioctl_types_str_test SOURCES str_test.cpp LIBS radioctl_types_static)
hg_gtest(NAME radioctl_types_channel_test SOURCES channel_test.cpp LIBS radioctl_types_static)
hg_gtest(NAME radioctl_types_validation_test SOURCES validation_test.cpp LIBS radioctl_types_static)
