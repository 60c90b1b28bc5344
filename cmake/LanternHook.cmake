# Shared build settings for our own targets.
add_library(lh_warnings INTERFACE)
target_compile_options(lh_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# Every finding of a sanitizer ends the run: undefined behaviour too, which would otherwise be
# reported and then go on (no UBSAN_OPTIONS can make it go on then).
if(LH_SANITIZE)
  add_compile_options(-fsanitize=${LH_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${LH_SANITIZE})
endif()

# lh_module(NAME SOURCES ... DEPS ...): a static library of ours under src/.
function(lh_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE lh_warnings ${M_PRIVATE_DEPS})
endfunction()

# lh_test(NAME [TSAN] LABEL label SOURCES ... DEPS ... [TIMEOUT s]): a GoogleTest binary.
# TSAN: the binary also runs under ThreadSanitizer. It is built once per build: in the
# ThreadSanitizer build (LH_SANITIZE=thread) its tests carry the label tsan, elsewhere their own.
function(lh_test name)
  cmake_parse_arguments(T "TSAN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY LH_TEST_TARGETS_${T_LABEL} ${name})
  if(T_TSAN)
    set_property(GLOBAL APPEND PROPERTY LH_TEST_TARGETS_tsan ${name})
    if(LH_SANITIZE STREQUAL "thread")
      set(T_LABEL tsan)
      set(T_TIMEOUT 300)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main lh_warnings)
  # Test names as the cases name themselves; never the printed parameter (raw bytes of a struct).
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# lh_test_binary(target TEST name LABELS ... SOURCES ... DEPS ... TIMEOUT n): one CTest entry
# for the whole binary, for tests that carry several labels (gtest discovery cannot give a test two).
function(lh_test_binary name)
  cmake_parse_arguments(T "" "TEST;TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main lh_warnings)
  add_test(NAME ${T_TEST} COMMAND ${name})
  set_tests_properties(${T_TEST} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY LH_TEST_TARGETS_${label} ${name})
  endforeach()
endfunction()

# Fuzz builds use clang (libFuzzer). clang 16 with libstdc++ 12 hides std::expected behind the
# concepts feature macro; clang 16 implements what that header needs, so the macro is raised.
if(LH_BUILD_FUZZ)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# lh_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, run briefly by CTest (label fuzz).
function(lh_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY LH_TEST_TARGETS_fuzz ${name})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# lh_journey_test(TARGET SOURCES ... [DEPS ...] [PROGRAM] [TIMEOUT s]
#                 TESTS <ctest name> <gtest filter> ...):
# a test binary of the real windows against the development site, and one CTest test per name and
# filter pair, each in a process of its own, in a private network namespace (devsite on port 443),
# under Xvfb with a private session bus and keyring (label journey, TIMEOUT 600 unless given).
# PROGRAM: the binary also gets the program's path (LH_PROGRAM_PATH) and the program is built first.
# Nothing without the GTK build, or without unshare and ip.
function(lh_journey_test target)
  cmake_parse_arguments(J "PROGRAM" "TIMEOUT" "SOURCES;DEPS;TESTS" ${ARGN})
  if(NOT LH_BUILD_GUI OR NOT TARGET lh_framework_gtk)
    return()
  endif()
  find_program(LH_UNSHARE unshare)
  find_program(LH_IP ip PATHS /usr/sbin /sbin)
  if(NOT LH_UNSHARE OR NOT LH_IP)
    message(STATUS "${target} skipped: unshare or ip missing")
    return()
  endif()
  if(NOT J_TIMEOUT)
    set(J_TIMEOUT 600)
  endif()
  list(LENGTH J_TESTS count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "lh_journey_test(${target}): TESTS takes pairs of a test name and a filter")
  endif()

  get_property(lh_dev_ca_dir GLOBAL PROPERTY LH_DEV_CA_DIR)
  add_executable(${target} ${J_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/tests/gui/gtk)
  target_link_libraries(${target} PRIVATE lh_framework_gtk lh_shell lh_frontend_assets lh_devsite
    ${J_DEPS} GTest::gtest_main lh_warnings)
  target_compile_definitions(${target} PRIVATE
    LH_GUI_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts/journey"
    LH_DEV_SERVER_CERT="${lh_dev_ca_dir}/server.pem")
  if(J_PROGRAM)
    target_compile_definitions(${target} PRIVATE
      LH_PROGRAM_PATH="$<TARGET_FILE:lanternhook-desktop>")
    add_dependencies(${target} lanternhook-desktop)
  endif()
  set_property(GLOBAL APPEND PROPERTY LH_TEST_TARGETS_journey ${target})

  while(J_TESTS)
    list(POP_FRONT J_TESTS name filter)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/journey/signin/in_net_namespace.sh
        ${PROJECT_SOURCE_DIR}/tests/gui/gtk/with_gui_session.sh
        $<TARGET_FILE:${target}> --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES LABELS journey TIMEOUT ${J_TIMEOUT})
  endwhile()
endfunction()

# lh_heavy_tests(NAME ...): tests whose page builds and sends an argument of tens of megabytes. They
# run one at a time, and each takes two of ctest's parallel slots, so that a run on all cores does
# not start them together beside everything else.
function(lh_heavy_tests)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK lh_large_page_argument PROCESSORS 2)
endfunction()
