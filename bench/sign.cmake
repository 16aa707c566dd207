if(TARGET quillet_pdfsecurity)
  add_executable(bench_sign ${CMAKE_CURRENT_SOURCE_DIR}/bench_sign.cpp)
  target_link_libraries(bench_sign PRIVATE zq_options quillet_common)
  target_compile_definitions(bench_sign PRIVATE ZQ_QUILLET_CLI="$<TARGET_FILE:quillet-cli>"
                                                ZQ_SHARED_DIR="${ZQ_SHARED_DIR}")
  add_dependencies(bench_sign quillet-cli)
endif()
