// For the stream units only: keeps this template out of the widely included stream headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <utility>

namespace burrow::detail {

// The TCP stream posts completions with blocking.never, which the erased handler's own executor
// type cannot express; the stream's executor, the one every caller's task runs on, can.
template <class Handler>
auto bound(Handler handler, const boost::asio::any_io_executor& ex) {
  return boost::asio::bind_executor(ex, std::move(handler));
}

}  // namespace burrow::detail
