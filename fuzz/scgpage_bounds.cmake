# The store page path with small bounds on the parse, and the one walk over the tree against
# the row-by-row rules.
cardbot_fuzzer(NAME fuzz_scgpage_bounds SOURCE ${CMAKE_CURRENT_LIST_DIR}/scgpage_bounds.cpp
               LIBS svc_cardsinfo)
