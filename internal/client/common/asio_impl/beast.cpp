// Beast's non-template code (HTTP parser, WebSocket framing, deflate), compiled once for the
// whole program (every unit is built with BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
