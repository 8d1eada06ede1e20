# Shared compile settings and helpers.

set(KNOLT_WARN -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(KNOLT_SAN_FLAGS "")
if(KNOLT_TSAN)
  set(KNOLT_SAN_FLAGS -fsanitize=thread -g -O1)
elseif(KNOLT_SANITIZE)
  set(KNOLT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
endif()
if(KNOLT_SAN_FLAGS)
  add_compile_options(${KNOLT_SAN_FLAGS})
  add_link_options(${KNOLT_SAN_FLAGS})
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
function(knolt_tests name dir)
  cmake_parse_arguments(KT "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_compile_options(${name} PRIVATE ${KNOLT_WARN})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} knolt_testmain GTest::gtest GTest::gmock)
  set(props "")
  if(KT_LABELS)
    set(props PROPERTIES LABELS "${KT_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${props})
endfunction()
