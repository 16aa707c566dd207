# CMS SignedData over a digest (the PDF signature's form) against OpenSSL's CMS API in the same
# process, with the same keys and certificates (tests/data/cms PKCS#12 files).
if(TARGET quillet_cms)
  find_package(OpenSSL REQUIRED)
  add_executable(bench_cms ${CMAKE_CURRENT_SOURCE_DIR}/bench_cms.cpp)
  target_link_libraries(bench_cms PRIVATE zq_options quillet_cms OpenSSL::Crypto)
  target_compile_definitions(bench_cms PRIVATE ZQ_CMS_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data/cms")
endif()
