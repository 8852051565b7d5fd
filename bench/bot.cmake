# The whole bot under load (bot_bench.cpp says how): the release binary beside a redis-server and
# one fake proxy that plays VK, Scryfall and the store, all in a private network namespace.
if(CARDBOT_TESTS)
  cardbot_bench(NAME bot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bot_bench.cpp
                LIBS cardbot_fakes cardbot_e2e cardbot_redis_support CURL::libcurl)
  target_compile_definitions(bot_bench PRIVATE
    CARDBOT_BINARY="$<TARGET_FILE:cardbot>"
    CARDBOT_FIXTURES="${CARDBOT_FIXTURES}")
  add_dependencies(bot_bench cardbot)
endif()
