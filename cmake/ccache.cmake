# Every compile goes through ccache when it is installed (scripts/bootstrap
# installs it), so a fresh checkout, a second build tree or another leg
# recompiles only what changed. One cache for every build of the project on
# the machine, bounded in size.
#
# Hits across checkouts in other folders (CI clones anew each time): paths
# below the source tree are hashed relative to the build's working
# directory (base_dir), and the working directory itself, which -g would
# add to the hash, is left out (hash_dir off); an object then names its
# source files relative to the directory it was compiled in, as its debug
# information does.
option(KNOLT_CCACHE "Compile through ccache when it is installed" ON)
if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(knolt_ccache_home "$ENV{HOME}")
else()
  set(knolt_ccache_home "${CMAKE_BINARY_DIR}")
endif()
set(KNOLT_CCACHE_DIR "${knolt_ccache_home}/.cache/knoltmod/ccache" CACHE PATH "The compiler cache")
set(KNOLT_CCACHE_SIZE "5G" CACHE STRING "The compiler cache's size bound")

if(KNOLT_CCACHE)
  find_program(KNOLT_CCACHE_PROGRAM ccache)
endif()
if(KNOLT_CCACHE AND KNOLT_CCACHE_PROGRAM)
  set(knolt_ccache_launcher /usr/bin/env CCACHE_DIR=${KNOLT_CCACHE_DIR} CCACHE_MAXSIZE=${KNOLT_CCACHE_SIZE}
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${KNOLT_CCACHE_PROGRAM})
  foreach(lang C CXX)
    # A launcher of one's own stays, unless it is plain ccache: that one
    # gets the settings above.
    get_filename_component(given "${CMAKE_${lang}_COMPILER_LAUNCHER}" NAME)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER OR given STREQUAL "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${knolt_ccache_launcher})
    endif()
  endforeach()
endif()
