if(TARGET quillet_cms)
  zq_fuzz_target(cms_signed_data SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/cms_signed_data.cpp DEPS quillet_cms)
endif()
