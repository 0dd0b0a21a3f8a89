# Finds the Debian packages the project links against (installed by scripts/setup).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# libcrypto for our modules: the shared library, or its archive for an executable that sets
# TESK_STATIC_CRYPTO. The tunnel service does: it runs for the tunnel's whole life, uses
# libcrypto only for the data channel's ciphers and hashes, and linked from the archive only the
# pages it touches are resident, not the shared library's scattered code and relocated data. An
# executable that sets it must link nothing that loads the shared libcrypto (libssl, libcurl), or
# the process would hold two copies.
find_library(OPENSSL_CRYPTO_ARCHIVE libcrypto.a REQUIRED)
add_library(tesk_crypto INTERFACE)
set(_tesk_static_crypto "$<BOOL:$<TARGET_PROPERTY:TESK_STATIC_CRYPTO>>")
target_link_libraries(tesk_crypto INTERFACE "$<${_tesk_static_crypto}:${OPENSSL_CRYPTO_ARCHIVE}>"
                                            "$<$<NOT:${_tesk_static_crypto}>:OpenSSL::Crypto>")
target_include_directories(tesk_crypto SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
find_package(CURL REQUIRED)

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tesk_asio INTERFACE)
target_include_directories(tesk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_link_libraries(tesk_asio INTERFACE Threads::Threads)
# Whether a standard header precedes asio's first include changes asio's choice of aligned
# allocation; translation units that disagree free with the wrong function. Pin the choice.
target_compile_definitions(tesk_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC=1)

# Mbed TLS ships no CMake or pkg-config files; link order matters.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(tesk_mbedtls INTERFACE)
target_include_directories(tesk_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tesk_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)
# rtnetlink messages (routes, addresses, links) and one nftables transaction in process.
pkg_check_modules(LIBMNL IMPORTED_TARGET libmnl)
pkg_check_modules(LIBNFTABLES IMPORTED_TARGET libnftables)
