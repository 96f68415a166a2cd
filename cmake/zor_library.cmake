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
    # The sanitized build compiles the large libraries unoptimized over one
    # precompiled header of the library headers every file takes; its compile time,
    # not its run time, is what limits the CI run.
    if(ZOR_FUZZ AND name IN_LIST ZOR_FUZZ_PCH_LIBRARIES)
      target_compile_options(${name} PRIVATE -O0)
      target_precompile_headers(${name} PRIVATE
        <algorithm> <functional> <map> <memory> <mutex> <set> <string> <vector>
        <nlohmann/json.hpp> <spdlog/spdlog.h> <google/protobuf/message.h>)
    endif()
  endif()
endfunction()
