if(TARGET quillet_pki)
  zq_fuzz_target(pki_pem SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pki_pem.cpp DEPS quillet_pki)
endif()
