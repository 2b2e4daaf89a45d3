# a and b link each other.
set(BURROW_GRAPH_LIBS burrow_a burrow_b)
set(BURROW_GRAPH_burrow_a_DIR "a")
set(BURROW_GRAPH_burrow_a_SOURCES a/a.cpp)
set(BURROW_GRAPH_burrow_b_DIR "b")
set(BURROW_GRAPH_burrow_b_SOURCES b/b.cpp)
set(BURROW_GRAPH_burrow_a_PUBLIC burrow_b)
set(BURROW_GRAPH_burrow_b_PRIVATE burrow_a)
