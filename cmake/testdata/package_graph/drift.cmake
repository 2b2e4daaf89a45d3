# a links b, as its header needs; the document has the link the other way round.
set(BURROW_GRAPH_LIBS burrow_a burrow_b)
set(BURROW_GRAPH_burrow_a_DIR "a")
set(BURROW_GRAPH_burrow_a_SOURCES a/a.cpp)
set(BURROW_GRAPH_burrow_b_DIR "b")
set(BURROW_GRAPH_burrow_b_SOURCES b/b.cpp)
set(BURROW_GRAPH_burrow_a_PUBLIC burrow_b)
