if(TARGET quillet_net)
  zq_fuzz_target(net_http_response SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/net_http_response.cpp DEPS quillet_net)
endif()
