if(TARGET quillet_pdfsecurity)
  zq_fuzz_target(pdf_sign SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pdf_sign.cpp DEPS quillet_pdfsecurity)
endif()
