if(TARGET quillet_pki)
  zq_fuzz_target(pki_x509 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pki_x509.cpp DEPS quillet_pki)
endif()
