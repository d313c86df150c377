# tessarin_library(NAME DIR LAYER n [EXCLUDE files...] [LIBS libs...])
# Builds a static library from the .cpp files directly in DIR; a folder without sources gives no library.
# LAYER is the folder's rank in the layer order (0 = base); LIBS names the libraries of the layers below that
# it builds on, and outside libraries.
set(TESSARIN_LIBRARIES "" CACHE INTERNAL "")
function(tessarin_library name dir)
  cmake_parse_arguments(ARG "" "LAYER" "EXCLUDE;LIBS" ${ARGN})
  if(NOT DEFINED ARG_LAYER)
    message(FATAL_ERROR "tessarin_library(${name}): LAYER missing")
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  foreach(_ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_SOURCE_DIR}/${dir}/${_ex})
  endforeach()
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  if(TESSARIN_UNITY)
    # Unity batches: the names every source keeps file-local (its logger and option table) are renamed per source
    # by the id CMake defines before including it; sources with other clashing file-local names stay apart.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARIN_UNITY}
      UNITY_BUILD_UNIQUE_ID TESSARIN_UNITY_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#define TESSARIN_UNITY_CAT2(a, b) a##b\n#define TESSARIN_UNITY_CAT(a, b) TESSARIN_UNITY_CAT2(a, b)\n#define logger TESSARIN_UNITY_CAT(logger_, TESSARIN_UNITY_ID)\n#define kOptions TESSARIN_UNITY_CAT(kOptions_, TESSARIN_UNITY_ID)\n#define kNoOptions TESSARIN_UNITY_CAT(kNoOptions_, TESSARIN_UNITY_ID)\n#define kUsage TESSARIN_UNITY_CAT(kUsage_, TESSARIN_UNITY_ID)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef logger\n#undef kOptions\n#undef kNoOptions\n#undef kUsage")
    foreach(_src ${_srcs})
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_src})
      if(_rel IN_LIST TESSARIN_UNITY_APART)
        set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # Programs link every area library whole (tessarin_link_whole). An area library therefore takes from the
  # area libraries it builds on only their include paths and outside libraries: linking them here as well
  # would put them on the link line a second time, plainly or whole, which CMake or the linker refuse.
  # The outside libraries are resolved here, at configure time, into TESSARIN_OUTSIDE_LIBS: a generator
  # expression naming another area's link libraries is not evaluated again when it is itself nested in one,
  # so a chain of three areas would leave it as literal text on the link line.
  set(_outside "")
  foreach(_lib ${ARG_LIBS})
    if(_lib IN_LIST TESSARIN_LIBRARIES)
      target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>)
      get_target_property(_libs ${_lib} TESSARIN_OUTSIDE_LIBS)
      if(_libs)
        list(APPEND _outside ${_libs})
      endif()
    else()
      list(APPEND _outside ${_lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _outside)
  set_target_properties(${name} PROPERTIES TESSARIN_OUTSIDE_LIBS "${_outside}")
  if(_outside)
    target_link_libraries(${name} PUBLIC ${_outside})
  endif()
  set_target_properties(${name} PROPERTIES TESSARIN_LAYER ${ARG_LAYER})
  set(TESSARIN_LIBRARIES ${TESSARIN_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# tessarin_link_whole(TARGET [UPTO n])
# Links the area libraries whole (static registrations must not be dropped by the linker): all of them, or with
# UPTO only those of layer n and below, so that a test of one layer cannot lean on a higher one.
function(tessarin_link_whole target)
  cmake_parse_arguments(ARG "" "UPTO" "" ${ARGN})
  set(_libs "")
  foreach(_lib ${TESSARIN_LIBRARIES})
    get_target_property(_layer ${_lib} TESSARIN_LAYER)
    if(NOT DEFINED ARG_UPTO OR _layer LESS_EQUAL ARG_UPTO)
      list(APPEND _libs ${_lib})
    endif()
  endforeach()
  # One whole-archive group: the same libraries also arrive again, plainly, as dependencies of each other;
  # repeated after the group they add nothing, whereas a second whole-archive copy would define everything twice.
  if(_libs)
    target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${_libs} -Wl,--no-whole-archive)
  endif()
endfunction()

# The layer rank of a folder below src/ (as scripts/check-layers ranks it), or -1 for a folder of no layer.
function(tessarin_layer_of folder out)
  set(_rank -1)
  if(folder STREQUAL "base")
    set(_rank 0)
  elseif(folder STREQUAL "base/io" OR folder STREQUAL "base/http")
    set(_rank 1)
  elseif(folder STREQUAL "readdata/genome")
    set(_rank 2)
  elseif(folder STREQUAL "readdata/reads")
    set(_rank 3)
  elseif(folder STREQUAL "readdata/bam" OR folder STREQUAL "readdata/index")
    set(_rank 4)
  elseif(folder STREQUAL "readdata/filters")
    set(_rank 5)
  elseif(folder STREQUAL "readdata/variant" OR folder STREQUAL "readdata/cram")
    set(_rank 6)
  elseif(folder STREQUAL "algo")
    set(_rank 7)
  elseif(folder MATCHES "^algo/")
    set(_rank 8)
  elseif(folder STREQUAL "driver")
    set(_rank 9)
  endif()
  set(${out} ${_rank} PARENT_SCOPE)
endfunction()
