# find_package(brevoxa_sm) from the Windows release archive (this file is in
# share/cmake/brevoxa_sm/ of the unpacked archive; CMAKE_PREFIX_PATH names
# the archive's folder). The imported target brevoxa_sm::brevoxa_sm is the
# DLL of the architecture being built, x86/ or x64/, with the import library
# of the toolchain: Brevoxa_SM.lib for Microsoft's linker (Visual Studio,
# clang-cl), libBrevoxa_SM.dll.a for mingw's; its include directory is the
# archive's include/.
get_filename_component(_brevoxa_sm_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_brevoxa_sm_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_brevoxa_sm_arch x86)
else()
  set(brevoxa_sm_FOUND FALSE)
  set(brevoxa_sm_NOT_FOUND_MESSAGE "Brevoxa_SM.dll is for 32-bit (x86) and 64-bit (x64) Windows programs only")
  return()
endif()
if(MINGW)
  set(_brevoxa_sm_implib "${_brevoxa_sm_root}/${_brevoxa_sm_arch}/lib/libBrevoxa_SM.dll.a")
else()
  set(_brevoxa_sm_implib "${_brevoxa_sm_root}/${_brevoxa_sm_arch}/lib/Brevoxa_SM.lib")
endif()

if(NOT TARGET brevoxa_sm::brevoxa_sm)
  add_library(brevoxa_sm::brevoxa_sm SHARED IMPORTED)
  set_target_properties(brevoxa_sm::brevoxa_sm PROPERTIES
    IMPORTED_LOCATION "${_brevoxa_sm_root}/${_brevoxa_sm_arch}/bin/Brevoxa_SM.dll"
    IMPORTED_IMPLIB "${_brevoxa_sm_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_brevoxa_sm_root}/include")
endif()
unset(_brevoxa_sm_root)
unset(_brevoxa_sm_arch)
unset(_brevoxa_sm_implib)
