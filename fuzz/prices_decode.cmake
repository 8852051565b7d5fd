cardbot_fuzzer(NAME fuzz_prices_decode SOURCE ${CMAKE_CURRENT_LIST_DIR}/prices_decode.cpp
               LIBS svc_caching fuzz_json_reference)
