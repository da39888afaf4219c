# Tests of the texts, the channel arithmetic and the channel list validation.

# The library's sources once more as a static archive, so that tests and fuzz
# targets reach the internal pieces (rotating buffer, validation findings) that
# the shared library keeps hidden.
get_target_property(rct_sources radioctl_types SOURCES)
get_target_property(rct_dir radioctl_types SOURCE_DIR)
list(TRANSFORM rct_sources PREPEND "${rct_dir}/")
add_library(radioctl_types_static STATIC ${rct_sources})
target_include_directories(radioctl_types_static PUBLIC ${rct_dir}/include ${rct_dir})
target_link_libraries(radioctl_types_static PUBLIC vekcsock m)
hg_sanitize(radioctl_types_static)
if(FUZZ)
  target_compile_options(radioctl_types_static PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

hg_gtest(NAME radioctl_types_str_test SOURCES str_test.cpp LIBS radioctl_types_static)
hg_gtest(NAME radioctl_types_channel_test SOURCES channel_test.cpp LIBS radioctl_types_static)
hg_gtest(NAME radioctl_types_validation_test SOURCES validation_test.cpp LIBS radioctl_types_static)
