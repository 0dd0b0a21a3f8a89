# Project-wide compile settings: warnings, sanitizers, asio's coroutine support, ccache.

find_program(TESK_CCACHE ccache)
if(TESK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${TESK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TESK_CCACHE})
endif()

add_library(tesk_options INTERFACE)
target_compile_options(tesk_options INTERFACE -Wall -Wextra)
if(TESK_WERROR)
  target_compile_options(tesk_options INTERFACE -Werror)
endif()
# g++ 12's flow-based checks misfire inside libstdc++'s own string and vector code once
# inlined at -O2 and above (string concatenation as overlapping copies, vector::insert as
# out-of-bounds reads): known false positives of that release. The optimised build leaves them
# out; the test build keeps them and runs under AddressSanitizer. Drop this with g++ 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tesk_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow>)
endif()
# The optimised build puts each function and object in a section of its own, so that an
# executable linked with --gc-sections (the tunnel service) keeps only the code it reaches.
if(NOT TESK_SANITIZE AND NOT TESK_SANITIZE_THREAD)
  target_compile_options(tesk_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-ffunction-sections -fdata-sections>)
endif()
# Full RELRO for everything linked: relocations resolved at start, their tables then read-only.
target_link_options(tesk_options INTERFACE LINKER:-z,relro LINKER:-z,now)
# Debian's default hardening for everything the optimised build compiles (the shipped package),
# Qt's generated sources and the fetched libraries included, so that every executable, and any
# added later, carries it: stack protector for functions with arrays or address-taken locals,
# stack probing against a clash with another mapping, CET's indirect-branch tracking and shadow
# stack, and _FORTIFY_SOURCE's checked string and memory functions (any level the compiler
# defines by itself is replaced). Fortify needs the optimiser and does not mix with the
# sanitizers' interceptors; the Debug build is the test build under them.
set(_tesk_hardening -fstack-protector-strong -fstack-clash-protection -fcf-protection)
if(NOT TESK_SANITIZE AND NOT TESK_SANITIZE_THREAD)
  list(APPEND _tesk_hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
foreach(_flag IN LISTS _tesk_hardening)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:${_flag}>)
endforeach()
# asio: coroutines on, and no deprecated interfaces.
target_compile_definitions(tesk_options INTERFACE
  ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1 ASIO_NO_DEPRECATED=1)

if(TESK_SANITIZE)
  set(_tesk_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_tesk_san})
  add_link_options(${_tesk_san})
endif()

# ThreadSanitizer build (the tsan preset); it cannot be combined with ASan.
option(TESK_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(TESK_SANITIZE_THREAD)
  if(TESK_SANITIZE)
    message(FATAL_ERROR "TESK_SANITIZE_THREAD and TESK_SANITIZE exclude each other")
  endif()
  set(_tesk_tsan -fsanitize=thread -fno-omit-frame-pointer)
  # asio's handler fences (std::atomic_thread_fence) are invisible to ThreadSanitizer; g++ warns
  # about each. The handlers are ordered by asio's mutexes, which it does see.
  add_compile_options(${_tesk_tsan} -Wno-tsan)
  add_link_options(${_tesk_tsan})
endif()

# Adds every .cpp under DIR (recursively) to TARGET, so new files need no CMake edit.
function(tesk_glob_sources target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  target_sources(${target} PRIVATE ${_srcs})
endfunction()

# The tunnel service's optimised build compiles the modules it links for size, all but its packet
# path. Every page of code the service touches stays resident for the tunnel's whole life, and
# the kernel maps a touched page's neighbours as well. Per packet only the engine's loop,
# transport, session and device, the device's flow, the bridge and the service's glue to the
# engine run; they keep the build's level. The modules are the application's too, which loses
# nothing by it. Each module marks its own target and sources (a renamed file keeps its mark).
set(TESK_SERVICE_SIZED OFF)
if(NOT TESK_SANITIZE AND NOT TESK_SANITIZE_THREAD)
  set(TESK_SERVICE_SIZED ON)
endif()

# TARGET is compiled for size outside the Debug configuration.
function(tesk_service_compile_for_size target)
  if(TESK_SERVICE_SIZED)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
  endif()
endfunction()

# The packet path's SOURCES (of the calling directory) keep the Release level inside a target
# compiled for size. Source options come after the target's, so they win.
function(tesk_service_packet_path)
  if(TESK_SERVICE_SIZED)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release>:-O3>")
  endif()
endfunction()

# SOURCES (of the calling directory) of a target built at the Release level are compiled for size
# in Release: code the service runs only while it connects.
function(tesk_service_size_path)
  if(TESK_SERVICE_SIZED)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release>:-Os>")
  endif()
endfunction()
