#pragma once
// The two release constants shown in the banners of kord and korsh.

#include <string_view>

namespace libkor {

inline constexpr std::string_view VERSION = "0.6.4";
// The project's web address; a build setting (CMake cache variable KORVANE_URL).
inline constexpr std::string_view URL = KORVANE_URL;

}  // namespace libkor
