# Modules: small shared libraries beside `driver` (in the build tree's top folder), each holding the code that
# calls one heavy outside library only a few runs need. The program is not linked with them: base/Module.h
# opens one at its first use, beside the running program or else in this build tree (which the test programs,
# built in tests/, rely on). Each exports only its `<name>_api` function.
# tessarin_module(NAME SOURCES files... LIBS libs... [INCLUDES dirs...])
function(tessarin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  if(ARG_INCLUDES)
    target_include_directories(${name} SYSTEM PRIVATE ${ARG_INCLUDES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(driver ${name})
endfunction()

# The random forests of the variant models (OpenCV's machine-learning module; it brings LAPACK, TBB and GL).
tessarin_module(tessarin_forest SOURCES src/algo/vmodel/forest/ForestModule.cpp
  LIBS ${OPENCV_ML_LIB} ${OPENCV_CORE_LIB} INCLUDES ${OPENCV_INCLUDE})
# The panel-of-normals file (HDF5's C++ interface; it brings curl and its TLS, ssh and directory libraries).
tessarin_module(tessarin_hdf5 SOURCES src/algo/cnv/hdf5/PonHdf5Module.cpp
  LIBS ${HDF5_CXX_LIBRARIES} ${HDF5_C_LIBRARIES} INCLUDES ${HDF5_INCLUDE_DIRS})

set_source_files_properties(${CMAKE_SOURCE_DIR}/src/base/Module.cpp PROPERTIES
  COMPILE_DEFINITIONS TESSARIN_MODULE_BUILD_DIR="${CMAKE_BINARY_DIR}")
