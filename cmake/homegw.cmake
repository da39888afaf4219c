# Build conventions shared by every folder.

# Sanitizers: applied per target, because the statically linked programs cannot
# take AddressSanitizer (no static runtime) and get UBSan only.
set(HG_SAN_FLAGS "")
if(SANITIZE)
  # clang's UBSan also checks calls through a function pointer of another type;
  # the RPC interface's xdrproc_t calls every XDR routine that way by design, so
  # that one check stays off (g++ has no such check).
  set(HG_SAN_FLAGS -fsanitize=address,undefined $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# hg_sanitize(target): full sanitizers for an ordinary (dynamically linked) target.
function(hg_sanitize target)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE ${HG_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${HG_SAN_FLAGS})
  endif()
endfunction()

# hg_c_exports(target): a shared library whose interface is C only. Hidden
# visibility alone leaves it to the compiler which template instances stay
# visible; the version script keeps every C++ symbol local under any compiler.
set(HG_C_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/c_exports.map)
function(hg_c_exports target)
  target_link_options(${target} PRIVATE -Wl,--version-script=${HG_C_EXPORTS_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${HG_C_EXPORTS_MAP})
endfunction()

# hg_without_fuzz(target): the target does not take the FUZZ build's global
# AddressSanitizer flags (static programs and the libraries they link, since
# ASan has no static runtime; ThreadSanitizer builds, which exclude ASan).
function(hg_without_fuzz target)
  if(FUZZ)
    get_target_property(opts ${target} COMPILE_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts ${HG_FUZZ_COMPILE_FLAGS})
      set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts})
    endif()
    get_target_property(opts ${target} LINK_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts ${HG_FUZZ_LINK_FLAGS})
      set_property(TARGET ${target} PROPERTY LINK_OPTIONS ${opts})
    endif()
  endif()
endfunction()

# UBSan for code that ends up in a static program. clang's full UBSan runtime
# cannot start in a static program; its minimal runtime can (a one-line report,
# then abort). g++ keeps its full runtime.
set(HG_STATIC_UBSAN_FLAGS -fsanitize=undefined $<$<CXX_COMPILER_ID:Clang>:-fsanitize-minimal-runtime>)

# hg_static_sanitize(target): UBSan only under SANITIZE, for a static library
# that goes into static programs.
function(hg_static_sanitize target)
  hg_without_fuzz(${target})
  if(SANITIZE)
    target_compile_options(${target} PRIVATE ${HG_STATIC_UBSAN_FLAGS} -fno-sanitize-recover=all)
  endif()
endfunction()

# hg_static_program(target): a fully static program; UBSan only under SANITIZE.
function(hg_static_program target)
  target_link_options(${target} PRIVATE -static)
  hg_static_sanitize(${target})
  if(SANITIZE)
    target_link_options(${target} PRIVATE ${HG_STATIC_UBSAN_FLAGS})
  endif()
endfunction()

# hg_gtest(NAME name SOURCES ... [LIBS ...] [ISOLATE dir ...] [PROC_FILE path ...]
#          [ENV k=v ...] [TIMEOUT s])
# A GoogleTest program run as one CTest test. ISOLATE runs it in a private mount
# namespace with a tmpfs over each listed directory (for code with fixed paths);
# PROC_FILE adds plain files below /proc there (test/isolate --proc-file).
function(hg_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ISOLATE;PROC_FILE;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  hg_sanitize(${T_NAME})
  if(T_ISOLATE OR T_PROC_FILE)
    set(cmd $<TARGET_FILE:isolate>)
    foreach(d ${T_ISOLATE})
      list(APPEND cmd --tmpfs ${d})
    endforeach()
    foreach(f ${T_PROC_FILE})
      list(APPEND cmd --proc-file ${f})
    endforeach()
    list(APPEND cmd -- $<TARGET_FILE:${T_NAME}>)
  else()
    set(cmd $<TARGET_FILE:${T_NAME}>)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# hg_fuzz(NAME name SOURCE file CORPUS dir LIBS ...): a fuzz target (one source
# defining LLVMFuzzerTestOneInput). Normal build: linked with the shared replay
# main and run over the committed corpus as a CTest test. -DFUZZ=ON (clang): a
# libFuzzer binary for long runs by hand.
function(hg_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  if(FUZZ)
    add_executable(${F_NAME} ${F_SOURCE})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${F_NAME} ${F_SOURCE} $<TARGET_OBJECTS:fuzz_replay_main>)
    hg_sanitize(${F_NAME})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()

# hg_arm32_layout_test(PREFIX name SOURCE file INCLUDES dir ...): the layout
# checks of a source (static_asserts on public records) compiled for the 32-bit
# ARM target, as C (test name_c) and as C++ (test name_cxx). Where the cross
# compiler is missing the tests fail and say so.
function(hg_arm32_layout_test)
  cmake_parse_arguments(L "" "PREFIX;SOURCE" "INCLUDES" ${ARGN})
  find_program(HG_ARM_CC arm-none-eabi-gcc)
  find_program(HG_ARM_CXX arm-none-eabi-g++)
  set(flags -mcpu=cortex-a7 -marm -mfloat-abi=soft -Wall -Wextra -Werror -fsyntax-only)
  foreach(d ${L_INCLUDES})
    list(APPEND flags -I${d})
  endforeach()
  foreach(lang c cxx)
    if(lang STREQUAL "c")
      set(cc ${HG_ARM_CC})
      set(std -x c -std=c11)
    else()
      set(cc ${HG_ARM_CXX})
      set(std -x c++ -std=c++20)
    endif()
    set(name ${L_PREFIX}_${lang})
    if(cc)
      add_test(NAME ${name} COMMAND ${cc} ${std} ${flags} ${L_SOURCE})
    else()
      add_test(NAME ${name} COMMAND sh -c
        "echo 'arm-none-eabi compiler not found: install gcc-arm-none-eabi (scripts/deps)' >&2; exit 1")
    endif()
  endforeach()
endfunction()
