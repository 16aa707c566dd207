if(TARGET quillet_crypto)
  zq_fuzz_target(crypto_ec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/crypto_ec.cpp DEPS quillet_crypto)
endif()
