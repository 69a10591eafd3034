// Boost.JSON built into this library from its headers: Debian has no static
// library of it for every architecture the program is built for.
#include <boost/json/src.hpp>
