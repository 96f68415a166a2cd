# Every outside library the node links, found once and exposed as one interface target.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread system)
find_package(GTest REQUIRED)

function(zor_find_lib var name)
  find_library(${var} NAMES ${name} REQUIRED)
endfunction()
zor_find_lib(ROCKSDB_LIB rocksdb)
zor_find_lib(CRYPTOPP_LIB crypto++ cryptopp)
zor_find_lib(ZIP_LIB zip)
zor_find_lib(GMP_LIB gmp)
zor_find_lib(SECP256K1_LIB secp256k1)
zor_find_lib(QRENCODE_LIB qrencode)
# Debian's cpp-httplib is a compiled library; its flags (OpenSSL, zlib, brotli) decide
# the layout of its classes, so every user takes them from its pkg-config file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(zor_deps INTERFACE)
target_link_libraries(zor_deps INTERFACE
  protobuf::libprotobuf OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB
  fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json
  Boost::thread Boost::system
  ${ROCKSDB_LIB} ${CRYPTOPP_LIB} ${ZIP_LIB} ${GMP_LIB} ${SECP256K1_LIB} ${QRENCODE_LIB}
  PkgConfig::CPP_HTTPLIB
  Threads::Threads dl)
target_compile_definitions(zor_deps INTERFACE SPDLOG_FMT_EXTERNAL)
