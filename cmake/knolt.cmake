# Shared compile settings and helpers.

# Warnings stop the build in CI and in the make targets (KNOLT_WERROR=ON);
# a build of one's own, of any type, shows them and goes on.
set(KNOLT_WARN -Wall -Wextra -Wno-missing-field-initializers)
if(KNOLT_WERROR)
  list(APPEND KNOLT_WARN -Werror)
endif()
set(KNOLT_SAN_FLAGS "")
if(KNOLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KNOLT_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Everything is instrumented for coverage and checked by ASan/UBSan; the
  # fuzz programs themselves link libFuzzer (fuzz/CMakeLists.txt).
  set(KNOLT_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g)
  # The g++ build enforces the warnings; here clang's extra ones are shown
  # but do not stop a fuzz run.
  set(KNOLT_WARN -Wall -Wextra -Wno-missing-field-initializers)
elseif(KNOLT_TSAN)
  set(KNOLT_SAN_FLAGS -fsanitize=thread -g -O1)
elseif(KNOLT_SANITIZE)
  set(KNOLT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
endif()
if(KNOLT_SAN_FLAGS)
  add_compile_options(${KNOLT_SAN_FLAGS})
  add_link_options(${KNOLT_SAN_FLAGS})
endif()

# With the objects from the compiler cache, linking is most of a build:
# some sixty programs of up to a hundred megabytes. lld links them several
# times faster than ld.bfd. The cross build keeps its toolchain's linker.
option(KNOLT_LLD "Link the host's programs with lld when it is installed" ON)
if(KNOLT_LLD AND NOT CMAKE_CROSSCOMPILING)
  find_program(KNOLT_LLD_PROGRAM ld.lld)
  if(KNOLT_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Test programs only: g++ 12 at -O2 takes copies into the tests' short,
# freshly sized vectors of fixture bytes for overflows (false positives that
# move with every inlining change); module and platform code keep them.
set(KNOLT_TEST_WARN "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KNOLT_TEST_WARN -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# Module and platform code: no exceptions, no RTTI dependence.
set(KNOLT_KERNEL_FLAGS -fno-exceptions)

# knolt_sources(<out-var> <dir>): every .cpp below <dir> that is not a test.
function(knolt_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# knolt_tests(<name> <dir> LIBS ...): one GoogleTest program from every
# *_test.cpp below <dir>, registered with CTest.
#
# ThreadSanitizer leg (make tsan: a KNOLT_TSAN build, then ctest -L tsan):
# a test takes part when its suite name ends in "Tsan", e.g.
#   class WaitTsan : public platform::testing::KernelTest {};
#   TEST_F(WaitTsan, WokenByAnotherThread) { ... }
# (TEST(FooTsan, ...), typed and parameterised suites alike). Such tests run
# in the normal leg too; in a TSan build each program that has any also gets
# one CTest entry <name>_tsan, labelled tsan, running exactly those. Keep
# death tests and timing-sensitive checks out of them.
function(knolt_tests name dir)
  cmake_parse_arguments(KT "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_compile_options(${name} PRIVATE ${KNOLT_WARN} ${KNOLT_TEST_WARN})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} knolt_testmain GTest::gtest GTest::gmock)
  set(props "")
  if(KT_LABELS)
    set(props PROPERTIES LABELS "${KT_LABELS}")
  endif()
  # Further properties of one program's tests (a fixture they need, say),
  # set as KNOLT_TEST_PROPERTIES_<name> before the call.
  if(KNOLT_TEST_PROPERTIES_${name})
    if(NOT props)
      set(props PROPERTIES)
    endif()
    list(APPEND props ${KNOLT_TEST_PROPERTIES_${name}})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${props})
  if(KNOLT_TSAN)
    set(has_tsan FALSE)
    foreach(t ${tests})
      file(STRINGS ${t} hits REGEX "Tsan[ ]*[,)]")
      if(hits)
        set(has_tsan TRUE)
      endif()
    endforeach()
    if(has_tsan)
      add_test(NAME ${name}_tsan COMMAND ${name} "--gtest_filter=*Tsan.*:*Tsan/*")
      set_tests_properties(${name}_tsan PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
    endif()
  endif()
endfunction()
