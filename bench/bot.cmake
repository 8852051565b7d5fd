# The whole bot under load (bot_bench.cpp says how): the release binary beside a redis-server and
# one fake proxy that plays VK, Scryfall and the store, all in a private network namespace.
if(CARDBOT_TESTS)
  set(BOT_BENCH_FIXTURES ${PROJECT_SOURCE_DIR}/../shared/fixtures)
  if(NOT EXISTS ${BOT_BENCH_FIXTURES})
    set(BOT_BENCH_FIXTURES "")  # then a minimal card document stands in
  endif()
  cardbot_bench(NAME bot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bot_bench.cpp
                LIBS cardbot_fakes cardbot_e2e cardbot_redis_support CURL::libcurl)
  target_compile_definitions(bot_bench PRIVATE
    CARDBOT_BINARY="$<TARGET_FILE:cardbot>"
    CARDBOT_FIXTURES="${BOT_BENCH_FIXTURES}")
  add_dependencies(bot_bench cardbot)
endif()
