if(TARGET quillet_net)
  zq_fuzz_target(net_proxy_rules SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/net_proxy_rules.cpp DEPS quillet_net)
endif()
