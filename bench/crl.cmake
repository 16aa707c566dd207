# CRL reading and serial lookups against OpenSSL's libcrypto (the peer; linked into the benchmark
# only), on the ~3000-entry CRL that tests/pki/make_revocation.sh makes.
if(TARGET quillet_pki)
  find_package(OpenSSL REQUIRED)
  add_executable(bench_crl ${CMAKE_CURRENT_SOURCE_DIR}/bench_crl.cpp)
  target_link_libraries(bench_crl PRIVATE zq_options quillet_pki OpenSSL::Crypto)
  target_compile_definitions(bench_crl PRIVATE ZQ_MAKE_REVOCATION="${PROJECT_SOURCE_DIR}/tests/pki/make_revocation.sh")
endif()
