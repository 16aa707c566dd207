zq_fuzz_target(pdf_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pdf_reader.cpp DEPS quillet_pdf)
