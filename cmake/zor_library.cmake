# One static library per source folder. Every .cpp of the folder (not of its sub-folders)
# belongs to it, so adding a file needs no edit here.
set(ZOR_LIBRARIES "" CACHE INTERNAL "")

function(zor_library name)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(APPEND _sources ${ARGN})
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen ${CMAKE_BINARY_DIR}/gen/proto)
    target_link_libraries(${name} PUBLIC zor_deps)
    set(ZOR_LIBRARIES ${ZOR_LIBRARIES} ${name} CACHE INTERNAL "")
  endif()
endfunction()
