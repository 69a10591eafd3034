// Boost.JSON's compiled part, built here once for every program: Debian ships
// it as headers only for some of the architectures we build for, and two
// copies in one program would clash.
#include <boost/json/src.hpp>
