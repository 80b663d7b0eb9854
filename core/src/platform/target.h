// Which operating system the programs are built for, for the few texts and
// defaults that differ (data folders, advice lines); everything else goes
// through the platform layer.
#pragma once

namespace pellor::os {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace pellor::os
