# Identification data of the native program in each profile (included from
# src/profile/CMakeLists.txt; declared in src/native/profile_data.h).
#
# Device: what a maintainer sets in the device profile file, else placeholders
# that never match:
#   MORVIA_P_NATIVE_DIGESTS      seven SHA-256 digest texts, stock rows 0 to 6
#   MORVIA_P_NATIVE_CODE_CHECKS  nineteen OFFSET:LENGTH:HEX machine-code checks
#   MORVIA_P_NATIVE_TABLE_A      program-header table A, 512 hexadecimal characters
#   MORVIA_P_NATIVE_TABLE_B      program-header table B, likewise
# Simulator: the region data of native_sim.cpp.in, and the digests of the fake
# native program's padded copies, made at build time because the fake is
# built then.

set(_ph "${MORVIA_P_PLACEHOLDER}")

# ---- device ----
if(NOT DEFINED MORVIA_P_NATIVE_DIGESTS)
  set(MORVIA_P_NATIVE_DIGESTS ${_ph} ${_ph} ${_ph} ${_ph} ${_ph} ${_ph} ${_ph})
else()
  foreach(_d IN LISTS MORVIA_P_NATIVE_DIGESTS)
    if(NOT _d MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "MORVIA_P_NATIVE_DIGESTS: not a digest text: ${_d}")
    endif()
    string(LENGTH "${_d}" _n)
    if(NOT _n EQUAL 64)
      message(FATAL_ERROR "MORVIA_P_NATIVE_DIGESTS: not a digest text: ${_d}")
    endif()
  endforeach()
endif()
list(LENGTH MORVIA_P_NATIVE_DIGESTS _n)
if(NOT _n EQUAL 7)
  message(FATAL_ERROR "MORVIA_P_NATIVE_DIGESTS must name 7 digests, not ${_n}")
endif()
set(MORVIA_NATIVE_DIGESTS_INIT "")
foreach(_d IN LISTS MORVIA_P_NATIVE_DIGESTS)
  string(APPEND MORVIA_NATIVE_DIGESTS_INIT "    \"${_d}\",\n")
endforeach()

# A maintainer's check must be one the program can use: LENGTH 1 to 256 bytes
# and HEX exactly those bytes in lowercase hexadecimal. A malformed one would
# never match, and the build would refuse every native program without a word.
set(_code_checks_supplied OFF)
if(DEFINED MORVIA_P_NATIVE_CODE_CHECKS)
  set(_code_checks_supplied ON)
endif()
if(NOT DEFINED MORVIA_P_NATIVE_CODE_CHECKS)
  set(MORVIA_P_NATIVE_CODE_CHECKS "")
  foreach(_i RANGE 1 19)
    list(APPEND MORVIA_P_NATIVE_CODE_CHECKS "0:32:${_ph}")
  endforeach()
endif()
list(LENGTH MORVIA_P_NATIVE_CODE_CHECKS _n)
if(NOT _n EQUAL 19)
  message(FATAL_ERROR "MORVIA_P_NATIVE_CODE_CHECKS must hold 19 checks, not ${_n}")
endif()
set(MORVIA_NATIVE_CODE_CHECKS_INIT "")
foreach(_c IN LISTS MORVIA_P_NATIVE_CODE_CHECKS)
  if(NOT _c MATCHES "^([0-9]+):([0-9]+):([^:\"\\\\]+)$")
    message(FATAL_ERROR "MORVIA_P_NATIVE_CODE_CHECKS: not OFFSET:LENGTH:HEX: ${_c}")
  endif()
  set(_offset ${CMAKE_MATCH_1})
  set(_length ${CMAKE_MATCH_2})
  set(_hex ${CMAKE_MATCH_3})
  if(_code_checks_supplied)
    string(LENGTH "${_hex}" _len)
    math(EXPR _want "2 * ${_length}")
    if(_length LESS 1 OR _length GREATER 256 OR NOT _hex MATCHES "^[0-9a-f]+$"
       OR NOT _len EQUAL _want)
      message(FATAL_ERROR "MORVIA_P_NATIVE_CODE_CHECKS: HEX must be LENGTH (1 to 256) bytes "
                          "in lowercase hexadecimal: ${_c}")
    endif()
  endif()
  string(APPEND MORVIA_NATIVE_CODE_CHECKS_INIT "    {${_offset}, ${_length}, \"${_hex}\"},\n")
endforeach()

foreach(_t A B)
  if(NOT DEFINED MORVIA_P_NATIVE_TABLE_${_t})
    set(MORVIA_P_NATIVE_TABLE_${_t} "${_ph}")
  elseif(NOT MORVIA_P_NATIVE_TABLE_${_t} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "MORVIA_P_NATIVE_TABLE_${_t}: not hexadecimal")
  else()
    string(LENGTH "${MORVIA_P_NATIVE_TABLE_${_t}}" _len)
    if(NOT _len EQUAL 512)
      message(FATAL_ERROR "MORVIA_P_NATIVE_TABLE_${_t}: 512 hexadecimal characters expected, not ${_len}")
    endif()
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/src/profile/native_device.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/native_device.cpp @ONLY)
target_sources(morvia_profile_device PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/native_device.cpp)

# ---- simulator ----
configure_file(${PROJECT_SOURCE_DIR}/src/profile/native_sim.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/native_sim.cpp @ONLY)
set(_digests ${CMAKE_CURRENT_BINARY_DIR}/native_sim_digests.cpp)
if(MORVIA_TOOLS)
  set(MORVIA_SIM_NATIVE_DIR ${CMAKE_BINARY_DIR}/share/morvia-sim/native
      CACHE INTERNAL "The fake native program's padded copies")
  set(_copies "")
  foreach(_r RANGE 0 6)
    list(APPEND _copies ${MORVIA_SIM_NATIVE_DIR}/bdpprog.row${_r})
  endforeach()
  add_custom_command(
    OUTPUT ${_digests} ${_copies}
    COMMAND ${CMAKE_COMMAND} -DFAKE=$<TARGET_FILE:morvia-fake-native>
            -DOUT_DIR=${MORVIA_SIM_NATIVE_DIR} -DOUTPUT=${_digests}
            -P ${PROJECT_SOURCE_DIR}/tools/fake-native/pad.cmake
    DEPENDS morvia-fake-native ${PROJECT_SOURCE_DIR}/tools/fake-native/pad.cmake
    COMMENT "Padding the fake native program to the stock build sizes"
    VERBATIM)
else()
  # Without the tools there is no fake to identify: placeholders, as on a device.
  set(_init "")
  foreach(_i RANGE 1 7)
    string(APPEND _init "    \"${_ph}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT ${_digests} CONTENT
       "#include \"native/profile_data.h\"\n\nconst char* const native_identity_digests[kNativeStockRows] = {\n${_init}};\n")
endif()
target_sources(morvia_profile_sim PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/native_sim.cpp ${_digests})
unset(_ph)
unset(_digests)
unset(_copies)
unset(_init)
