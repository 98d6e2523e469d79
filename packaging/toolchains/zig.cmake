# SPDX-License-Identifier: MIT
# Cross-compiles with zig's clang (packaging/zig-c++) for the target in the
# environment's LUMO_ZIG_TARGET, e.g. aarch64-macos, x86_64-macos or
# x86_64-windows-gnu, which must stay set for the builds too (zig-c++ reads
# it at every compile); zig brings the target's libc headers and libc++.
set(LUMO_ZIG_TARGET "$ENV{LUMO_ZIG_TARGET}")
if(LUMO_ZIG_TARGET MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-darwin-rules.cmake")
elseif(LUMO_ZIG_TARGET MATCHES "windows")
  set(CMAKE_SYSTEM_NAME Windows)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${LUMO_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/../zig-c++")
# zig's own archiver, which writes the index that the Mach-O and COFF linkers read.
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/../zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/../zig-ranlib" CACHE FILEPATH "")
# Nothing of this machine's libraries or headers is found for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
