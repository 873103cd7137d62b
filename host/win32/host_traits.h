// The Win32 backend's traits, included by host/paths.h after HostTraits.
#pragma once

inline constexpr HostTraits host_traits = {true, true, '\\', 65535, false};
