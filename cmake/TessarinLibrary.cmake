# tessarin_library(NAME DIR [EXCLUDE files...] [LIBS libs...])
# Builds a static library from the .cpp files directly in DIR; a folder without sources gives no library.
set(TESSARIN_LIBRARIES "" CACHE INTERNAL "")
function(tessarin_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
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
  set(TESSARIN_LIBRARIES ${TESSARIN_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Links every area library whole (static registrations must not be dropped by the linker).
function(tessarin_link_whole target)
  # One whole-archive group: the same libraries also arrive again, plainly, as dependencies of each other;
  # repeated after the group they add nothing, whereas a second whole-archive copy would define everything twice.
  if(TESSARIN_LIBRARIES)
    target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${TESSARIN_LIBRARIES} -Wl,--no-whole-archive)
  endif()
endfunction()
