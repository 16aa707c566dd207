zq_fuzz_target(pdf_widget_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/pdf_widget_image.cpp DEPS quillet_pdf)
