// <regex> for the tests. Under ASan and UBSan (-O1), GCC 12 warns falsely inside libstdc++'s
// regex compiler (-Wmaybe-uninitialized on the move of a state's std::function); the warning is
// off for these headers alone, which must therefore be the first to include <regex>. Clang has
// no such warning.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
