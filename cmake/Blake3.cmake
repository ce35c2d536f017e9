# BLAKE3 is compiled from the official C sources that Debian's librust-blake3-dev
# installs under /usr/share/cargo/registry/blake3-<version>/c/. Nothing of it is
# kept in this repository.
#
# The code goes into the identity library itself (quorix_blake3_objects), never
# into a library or target of its own, and every name it defines is renamed
# from blake3_* to quorix_blake3_*: a program that links the static libraries
# and a BLAKE3 of its own (libblake3, or its own copy) gets no clash, and
# neither calls the other's code. quorix_blake3 carries the header and the
# renames to the code that calls BLAKE3 inside this build; it is not
# installed.
if(TARGET quorix_blake3)
  return()
endif()

set(QUORIX_BLAKE3_ROOT "/usr/share/cargo/registry" CACHE PATH "Where the blake3 crate sources live")
file(GLOB _blake3_dirs LIST_DIRECTORIES true "${QUORIX_BLAKE3_ROOT}/blake3-*/c")
set(_blake3_dir "")
foreach(d IN LISTS _blake3_dirs)
  if(EXISTS "${d}/blake3.h" AND EXISTS "${d}/blake3.c" AND EXISTS "${d}/blake3_portable.c")
    # Keep the highest version when several are installed.
    if(_blake3_dir STREQUAL "" OR d STRGREATER _blake3_dir)
      set(_blake3_dir "${d}")
    endif()
  endif()
endforeach()
if(_blake3_dir STREQUAL "")
  message(FATAL_ERROR
    "BLAKE3 C sources not found under ${QUORIX_BLAKE3_ROOT}/blake3-*/c/. "
    "Install the Debian package librust-blake3-dev (make setup does this).")
endif()
message(STATUS "BLAKE3 sources: ${_blake3_dir}")
set(QUORIX_BLAKE3_SOURCE_DIR "${_blake3_dir}")

set(_blake3_sources "${_blake3_dir}/blake3.c" "${_blake3_dir}/blake3_dispatch.c" "${_blake3_dir}/blake3_portable.c")
set(_blake3_defs "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32
   AND EXISTS "${_blake3_dir}/blake3_avx512_x86-64_unix.S")
  enable_language(ASM)
  list(APPEND _blake3_sources
    "${_blake3_dir}/blake3_sse2_x86-64_unix.S"
    "${_blake3_dir}/blake3_sse41_x86-64_unix.S"
    "${_blake3_dir}/blake3_avx2_x86-64_unix.S"
    "${_blake3_dir}/blake3_avx512_x86-64_unix.S")
else()
  list(APPEND _blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

# The renames: every blake3_* (and the assembly's _blake3_*) identifier of the
# sources compiled and of the header, found in the sources themselves so that
# a newer crate's functions are renamed too. Types and enumerations are
# renamed alike, which changes nothing but their spelling.
set(_blake3_names "")
foreach(f IN LISTS _blake3_sources ITEMS "${_blake3_dir}/blake3.h" "${_blake3_dir}/blake3_impl.h")
  file(READ "${f}" _text)
  # Header names ("blake3_impl.h") are not identifiers.
  string(REGEX REPLACE "blake3[A-Za-z0-9_]*\\.h" "" _text "${_text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]*blake3_[A-Za-z0-9_]*" _found "${_text}")
  list(APPEND _blake3_names ${_found})
endforeach()
list(REMOVE_DUPLICATES _blake3_names)
list(SORT _blake3_names)
set(_blake3_renames "")
foreach(name IN LISTS _blake3_names)
  if(name MATCHES "^_?blake3_")
    list(APPEND _blake3_renames "${name}=quorix_${name}")
  endif()
endforeach()

add_library(quorix_blake3 INTERFACE)
target_include_directories(quorix_blake3 SYSTEM INTERFACE "$<BUILD_INTERFACE:${_blake3_dir}>")
target_compile_definitions(quorix_blake3 INTERFACE ${_blake3_renames})

add_library(quorix_blake3_objects OBJECT ${_blake3_sources})
target_link_libraries(quorix_blake3_objects PRIVATE quorix_blake3)
target_compile_definitions(quorix_blake3_objects PRIVATE ${_blake3_defs})
set_target_properties(quorix_blake3_objects PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
