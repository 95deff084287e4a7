// Boost.JSON is used header-only: its compiled part lives in exactly this one file.
#include <boost/json/src.hpp>
