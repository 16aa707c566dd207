# ECDSA signing and verification against OpenSSL's libcrypto (the peer; linked into the
# benchmark only), with the same keys and digests.
if(TARGET quillet_crypto)
  find_package(OpenSSL REQUIRED)
  add_executable(bench_ec ${CMAKE_CURRENT_SOURCE_DIR}/bench_ec.cpp)
  target_link_libraries(bench_ec PRIVATE zq_options quillet_crypto OpenSSL::Crypto)
endif()
