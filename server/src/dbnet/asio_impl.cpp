// The one translation unit that compiles the runtime library's non-template code (the build
// defines BOOST_ASIO_SEPARATE_COMPILATION for every user of dbnet/asio.h).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
