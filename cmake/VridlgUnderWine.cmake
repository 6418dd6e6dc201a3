# The setup library VRIDLG is a Win32 DLL: it is cross-built with MinGW-w64 as a project of its
# own (setup/, toolchain cmake/mingw-i686.cmake) and its tests run under Wine through CTest.
include(ExternalProject)

find_program(VRIDLG_CROSS_CXX i686-w64-mingw32-g++-posix REQUIRED)
find_program(VRIDLG_WINE wine REQUIRED)
find_program(VRIDLG_XVFB Xvfb REQUIRED)

set(VRIDLG_BINARY_DIR ${CMAKE_BINARY_DIR}/setup)
ExternalProject_Add(vridlg
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/setup
  BINARY_DIR ${VRIDLG_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
             -DCMAKE_BUILD_TYPE=Debug
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

add_test(NAME vridlg_under_wine
         COMMAND ${PROJECT_SOURCE_DIR}/setup/tests/run-under-wine ${VRIDLG_BINARY_DIR}
                 ${VRIDLG_BINARY_DIR}/bin/vridlg_tests.exe)
# The tests share the Wine registry, so they run as one program, alone.
set_tests_properties(vridlg_under_wine PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
