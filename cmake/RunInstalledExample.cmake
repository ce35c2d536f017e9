# Script (cmake -P) behind the test "installed_package_example": installs the
# build into a fresh prefix, builds examples/ against it as an outside project
# and runs the example program.
set(QUORIX_MORE_VARIABLES QUORIX_EXAMPLE_SOURCE)
include("${CMAKE_CURRENT_LIST_DIR}/InstallIntoPrefix.cmake")

foreach(f bin/quorix bin/delegation_restart include/quorix/identity/store.hpp include/quorix/canonical/delegation.hpp)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
# The library directory is GNUInstallDirs' choice (lib, lib64 or multiarch).
foreach(f quorixConfig.cmake quorixTargets.cmake quorix.pc)
  file(GLOB_RECURSE found "${prefix}/*/${f}")
  if(NOT found)
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()

# The pkg-config file names the installed headers and libraries.
find_program(PKG_CONFIG_EXECUTABLE pkg-config)
if(PKG_CONFIG_EXECUTABLE)
  file(GLOB_RECURSE pc_file "${prefix}/*/quorix.pc")
  list(GET pc_file 0 pc_file)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND "${PKG_CONFIG_EXECUTABLE}" --cflags --libs quorix
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config quorix failed: ${err}")
  endif()
  foreach(want "-lquorix_canonical" "-lquorix_identity" "-I")
    string(FIND "${flags}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "pkg-config quorix gives no ${want}: ${flags}")
    endif()
  endforeach()
  string(REGEX MATCH "-I([^ ]+)" _ "${flags}")
  if(NOT EXISTS "${CMAKE_MATCH_1}/quorix/canonical/delegation.hpp")
    message(FATAL_ERROR "pkg-config quorix names ${CMAKE_MATCH_1}, which lacks the headers")
  endif()
  message(STATUS "pkg-config: ${flags}")
endif()

set(configure_args
  -S "${QUORIX_EXAMPLE_SOURCE}" -B "${build}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_CXX_COMPILER=${QUORIX_CXX_COMPILER}")
if(QUORIX_C_COMPILER)
  list(APPEND configure_args "-DCMAKE_C_COMPILER=${QUORIX_C_COMPILER}")
endif()
if(QUORIX_BUILD_TYPE)
  list(APPEND configure_args "-DCMAKE_BUILD_TYPE=${QUORIX_BUILD_TYPE}")
endif()
if(QUORIX_SANITIZE)
  # The installed libraries were built with the sanitizers: the example must
  # be compiled and linked with them as well.
  list(APPEND configure_args
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run_step("configure example" "${CMAKE_COMMAND}" ${configure_args})
run_step("build example" "${CMAKE_COMMAND}" --build "${build}")
run_step("run example" "${build}/issue_and_check" "${QUORIX_WORK_DIR}/store")
# The installed scenario program runs its scenarios, its lookup workers
# started from the installed copy.
run_step("run installed delegation_restart" "${prefix}/bin/delegation_restart")
file(REMOVE_RECURSE "${QUORIX_WORK_DIR}")
