cardbot_fuzzer(NAME fuzz_request_path SOURCE ${CMAKE_CURRENT_LIST_DIR}/request_path.cpp
               LIBS svc_platform)
