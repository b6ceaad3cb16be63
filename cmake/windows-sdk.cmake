# What the Windows build ships beside Brevoxa_SM.dll: the .def and the
# import libraries of its architecture, and a version resource in each
# binary.
#
#   SDSC_WINDOWS_ARCH   x86 or x64, the name of the architecture in the
#                       release archive
#   SDSC_DEF_FILE       the .def of this architecture
#   sdsc_add_version_resource(TARGET FILE_NAME DESCRIPTION FILE_TYPE)
#   sdsc_add_import_libraries(TARGET)
enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(SDSC_WINDOWS_ARCH x64)
  set(SDSC_LLVM_DLLTOOL_MACHINE i386:x86-64)
else()
  set(SDSC_WINDOWS_ARCH x86)
  set(SDSC_LLVM_DLLTOOL_MACHINE i386)
endif()

# src/exports/Brevoxa_SM.def names each x86 export with the bytes it removes
# from the stack (SDSCConnectDev_SM@8). x64 has one calling convention and no
# decoration: its .def is the same list without the @N, made from that one.
if(SDSC_WINDOWS_ARCH STREQUAL x64)
  set(SDSC_DEF_FILE ${PROJECT_BINARY_DIR}/Brevoxa_SM.def)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/exports/Brevoxa_SM.def sdsc_def_exports REGEX "^[ \t]+SDSC")
  set(sdsc_def "; The twelve exports of the x64 DLL, as ordinals 1 to 12 in alphabetical order.\n")
  string(APPEND sdsc_def "LIBRARY Brevoxa_SM.dll\nEXPORTS\n")
  foreach(line IN LISTS sdsc_def_exports)
    string(REGEX REPLACE "@[0-9]+ " " " line "${line}")
    string(APPEND sdsc_def "${line}\n")
  endforeach()
  # Rewritten only when it changes, so that the DLL is not linked again for nothing.
  file(WRITE ${SDSC_DEF_FILE}.new "${sdsc_def}")
  configure_file(${SDSC_DEF_FILE}.new ${SDSC_DEF_FILE} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports/Brevoxa_SM.def)
else()
  set(SDSC_DEF_FILE ${PROJECT_SOURCE_DIR}/src/exports/Brevoxa_SM.def)
endif()

# A VERSIONINFO resource: file and product version from the project's
# version, the original file name and a description.
function(sdsc_add_version_resource target file_name description file_type)
  set(SDSC_RC_FILE_NAME ${file_name})
  set(SDSC_RC_DESCRIPTION ${description})
  set(SDSC_RC_FILE_TYPE ${file_type})
  get_filename_component(SDSC_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Two import libraries beside the DLL:
#   libBrevoxa_SM.dll.a  mingw's format. On x64 the linker's own. On x86 made
#                        by dlltool -k from the .def: its symbols keep the
#                        decoration (_SDSCConnectDev_SM@8) that callers of the
#                        header's __stdcall refer to, and import the
#                        undecorated names.
#   Brevoxa_SM.lib       Microsoft's format (short import members), for the
#                        Visual Studio linker, made by llvm-dlltool: on x86
#                        its symbols are the decorated names too, each
#                        importing the undecorated export.
function(sdsc_add_import_libraries target)
  find_program(SDSC_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(ms_lib $<TARGET_FILE_DIR:${target}>/Brevoxa_SM.lib)
  if(SDSC_WINDOWS_ARCH STREQUAL x86)
    find_program(SDSC_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${SDSC_DLLTOOL} -k -d ${SDSC_DEF_FILE} -D Brevoxa_SM.dll -l $<TARGET_LINKER_FILE:${target}>
      COMMAND ${SDSC_LLVM_DLLTOOL} -m ${SDSC_LLVM_DLLTOOL_MACHINE} -k -d ${SDSC_DEF_FILE} -D Brevoxa_SM.dll -l ${ms_lib}
      VERBATIM)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${SDSC_LLVM_DLLTOOL} -m ${SDSC_LLVM_DLLTOOL_MACHINE} -d ${SDSC_DEF_FILE} -D Brevoxa_SM.dll -l ${ms_lib}
      VERBATIM)
  endif()
endfunction()

# The pieces of the release archive (scripts/windows-archive.sh) that depend
# on this build, in windows-sdk/ of the build tree: the pkg-config file of
# this architecture, for ARCH/lib/pkgconfig/ beside the archive's shared
# include/, and the version file of the archive's CMake package, which
# serves both architectures.
function(sdsc_write_windows_sdk_files)
  set(SDSC_PC_TO_PREFIX ../../..)
  set(CMAKE_INSTALL_LIBDIR ${SDSC_WINDOWS_ARCH}/lib)
  set(CMAKE_INSTALL_INCLUDEDIR include)
  set(SDSC_PC_LIBRARY_NAME Brevoxa_SM)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/brevoxa_sm.pc.in ${PROJECT_BINARY_DIR}/windows-sdk/brevoxa_sm.pc @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/windows-sdk/brevoxa_smConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
endfunction()
sdsc_write_windows_sdk_files()
