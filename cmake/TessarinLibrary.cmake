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
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set(TESSARIN_LIBRARIES ${TESSARIN_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Links every area library whole (static registrations must not be dropped by the linker).
function(tessarin_link_whole target)
  # Plain --whole-archive flags rather than $<LINK_LIBRARY:WHOLE_ARCHIVE>: the libraries also reach the link
  # through each other's dependencies, which CMake refuses to mix with the feature. The plain copies after
  # the whole ones add nothing, since every member is already in.
  set(_files "")
  foreach(_lib ${TESSARIN_LIBRARIES})
    list(APPEND _files "$<TARGET_FILE:${_lib}>")
  endforeach()
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${_files} -Wl,--no-whole-archive ${TESSARIN_LIBRARIES})
endfunction()
