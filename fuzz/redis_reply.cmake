cardbot_fuzzer(NAME fuzz_redis_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/redis_reply.cpp
               LIBS svc_platform)
