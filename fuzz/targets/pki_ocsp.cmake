if(TARGET quillet_pki)
  zq_fuzz_target(pki_ocsp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pki_ocsp.cpp DEPS quillet_pki)
endif()
