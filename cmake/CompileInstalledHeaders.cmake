# Script (cmake -P) behind the test "installed_headers_standalone": installs
# the build into a fresh prefix and compiles every installed public header on
# its own, as the only include of a translation unit of an outside project
# that finds the package with find_package(quorix). A header that needs an
# include it does not make itself, or one that is not installed, fails.
include("${CMAKE_CURRENT_LIST_DIR}/InstallIntoPrefix.cmake")
set(source "${QUORIX_WORK_DIR}/source")
file(MAKE_DIRECTORY "${source}")

file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/quorix/*")
list(SORT headers)
list(LENGTH headers count)
if(count LESS 10)
  message(FATAL_ERROR "only ${count} headers installed under ${prefix}/include/quorix: ${headers}")
endif()

set(units "")
foreach(header IN LISTS headers)
  if(NOT header MATCHES "\\.hpp$")
    message(FATAL_ERROR "installed a file that is not a C++ header: ${header}")
  endif()
  string(MAKE_C_IDENTIFIER "${header}" stem)
  file(WRITE "${source}/${stem}.cpp" "#include <${header}>\n")
  list(APPEND units "${stem}.cpp")
endforeach()

file(WRITE "${source}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(quorix_installed_headers LANGUAGES CXX)
find_package(quorix REQUIRED)
add_library(installed_headers OBJECT ${units})
target_link_libraries(installed_headers PRIVATE quorix::identity quorix::canonical quorix::config)
target_compile_options(installed_headers PRIVATE -Wall -Wextra -Wpedantic -Werror)
")

run_step("configure" "${CMAKE_COMMAND}" -S "${source}" -B "${build}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${QUORIX_CXX_COMPILER}")
run_step("compile ${count} headers" "${CMAKE_COMMAND}" --build "${build}")
file(REMOVE_RECURSE "${QUORIX_WORK_DIR}")
