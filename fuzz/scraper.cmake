# The store page path (bytes and a Content-Type value to offers), the price text reader, and the
# decoders of every encoding.
cardbot_fuzzer(NAME fuzz_scgpage SOURCE ${CMAKE_CURRENT_LIST_DIR}/scgpage.cpp
               LIBS svc_cardsinfo)
cardbot_fuzzer(NAME fuzz_fetchprice SOURCE ${CMAKE_CURRENT_LIST_DIR}/fetchprice.cpp
               LIBS svc_cardsinfo)
cardbot_fuzzer(NAME fuzz_decode SOURCE ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
               LIBS svc_platform)
