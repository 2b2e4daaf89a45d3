// The short names the devserver's scripted test clients and the relay benchmark write their
// Asio, Beast and JSON code with; `using namespace devserver::test::names;` brings them in.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace boost::beast::http {}
namespace boost::beast::websocket {}
namespace boost::json {}

namespace devserver::test::names {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

}  // namespace devserver::test::names
