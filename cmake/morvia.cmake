# One static library per source folder. Dependencies name only lower layers,
# so a lower layer cannot reach a higher one.
function(morvia_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(morvia_${name} STATIC ${_srcs})
  target_include_directories(morvia_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(morvia_${name} SYSTEM PUBLIC ${RAPIDJSON_INCLUDE_DIR})
  foreach(dep IN LISTS L_DEPS)
    target_link_libraries(morvia_${name} PUBLIC morvia_${dep})
  endforeach()
endfunction()
