// Boost.URL is compiled once for the launcher library, here.
#include <boost/url/src.hpp>
