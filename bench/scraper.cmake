# The store page path (sniff, decode, parse, rows and cells) beside Gumbo's parse alone, on the
# benchmark kit's generated pages (2000 rows, 1.1 MB; UTF-8 and windows-1252), and with
# --bounds on hostile pages made in the process (tests/cardsinfo/hostile_pages.hpp). The kit's
# pages are written into the build tree, never committed; without the kit only --bounds runs.
set(SCRAPER_KIT ${PROJECT_SOURCE_DIR}/../shared/bench/scraper)
set(SCRAPER_PAGES ${CMAKE_CURRENT_BINARY_DIR}/scraper-pages)
cardbot_bench(NAME bench_scraper SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scraper_bench.cpp
              LIBS svc_cardsinfo)
target_compile_definitions(bench_scraper PRIVATE CARDBOT_SCRAPER_PAGES="${SCRAPER_PAGES}")
if(EXISTS ${SCRAPER_KIT}/gen_page.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${SCRAPER_PAGES}/page-utf8.html ${SCRAPER_PAGES}/page-cp1252.html
    COMMAND Python3::Interpreter ${SCRAPER_KIT}/gen_page.py ${SCRAPER_PAGES}
    DEPENDS ${SCRAPER_KIT}/gen_page.py
    COMMENT "Generating the scraper benchmark pages")
  add_custom_target(scraper_bench_pages
    DEPENDS ${SCRAPER_PAGES}/page-utf8.html ${SCRAPER_PAGES}/page-cp1252.html)
  add_dependencies(bench_scraper scraper_bench_pages)
endif()
