# Build conventions shared by every folder.

# The build flavour: one per build tree, chosen when the tree is configured
# (CMakePresets.json names a preset for each). Every C and C++ object of the
# tree is built in it; no target asks for a sanitizer of its own.
#   plain     no sanitizer
#   sanitize  AddressSanitizer and UndefinedBehaviorSanitizer
#   thread    ThreadSanitizer
#   fuzz      clang only: ASan and UBSan with libFuzzer's coverage in every
#             object; fuzz targets become libFuzzer binaries
# Code that goes into a fully static program (hg_static_program,
# hg_static_library) takes only what a static program can carry: UBSan in the
# sanitize flavour (no sanitizer has a static runtime but UBSan), nothing in
# the others.
set(FLAVOUR plain CACHE STRING "Build flavour of this tree: plain, sanitize, thread or fuzz")
set_property(CACHE FLAVOUR PROPERTY STRINGS plain sanitize thread fuzz)
if(NOT FLAVOUR MATCHES "^(plain|sanitize|thread|fuzz)$")
  message(FATAL_ERROR "FLAVOUR=${FLAVOUR}: use plain, sanitize, thread or fuzz")
endif()
if(FLAVOUR STREQUAL "fuzz" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FLAVOUR=fuzz needs clang (libFuzzer): configure with CC=clang CXX=clang++")
endif()
message(STATUS "Build flavour: ${FLAVOUR}")

# clang's UBSan also checks calls through a function pointer of another type;
# the RPC interface's xdrproc_t calls every XDR routine that way by design, so
# that one check stays off (g++ has no such check).
set(hg_asan_ubsan -fsanitize=address,undefined $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
# clang's full UBSan runtime cannot start in a static program; its minimal
# runtime can (a one-line report, then abort). g++ keeps its full runtime.
set(hg_static_ubsan -fsanitize=undefined $<$<CXX_COMPILER_ID:Clang>:-fsanitize-minimal-runtime>)

# Compile and link flags of ordinary code and of static code in this flavour.
set(HG_FLAVOUR_COMPILE_FLAGS "")
set(HG_FLAVOUR_LINK_FLAGS "")
set(HG_STATIC_COMPILE_FLAGS "")
set(HG_STATIC_LINK_FLAGS "")
if(FLAVOUR STREQUAL "sanitize")
  set(HG_FLAVOUR_COMPILE_FLAGS ${hg_asan_ubsan})
  set(HG_FLAVOUR_LINK_FLAGS ${hg_asan_ubsan})
  set(HG_STATIC_COMPILE_FLAGS ${hg_static_ubsan} -fno-sanitize-recover=all)
  set(HG_STATIC_LINK_FLAGS ${hg_static_ubsan})
elseif(FLAVOUR STREQUAL "thread")
  set(HG_FLAVOUR_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  set(HG_FLAVOUR_LINK_FLAGS -fsanitize=thread)
elseif(FLAVOUR STREQUAL "fuzz")
  # Every object carries the fuzzer's coverage, so fuzz targets link the real
  # libraries and the feedback reaches into them.
  set(HG_FLAVOUR_COMPILE_FLAGS -fsanitize=fuzzer-no-link ${hg_asan_ubsan})
  set(HG_FLAVOUR_LINK_FLAGS ${hg_asan_ubsan})
endif()
# Whether static code is built otherwise than the rest (a library that both
# kinds link then needs a second build of its sources).
if(FLAVOUR STREQUAL "plain")
  set(HG_STATIC_DIFFERS OFF)
else()
  set(HG_STATIC_DIFFERS ON)
endif()

# Every flavour and compiler links with --as-needed (Debian's g++ does so only
# without a sanitizer, clang never): a program or library names exactly the
# libraries whose symbols it uses, as the device's loader will look for them.
add_link_options(-Wl,--as-needed)

# hg_link_needed(target scope library): target (with scope INTERFACE: every
# target that links it) names library as needed even where none of the code
# before it on the link line calls into it.
function(hg_link_needed target scope library)
  target_link_options(${target} ${scope} "LINKER:--push-state,--no-as-needed"
                      "$<TARGET_FILE:${library}>" "LINKER:--pop-state")
endfunction()

# Applied to every target of the tree; the HG_STATIC property (set by the
# static helpers below) picks the static flags. Assembly takes neither.
set(hg_is_static "$<BOOL:$<TARGET_PROPERTY:HG_STATIC>>")
set(hg_c_cxx "$<COMPILE_LANGUAGE:C,CXX>")
add_compile_options(
  "$<$<AND:${hg_c_cxx},$<NOT:${hg_is_static}>>:${HG_FLAVOUR_COMPILE_FLAGS}>"
  "$<$<AND:${hg_c_cxx},${hg_is_static}>:${HG_STATIC_COMPILE_FLAGS}>")
add_link_options(
  "$<$<NOT:${hg_is_static}>:${HG_FLAVOUR_LINK_FLAGS}>"
  "$<${hg_is_static}:${HG_STATIC_LINK_FLAGS}>")

# hg_c_exports(target): a shared library whose interface is C only. Hidden
# visibility alone leaves it to the compiler which template instances stay
# visible; the version script keeps every C++ symbol local under any compiler.
set(HG_C_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/c_exports.map)
function(hg_c_exports target)
  target_link_options(${target} PRIVATE -Wl,--version-script=${HG_C_EXPORTS_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${HG_C_EXPORTS_MAP})
endfunction()

# hg_static_library(target): a static library that goes into static programs;
# it takes the flavour's static flags. Code that ordinary targets link too
# needs a second library of the same sources for them where HG_STATIC_DIFFERS.
function(hg_static_library target)
  set_property(TARGET ${target} PROPERTY HG_STATIC ON)
endfunction()

# hg_static_program(target): a fully static program (the flavour's static
# flags).
function(hg_static_program target)
  set_property(TARGET ${target} PROPERTY HG_STATIC ON)
  target_link_options(${target} PRIVATE -static)
endfunction()

# tsan_tests builds every test labelled tsan: what the thread tree runs
# (ctest -L tsan), without building the rest of the tree under ThreadSanitizer.
add_custom_target(tsan_tests)

# The target build: the tree configured with cmake/arm-linux-gnueabi.cmake
# (preset arm, build/arm). There the build makes only `deliverables` (every
# program and library the device carries, with what they link) and
# `unit_tests` (every test labelled unit, run under qemu-user); the rest of the
# tree is configured but not built. In any tree, the install rules of the
# deliverables lay out the device's file tree:
#   DESTDIR=... cmake --install build/arm --prefix /usr
if(CMAKE_CROSSCOMPILING)
  set(HG_TARGET_BUILD ON)
  # g++ notes every ABI change of argument passing on ARM since GCC 7.
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wno-psabi>)
  # The device's file tree carries stripped programs and libraries: the
  # install strips them, as `cmake --install --strip` does. The first install
  # rule of the tree, so it holds for every one after it.
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP ON)\nendif()")
else()
  set(HG_TARGET_BUILD OFF)
endif()
add_custom_target(deliverables)
add_custom_target(unit_tests)
# lumod's plug-in folder on the device: the only folder it loads plug-ins from.
set(LUMO_PLUGIN_DIR "/usr/lib/lumo" CACHE STRING "Folder lumod loads plug-ins from")

# hg_deliverable(target): a deliverable that the target build makes but that
# the device's file tree does not carry (a static library another stage links).
function(hg_deliverable target)
  add_dependencies(deliverables ${target})
endfunction()

# hg_install_program(target): a program of the device, in usr/bin.
function(hg_install_program target)
  hg_deliverable(${target})
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  get_target_property(static ${target} HG_STATIC)
  if(static)
    set_property(GLOBAL APPEND PROPERTY HG_INSTALLED_STATIC_PROGRAMS ${target})
  endif()
endfunction()

# hg_install_library(target [HEADERS dir ...]): a shared library of the device,
# in usr/lib with its soname links; the contents of each HEADERS folder (its
# public headers) go to usr/include/<library>/.
function(hg_install_library target)
  cmake_parse_arguments(L "" "" "HEADERS" ${ARGN})
  hg_deliverable(${target})
  install(TARGETS ${target} LIBRARY DESTINATION lib)
  get_target_property(prefix ${target} PREFIX)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(prefix STREQUAL "prefix-NOTFOUND")
    set(prefix lib)
  endif()
  foreach(d ${L_HEADERS})
    install(DIRECTORY ${d}/ DESTINATION include/${prefix}${name})
  endforeach()
endfunction()

# hg_install_plugin(target): a plug-in module of lumod, in its plug-in folder.
function(hg_install_plugin target)
  hg_deliverable(${target})
  string(REGEX REPLACE "^/usr/" "" dir ${LUMO_PLUGIN_DIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${dir})
endfunction()

# hg_test_code(target): a test program's own code. In the target build it is
# compiled at -O1: most of its compile time goes into optimising the expanded
# GoogleTest macros, and what it tests (the libraries it links) keeps the tree's
# flags. The host trees keep their flags.
function(hg_test_code target)
  if(HG_TARGET_BUILD)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-O1>)
  endif()
endfunction()

# hg_gtest_code(target): a GoogleTest program's code (hg_test_code), compiled
# with PYTHON3 (HG_PYTHON3's path as a string) and, under HG_TEST_PCH, with the
# precompiled gtest.h that every GoogleTest program of the tree shares: parsing
# it is about half of a small test source's compile time. It is made once, in
# hg_gtest_pch, with the same flags; a source whose flags make it unusable
# fails with -Winvalid-pch rather than building slowly unnoticed. Only gtest.h:
# each header more makes the file every source loads larger (with the test
# tree's debug information gtest.h alone gives 88 MB).
option(HG_TEST_PCH "GoogleTest programs share one precompiled header of the framework" ON)
set(HG_GTEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/gtest_pch.cpp)
function(hg_gtest_code target)
  hg_test_code(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE PYTHON3="${HG_PYTHON3}")
  if(NOT HG_TEST_PCH)
    return()
  endif()
  if(NOT TARGET hg_gtest_pch)
    add_executable(hg_gtest_pch EXCLUDE_FROM_ALL ${HG_GTEST_PCH_SOURCE})
    hg_test_code(hg_gtest_pch)
    target_link_libraries(hg_gtest_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(hg_gtest_pch PRIVATE PYTHON3="${HG_PYTHON3}")
    target_precompile_headers(hg_gtest_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${target} REUSE_FROM hg_gtest_pch)
  # ccache takes a source with a precompiled header only when it may pass over
  # the header's macros and the time macros (no test reads them).
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} hg_gtest_pch PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
  # C sources of a test program keep their own headers.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# hg_programs(target program...): the code of target names programs of the
# tree by their paths, each as the definition <PROGRAM>_PATH (the target's name
# in capitals: olm_sim gives OLM_SIM_PATH="<its path>"), and target is built
# after them. <PROGRAM>_PATH is what to start; <PROGRAM>_FILE is the program's
# own file (for a look at the file itself). On the host they are the same; in
# the target build <PROGRAM>_PATH is a host script of the same name in
# emulated/ of the build tree that starts the ARM program under the emulator
# (hg_emulated_program), so that a test, or a program it starts, runs it as a
# host program.
function(hg_programs target)
  foreach(program ${ARGN})
    string(TOUPPER "${program}" name)
    string(MAKE_C_IDENTIFIER "${name}" name)
    hg_program_path(path ${program})
    target_compile_definitions(${target} PRIVATE ${name}_PATH="${path}"
                                                 ${name}_FILE="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(${target} ${ARGN})
endfunction()

# hg_program_path(out program): the path that starts program of the tree (see
# hg_programs).
function(hg_program_path out program)
  if(HG_TARGET_BUILD)
    hg_emulated_program(${program})
    set(${out} "${HG_EMULATED_DIR}/$<TARGET_FILE_NAME:${program}>" PARENT_SCOPE)
  else()
    set(${out} "$<TARGET_FILE:${program}>" PARENT_SCOPE)
  endif()
endfunction()

# hg_emulated_program(program): in the target build, the script
# emulated/<program's file name> that runs the ARM program under qemu-user on
# the target's sysroot; its argv[0] is the script's path, which a program that
# starts itself again can start.
set(HG_EMULATED_DIR ${CMAKE_BINARY_DIR}/emulated)
function(hg_emulated_program program)
  get_property(done GLOBAL PROPERTY HG_EMULATED_PROGRAMS)
  if(program IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY HG_EMULATED_PROGRAMS ${program})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  file(GENERATE OUTPUT "${HG_EMULATED_DIR}/$<TARGET_FILE_NAME:${program}>"
       CONTENT "#!/bin/sh\nexec ${emulator} -0 \"$0\" \"$<TARGET_FILE:${program}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# hg_gtest(NAME name SOURCES ... [LIBS ...] [ISOLATE dir ...] [PROC_FILE path ...]
#          [PROGRAMS program ...] [ENV k=v ...] [TIMEOUT s] [LABELS label ...]
#          [HOST_ONLY reason])
# A GoogleTest program run as one CTest test. ISOLATE runs it in a private mount
# namespace with a tmpfs over each listed directory (for code with fixed paths);
# PROC_FILE adds plain files below /proc there (test/isolate --proc-file).
# PROGRAMS names the programs of the tree it starts (hg_programs: their paths
# as <PROGRAM>_PATH, built before it; in the target build they run under the
# emulator too).
# LABELS tsan marks a test that exercises threads: the thread tree runs it too.
# The program is compiled with PYTHON3, the path of HG_PYTHON3 as a string.
# A test is labelled unit, and the target build runs it under qemu-user (an
# isolated one under the host's isolate, with the emulator after it), unless
# it is HOST_ONLY: it needs what qemu-user cannot give, which the reason names
# (the MTD ioctls, ptrace, PR_SET_CHILD_SUBREAPER, the host's libfaketime,
# a behaviour of qemu-user). Where only some cases need the host, the target
# build leaves them out with GTEST_FILTER in the test's ENV, the reason beside
# it. Outside peers (Python, dtc, a real client or tool) are host programs and
# start from under the emulator. HG_HOST_ONLY, set to the reason, does it for
# a whole folder.
function(hg_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;HOST_ONLY"
                        "SOURCES;LIBS;ISOLATE;PROC_FILE;PROGRAMS;ENV;LABELS" ${ARGN})
  hg_host_only_reason(${T_NAME} "${T_KEYWORDS_MISSING_VALUES}")
  add_executable(${T_NAME} ${T_SOURCES})
  hg_gtest_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  if(T_PROGRAMS)
    hg_programs(${T_NAME} ${T_PROGRAMS})
  endif()
  hg_test_launcher(launcher "${T_ISOLATE}" "${T_PROC_FILE}")
  if(launcher)
    set(cmd ${launcher} $<TARGET_FILE:${T_NAME}>)
  else()
    # The target's name, so that the target build puts qemu-user in front.
    set(cmd ${T_NAME})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(FLAVOUR STREQUAL "thread")
    list(APPEND T_ENV "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  hg_unit_label(${T_NAME} "${T_HOST_ONLY}" "${T_LABELS}" "${launcher}")
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${T_NAME})
    if(launcher)
      add_dependencies(tsan_tests isolate)
    endif()
  endif()
endfunction()

# hg_host_only_reason(test missing): fails where HOST_ONLY was given without
# its reason (missing: the parsed keywords that lack a value).
function(hg_host_only_reason name missing)
  if("HOST_ONLY" IN_LIST missing)
    message(FATAL_ERROR "${name}: HOST_ONLY needs the reason the test cannot run under qemu-user")
  endif()
endfunction()

# HG_ISOLATE: test/isolate's program (target isolate builds it), a host
# program in every tree.
if(HG_TARGET_BUILD)
  set(HG_ISOLATE ${PROJECT_BINARY_DIR}/test/isolate/host/isolate)
else()
  set(HG_ISOLATE $<TARGET_FILE:isolate>)
endif()

# hg_test_launcher(out tmpfs_dirs proc_files): the command in front of a test
# program that runs under test/isolate (empty for one that does not): isolate
# with its options, and in the target build the emulator after it.
function(hg_test_launcher out dirs files)
  set(launcher "")
  if(dirs OR files)
    set(launcher ${HG_ISOLATE})
    foreach(d ${dirs})
      list(APPEND launcher --tmpfs ${d})
    endforeach()
    foreach(f ${files})
      list(APPEND launcher --proc-file ${f})
    endforeach()
    list(APPEND launcher -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  set(${out} "${launcher}" PARENT_SCOPE)
endfunction()

# hg_unit_label(test host_only labels launcher [target ...]): the test's
# labels, with unit where it runs under qemu-user (see hg_gtest); unit tests
# join unit_tests (through the targets given, else the test's own program),
# with the isolate in front of them where they have a launcher.
function(hg_unit_label name host_only labels launcher)
  if(NOT host_only AND NOT HG_HOST_ONLY)
    list(APPEND labels unit)
    if(ARGN)
      add_dependencies(unit_tests ${ARGN})
    # A test that runs another test's program (a campaign's found/ replay)
    # has no target of its own.
    elseif(TARGET ${name})
      add_dependencies(unit_tests ${name})
    endif()
    if(launcher)
      add_dependencies(unit_tests isolate)
    endif()
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# hg_script_test(NAME name COMMAND ... PROGRAMS program ... [ENV k=v ...]
#                [TIMEOUT s] [HOST_ONLY reason]): a test that a host program (a
# Python script) drives, starting programs of the tree by the paths that
# hg_program_path gives (in the target build they run under qemu-user). It
# takes hg_gtest's rules: labelled unit unless HOST_ONLY, its programs built
# for unit_tests.
function(hg_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;HOST_ONLY" "COMMAND;PROGRAMS;ENV" ${ARGN})
  hg_host_only_reason(${T_NAME} "${T_KEYWORDS_MISSING_VALUES}")
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  hg_unit_label(${T_NAME} "${T_HOST_ONLY}" "" "" ${T_PROGRAMS})
endfunction()

# hg_fuzz(NAME name SOURCE file CORPUS dir LIBS ... [PROC_FILE path ...]
#         [LABELS ...] [HOST_ONLY reason]): a fuzz target (one source defining
# LLVMFuzzerTestOneInput), run over its committed corpus as a CTest test,
# labelled unit as hg_gtest's tests are (not with HOST_ONLY). In
# most flavours it is linked with the shared replay main; in the fuzz flavour
# it is a libFuzzer binary, for long runs by hand (the test runs each corpus
# input once). PROC_FILE runs it under test/isolate with those plain files
# below /proc, for readers of fixed /proc paths. Every fuzz target also links
# fuzz_quiet, which turns the system's loggers to a sink that discards, and is
# listed in fuzz_targets.tsv of the build tree (name, binary, corpus, the
# command it runs under), which scripts/fuzz reads; target fuzz_targets builds
# them all.
add_custom_target(fuzz_targets)
define_property(GLOBAL PROPERTY HG_FUZZ_TARGETS BRIEF_DOCS "fuzz targets" FULL_DOCS "name|corpus|launcher")
function(hg_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS;HOST_ONLY" "LIBS;LABELS;PROC_FILE" ${ARGN})
  hg_host_only_reason(${F_NAME} "${F_KEYWORDS_MISSING_VALUES}")
  hg_test_launcher(launcher "" "${F_PROC_FILE}")
  # A plain target name as the command, so that a cross build's emulator
  # runs it; under a launcher the binary's path.
  if(launcher)
    set(command ${launcher} $<TARGET_FILE:${F_NAME}>)
    add_dependencies(fuzz_targets isolate)
  else()
    set(command ${F_NAME})
  endif()
  if(FLAVOUR STREQUAL "fuzz")
    add_executable(${F_NAME} ${F_SOURCE} $<TARGET_OBJECTS:fuzz_quiet>)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${F_NAME} COMMAND ${command} -runs=0 ${F_CORPUS})
  else()
    add_executable(${F_NAME} ${F_SOURCE} $<TARGET_OBJECTS:fuzz_replay_main>
                   $<TARGET_OBJECTS:fuzz_quiet>)
    add_test(NAME ${F_NAME} COMMAND ${command} ${F_CORPUS})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  hg_unit_label(${F_NAME} "${F_HOST_ONLY}" "${F_LABELS}" "${launcher}")
  # fuzz_pieces.h and the like: helpers of fuzz targets.
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/test/fuzz_replay)
  add_dependencies(fuzz_targets ${F_NAME})
  list(JOIN launcher " " launcher_text)
  set_property(GLOBAL APPEND PROPERTY HG_FUZZ_TARGETS "${F_NAME}|${F_CORPUS}|${launcher_text}")
endfunction()

# Written once every folder has been read: one line per fuzz target.
function(hg_fuzz_write_list)
  get_property(all GLOBAL PROPERTY HG_FUZZ_TARGETS)
  set(lines "")
  foreach(entry ${all})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 corpus)
    list(LENGTH parts n)
    set(launcher "")
    if(n GREATER 2)
      list(GET parts 2 launcher)
    endif()
    string(APPEND lines "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${launcher}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${lines}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hg_fuzz_write_list)

# HG_PYTHON3: the Python 3 that generators, reference peers and checks of the
# tests run (hg_gtest hands it to each test program as PYTHON3). It is the one
# find_package(Python3) finds, unless that one lacks a module the tests import:
# those come as Debian packages (scripts/deps), there for Debian's own
# interpreter, and then the first python3 on the search path that has them all
# is taken. Either is taken as the interpreter itself (its sys.executable): a
# launcher in front of it, such as a version manager's shim, costs more than
# the short scripts tests run through it.
set(HG_PYTHON3_MODULES crcmod sysv_ipc cryptography phonenumbers scapy pexpect)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
list(JOIN HG_PYTHON3_MODULES ", " hg_python3_imports)
function(hg_python3_imports_all result candidate)
  execute_process(COMMAND ${candidate} -c "import ${hg_python3_imports}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
set(hg_python3 ${Python3_EXECUTABLE})
set(hg_ok TRUE)
hg_python3_imports_all(hg_ok ${hg_python3})
if(NOT hg_ok)
  find_program(HG_PYTHON3_WITH_MODULES python3 VALIDATOR hg_python3_imports_all)
  if(HG_PYTHON3_WITH_MODULES)
    set(hg_python3 ${HG_PYTHON3_WITH_MODULES})
  else()
    # The tests that need them say what is missing when they run.
    message(WARNING "no python3 imports ${hg_python3_imports}: scripts/deps installs them")
  endif()
endif()
execute_process(COMMAND ${hg_python3} -c "import sys; print(sys.executable)"
                OUTPUT_VARIABLE HG_PYTHON3 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${HG_PYTHON3}")
  set(HG_PYTHON3 ${hg_python3})
endif()
message(STATUS "Python for tests: ${HG_PYTHON3}")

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
