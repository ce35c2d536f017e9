# Script (cmake -P) behind the test "installed_package_example": installs the
# build into a fresh prefix, checks what was installed, and builds and runs
# programs against it as an outside project would: examples/ with
# find_package(quorix) and with the flags of `pkg-config quorix`, and a
# program with a BLAKE3 of its own (cmake/consumer/) with the latter.
set(QUORIX_MORE_VARIABLES QUORIX_EXAMPLE_SOURCE QUORIX_CONSUMER_SOURCE QUORIX_PKG_CONFIG QUORIX_NM
    QUORIX_STRIP QUORIX_LIBEXECDIR QUORIX_SOURCE_DIR QUORIX_BLAKE3_DIR)
include("${CMAKE_CURRENT_LIST_DIR}/InstallIntoPrefix.cmake")

# --- The layout: a command in bin/, the scenario program in libexec/quorix/.
if(IS_ABSOLUTE "${QUORIX_LIBEXECDIR}")
  message(FATAL_ERROR "this test needs a relative CMAKE_INSTALL_LIBEXECDIR, not ${QUORIX_LIBEXECDIR}")
endif()
foreach(f bin/quorix ${QUORIX_LIBEXECDIR}/quorix/delegation_restart
        include/quorix/identity/store.hpp include/quorix/canonical/delegation.hpp)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
if(EXISTS "${prefix}/bin/delegation_restart")
  message(FATAL_ERROR "the scenario program is installed as a command: bin/delegation_restart")
endif()
# The library directory is GNUInstallDirs' choice (lib, lib64 or multiarch).
foreach(f quorixConfig.cmake quorixTargets.cmake quorix.pc)
  file(GLOB_RECURSE found "${prefix}/*/${f}")
  if(NOT found)
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
file(GLOB_RECURSE identity_libraries "${prefix}/*/libquorix_identity.*")
list(GET identity_libraries 0 first)
get_filename_component(libdir "${first}" DIRECTORY)
# Shared builds: the installed programs find the installed libraries.
set(ENV{LD_LIBRARY_PATH} "${libdir}")

# --- BLAKE3 is part of the identity library: no library or target of its own.
file(GLOB_RECURSE blake3_files "${prefix}/*blake3*")
if(blake3_files)
  message(FATAL_ERROR "BLAKE3 installed on its own: ${blake3_files}")
endif()
file(GLOB_RECURSE target_files "${prefix}/*/quorixTargets*.cmake")
foreach(f IN LISTS target_files)
  file(STRINGS "${f}" hits REGEX "blake3")
  if(hits)
    message(FATAL_ERROR "${f} exports BLAKE3: ${hits}")
  endif()
endforeach()

