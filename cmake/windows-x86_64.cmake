# Cross-build of the Windows x86-64 programs with Debian's MinGW-w64 (posix thread model).
#   -DPELLOR_WINDOWS_DEPS=<prefix from scripts/setup-windows>  libsodium, ICU and GoogleTest
#   -DPELLOR_WINEPREFIX=<folder>                              Wine prefix for running the tests
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLOR_WINDOWS_DEPS PELLOR_WINEPREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(PELLOR_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PELLOR_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${PELLOR_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static Wine finds no libstdc++/libgcc/winpthread DLLs and the programs exit with 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# GCC 12 at -O0 with C++23 defines std::type_info::operator== twice (libstdc++.a tinfo.o).
set(CMAKE_EXE_LINKER_FLAGS_DEBUG_INIT "-Wl,--allow-multiple-definition")

if(PELLOR_WINEPREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PELLOR_WINEPREFIX} WINEDEBUG=-all /usr/lib/wine/wine64)
endif()
