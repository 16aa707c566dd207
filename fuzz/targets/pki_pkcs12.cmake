if(TARGET quillet_pki)
  zq_fuzz_target(pki_pkcs12 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pki_pkcs12.cpp DEPS quillet_pki)
endif()
