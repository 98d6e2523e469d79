# SPDX-License-Identifier: MIT
# A macOS module linked as a dylib (-shared) rather than a bundle: zig's
# Mach-O linker crashes on -bundle, and Python's loader (dlopen) takes either.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared -Wl,-headerpad_max_install_names")
