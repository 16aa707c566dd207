add_executable(bench_pdf ${CMAKE_CURRENT_SOURCE_DIR}/bench_pdf.cpp)
target_link_libraries(bench_pdf PRIVATE zq_options quillet_common)
target_compile_definitions(bench_pdf PRIVATE ZQ_QUILLET_CLI="$<TARGET_FILE:quillet-cli>")
add_dependencies(bench_pdf quillet-cli)
