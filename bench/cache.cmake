# The GET benchmarks start their own redis-server with the test support library.
if(CARDBOT_TESTS)
  cardbot_bench(NAME cache_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp
                LIBS svc_caching cardbot_redis_support)
endif()
