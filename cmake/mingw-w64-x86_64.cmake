# The same source as 64-bit Windows programs, run under a 64-bit Wine on machines that execute no
# 32-bit code (see mingw-w64.cmake). The 32-bit set stays what users install.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KVLB_WIN_ARCH x86_64)
set(KVLB_PE_MINOR 2)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
