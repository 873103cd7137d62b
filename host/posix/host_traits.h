// The POSIX backend's traits, included by host/paths.h after HostTraits.
#pragma once

inline constexpr HostTraits host_traits = {false, false, '/', 125, true};
