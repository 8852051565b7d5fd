add_library(fuzz_json_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/json_reference.cpp)
target_link_libraries(fuzz_json_reference PUBLIC svc_platform PRIVATE cardbot_warnings)
cardbot_fuzzer(NAME fuzz_message_request SOURCE ${CMAKE_CURRENT_LIST_DIR}/message_request.cpp
               LIBS svc_vk fuzz_json_reference)
