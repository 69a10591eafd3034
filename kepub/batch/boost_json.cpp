// Boost.JSON's compiled part, built here once for the whole program: Debian
// ships the library as headers only.
#include <boost/json/src.hpp>
