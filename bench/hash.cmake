# Hash throughput against OpenSSL's libcrypto (the peer; linked into the benchmark only).
if(TARGET quillet_crypto)
  find_package(OpenSSL REQUIRED)
  add_executable(bench_hash ${CMAKE_CURRENT_SOURCE_DIR}/bench_hash.cpp)
  target_link_libraries(bench_hash PRIVATE zq_options quillet_crypto OpenSSL::Crypto)
endif()
