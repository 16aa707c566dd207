if(TARGET quillet_net)
  zq_fuzz_target(net_content_coding SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/net_content_coding.cpp DEPS quillet_net)
endif()
