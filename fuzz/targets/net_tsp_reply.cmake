if(TARGET quillet_net)
  zq_fuzz_target(net_tsp_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/net_tsp_reply.cpp DEPS quillet_net)
endif()
