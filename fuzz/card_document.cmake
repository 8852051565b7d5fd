cardbot_fuzzer(NAME fuzz_card_document SOURCE ${CMAKE_CURRENT_LIST_DIR}/card_document.cpp
               LIBS svc_cardsinfo fuzz_json_reference)
