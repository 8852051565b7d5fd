# The shared HTTP client under load beside the curl tool (http_client_bench.cpp says how); the
# fake HTTPS server comes from the test fakes.
if(CARDBOT_TESTS)
  cardbot_bench(NAME http_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_bench.cpp
                LIBS svc_cardsinfo cardbot_fakes)
endif()
