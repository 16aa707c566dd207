# RSA PKCS#1 v1.5 signing against OpenSSL's libcrypto (the peer; linked into the benchmark only),
# with the same keys (tests/data/crypto/rsa) and the same SHA-256 digest.
if(TARGET quillet_crypto)
  find_package(OpenSSL REQUIRED)
  add_executable(bench_rsa ${CMAKE_CURRENT_SOURCE_DIR}/bench_rsa.cpp)
  target_link_libraries(bench_rsa PRIVATE zq_options quillet_crypto OpenSSL::Crypto)
  target_compile_definitions(bench_rsa PRIVATE ZQ_RSA_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data/crypto/rsa")
endif()
