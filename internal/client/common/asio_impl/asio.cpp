// Asio's non-template code, compiled once for the whole program (every unit is built with
// BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
