# Included by the scripts (cmake -P) behind the installed-package tests:
# checks the variables they are given (QUORIX_BUILD_DIR, QUORIX_WORK_DIR,
# QUORIX_CXX_COMPILER and those listed in QUORIX_MORE_VARIABLES), defines
# run_step, and installs the build into the fresh prefix
# ${QUORIX_WORK_DIR}/prefix. `prefix` and `build` name that prefix and a
# build directory beside it.
foreach(var QUORIX_BUILD_DIR QUORIX_WORK_DIR QUORIX_CXX_COMPILER ${QUORIX_MORE_VARIABLES})
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(prefix "${QUORIX_WORK_DIR}/prefix")
set(build "${QUORIX_WORK_DIR}/build")
file(REMOVE_RECURSE "${QUORIX_WORK_DIR}")
file(MAKE_DIRECTORY "${QUORIX_WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

run_step("install" "${CMAKE_COMMAND}" --install "${QUORIX_BUILD_DIR}" --prefix "${prefix}")
