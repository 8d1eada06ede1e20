# Cross build for the target: 32-bit big-endian MIPS (mips-linux-gnu, Debian's
# g++-mips-linux-gnu). Test programs run under qemu-user, so GoogleTest
# discovery and ctest work as on the host.
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(KNOLT_MIPS_TRIPLE mips-linux-gnu)
set(KNOLT_MIPS_SYSROOT /usr/${KNOLT_MIPS_TRIPLE})

set(CMAKE_C_COMPILER ${KNOLT_MIPS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KNOLT_MIPS_TRIPLE}-g++)

# MIPS32 has no 64-bit atomic instructions: std::atomic<u64> (counters, the
# allocator's statistics) calls into libatomic, as the target kernel falls
# back to its lock-based atomic64.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

# Debian's cross toolchain has its own target tree; never pick host
# libraries or headers from /usr.
set(CMAKE_FIND_ROOT_PATH ${KNOLT_MIPS_SYSROOT})

# mbedTLS's crypto library for the target: Debian has no package for it, so
# scripts/mbedtls-mips cross-builds it once per version from Debian's source
# package into the user's cache directory and prints where; it is found there
# as a second target tree.
if(NOT KNOLT_MBEDTLS_MIPS_DIR)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/mbedtls-mips
    OUTPUT_VARIABLE KNOLT_MBEDTLS_MIPS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE knolt_mbedtls_rc)
  if(NOT knolt_mbedtls_rc EQUAL 0)
    message(FATAL_ERROR "scripts/mbedtls-mips failed: no mbedTLS for the target")
  endif()
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${KNOLT_MBEDTLS_MIPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests fail if this build is not the target ABI after all (a wrong
# compiler or flags would otherwise leave the target checks silently empty).
set(CMAKE_CXX_FLAGS_INIT "-DKNOLT_EXPECT_TARGET_ABI=1")

find_program(KNOLT_QEMU_MIPS qemu-mips REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KNOLT_QEMU_MIPS} -L ${KNOLT_MIPS_SYSROOT})
