# The 32-bit Windows set, the programs users install (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KVLB_WIN_ARCH i686)
set(KVLB_PE_MINOR 1)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