# --- No installed file names a place on the build machine: the build
# directory in none (debug information aside, which names where each file
# was compiled unless the build maps it away), the source directory and the
# BLAKE3 sources in no text file (the CMake and pkg-config files, headers,
# Python sources).
function(path_pattern path out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" escaped "${path}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
path_pattern("${QUORIX_BUILD_DIR}" build_dir_pattern)
set(text_patterns "${build_dir_pattern}")
foreach(path IN ITEMS "${QUORIX_SOURCE_DIR}" "${QUORIX_BLAKE3_DIR}")
  path_pattern("${path}" pattern)
  list(APPEND text_patterns "${pattern}")
endforeach()
list(JOIN text_patterns "|" text_pattern)
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*")
list(LENGTH installed count)
set(stripped "${QUORIX_WORK_DIR}/stripped")
foreach(f IN LISTS installed)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  # The systemd units name the installed program, which lies under the
  # prefix (here inside the build directory): that place, and only that.
  if(f MATCHES "/lib/systemd/system/quorix-feed-follow@\\.service$")
    file(READ "${f}" unit)
    string(FIND "${unit}" "ExecStart=${prefix}/bin/quorix feed follow\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "installed ${f} does not run ${prefix}/bin/quorix feed follow:\n${unit}")
    endif()
    continue()
  endif()
  if(f MATCHES "/lib/systemd/system/quorix-feed-checkpoint@\\.(service|timer)$")
    file(READ "${f}" unit)
    if(f MATCHES "\\.service$")
      string(FIND "${unit}" "exec ${prefix}/bin/quorix feed checkpoint --password-file" with_password)
      string(FIND "${unit}" "exec ${prefix}/bin/quorix feed checkpoint; fi" without)
      if(with_password EQUAL -1 OR without EQUAL -1)
        message(FATAL_ERROR "installed ${f} does not run ${prefix}/bin/quorix feed checkpoint:\n${unit}")
      endif()
    endif()
    continue()
  endif()
  file(READ "${f}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46" OR magic STREQUAL "213c617263683e0a")
    execute_process(COMMAND "${QUORIX_STRIP}" --strip-debug -o "${stripped}" "${f}"
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip --strip-debug ${f} failed: ${err}")
    endif()
    file(STRINGS "${stripped}" hits REGEX "${build_dir_pattern}")
  else()
    file(STRINGS "${f}" hits REGEX "${text_pattern}")
  endif()
  if(hits)
    list(GET hits 0 hit)
    message(FATAL_ERROR "installed ${f} names a place on the build machine: ${hit}")
  endif()
endforeach()
file(REMOVE "${stripped}")
message(STATUS "${count} installed files name no place on the build machine")

# --- The installed libraries define no BLAKE3 symbol under BLAKE3's own names
# (C names only: C++ names carry their namespace).
file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${libdir}/libquorix*.a" "${libdir}/libquorix*.so*")
set(prefixed 0)
foreach(library IN LISTS libraries)
  if(IS_SYMLINK "${library}")
    continue()
  endif()
  set(nm_args -g --defined-only)
  if(library MATCHES "\\.so")
    list(APPEND nm_args -D)
  endif()
  execute_process(COMMAND "${QUORIX_NM}" ${nm_args} "${library}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${library} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME"; an archive's member lines ("blake3.c.o:") are none.
    if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]*[Bb][Ll][Aa][Kk][Ee]3[^ ]*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^quorix_")
      math(EXPR prefixed "${prefixed} + 1")
    elseif(NOT name MATCHES "^_Z")
      message(FATAL_ERROR "${library} defines the BLAKE3 symbol ${name} without the prefix quorix_")
    endif()
  endforeach()
endforeach()
if(prefixed EQUAL 0)
  message(FATAL_ERROR "no installed library defines quorix_blake3_* symbols: ${libraries}")
endif()
message(STATUS "${prefixed} BLAKE3 symbols, all prefixed quorix_")

# --- pkg-config: a program built with exactly its flags (and the language
# standard, which is the consumer's choice) links and runs.
file(GLOB_RECURSE pc_file "${prefix}/*/quorix.pc")
list(GET pc_file 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
foreach(what cflags libs)
  execute_process(COMMAND "${QUORIX_PKG_CONFIG}" --${what} quorix
    RESULT_VARIABLE rc OUTPUT_VARIABLE pc_${what} ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --${what} quorix failed: ${err}")
  endif()
  message(STATUS "pkg-config --${what} quorix: ${pc_${what}}")
  separate_arguments(pc_${what} UNIX_COMMAND "${pc_${what}}")
endforeach()
if(pc_cflags MATCHES "-std=")
  message(FATAL_ERROR "pkg-config quorix chooses the consumer's language standard: ${pc_cflags}")
endif()
set(extra_flags "")
if(QUORIX_SANITIZE)
  # The installed libraries were built with the sanitizers: the programs
  # must be compiled and linked with them as well.
  set(extra_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
set(pc_build "${QUORIX_WORK_DIR}/pkg-config")
file(MAKE_DIRECTORY "${pc_build}")
foreach(program IN ITEMS "${QUORIX_EXAMPLE_SOURCE}/issue_and_check.cpp" "${QUORIX_CONSUMER_SOURCE}/own_blake3.cpp")
  get_filename_component(name "${program}" NAME_WE)
  run_step("build ${name} with pkg-config's flags" "${QUORIX_CXX_COMPILER}" -std=c++23 ${extra_flags} ${pc_cflags}
    "${program}" -o "${pc_build}/${name}" ${pc_libs})
endforeach()
run_step("run issue_and_check built with pkg-config's flags" "${pc_build}/issue_and_check" "${pc_build}/store")
run_step("run own_blake3 built with pkg-config's flags" "${pc_build}/own_blake3")

# --- find_package(quorix): examples/ as a CMake project.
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
  # One argument: the flags separated by blanks, not a CMake list.
  list(JOIN extra_flags " " extra_flags_text)
  list(APPEND configure_args
    "-DCMAKE_CXX_FLAGS=${extra_flags_text}"
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run_step("configure example" "${CMAKE_COMMAND}" ${configure_args})
run_step("build example" "${CMAKE_COMMAND}" --build "${build}")
run_step("run example" "${build}/issue_and_check" "${QUORIX_WORK_DIR}/store")

# --- find_package(quorix) where pkg-config finds no libsodium: the package
# is reported as not found, with the reason, and the consumer's configure
# goes on.
set(no_sodium "${QUORIX_WORK_DIR}/no-sodium")
file(MAKE_DIRECTORY "${no_sodium}/source" "${no_sodium}/pkgconfig")
file(WRITE "${no_sodium}/source/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(quorix_without_sodium LANGUAGES CXX)
find_package(quorix)
if(quorix_FOUND)
  message(FATAL_ERROR \"quorix found without libsodium\")
endif()
")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=PKG_CONFIG_PATH "PKG_CONFIG_LIBDIR=${no_sodium}/pkgconfig"
          "${CMAKE_COMMAND}" -S "${no_sodium}/source" -B "${no_sodium}/build"
          "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${QUORIX_CXX_COMPILER}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring a project that finds quorix without libsodium failed (${rc}):\n${out}\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "libsodium >= 1\\.0\\.18")
  message(FATAL_ERROR "quorix not found without libsodium, but no reason names it:\n${out}\n${err}")
endif()
message(STATUS "find_package(quorix) without libsodium: not found, with the reason")

# The installed scenario program runs its scenarios, its lookup workers
# started from the installed copy.
run_step("run installed delegation_restart" "${prefix}/${QUORIX_LIBEXECDIR}/quorix/delegation_restart")
file(REMOVE_RECURSE "${QUORIX_WORK_DIR}")
