if(TARGET quillet_asn1)
  zq_fuzz_target(asn1_tree SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/asn1_tree.cpp DEPS quillet_asn1)
endif()
