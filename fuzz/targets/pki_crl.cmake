if(TARGET quillet_pki)
  zq_fuzz_target(pki_crl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pki_crl.cpp DEPS quillet_pki)
endif()
