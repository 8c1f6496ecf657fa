# Boot overlay data of each profile (included from src/profile/CMakeLists.txt;
# declared in src/boot/profile_data.h).
#
# Device: what a maintainer sets in the device profile file, else placeholders
# that never match. Each value is a SHA-256 digest text (64 lowercase hex):
#   MORVIA_P_BOOT_WRAPPER        the overlay's etc/autostart_wrap.sh
#   MORVIA_P_BOOT_STOCK_STARTUP  the overlay's factory autostart.sh
#   MORVIA_P_BOOT_FENRA          the two known Fenra blocks of autostart.sh,
#                                "# OPPO_FENRA_BEGIN_V1" through "# OPPO_FENRA_END_V1"
#   MORVIA_P_BOOT_STARTERS       seven start.sh files of earlier releases
#   MORVIA_P_BOOT_LEGACY         autostart.sh as the earlier installer left it
# Simulator: the digests of the simulator's fixture files, taken at configure
# time; editing a fixture reconfigures.

set(_ph "${MORVIA_P_PLACEHOLDER}")

function(_morvia_boot_digests var count)
  if(NOT DEFINED ${var})
    set(_v "")
    foreach(_i RANGE 1 ${count})
      list(APPEND _v "${_ph}")
    endforeach()
    set(${var} "${_v}" PARENT_SCOPE)
    return()
  endif()
  list(LENGTH ${var} _n)
  if(NOT _n EQUAL ${count})
    message(FATAL_ERROR "${var} must name ${count} digest(s), not ${_n}")
  endif()
  foreach(_d IN LISTS ${var})
    string(LENGTH "${_d}" _len)
    if(NOT _d MATCHES "^[0-9a-f]+$" OR NOT _len EQUAL 64)
      message(FATAL_ERROR "${var}: not a digest text: ${_d}")
    endif()
  endforeach()
endfunction()

function(_morvia_boot_init out)
  set(_s "")
  foreach(_d IN LISTS ARGN)
    string(APPEND _s "    \"${_d}\",\n")
  endforeach()
  set(${out} "${_s}" PARENT_SCOPE)
endfunction()

# ---- device ----
_morvia_boot_digests(MORVIA_P_BOOT_WRAPPER 1)
_morvia_boot_digests(MORVIA_P_BOOT_STOCK_STARTUP 1)
_morvia_boot_digests(MORVIA_P_BOOT_FENRA 2)
_morvia_boot_digests(MORVIA_P_BOOT_STARTERS 7)
_morvia_boot_digests(MORVIA_P_BOOT_LEGACY 1)
set(MORVIA_BOOT_WRAPPER "${MORVIA_P_BOOT_WRAPPER}")
set(MORVIA_BOOT_STOCK_STARTUP "${MORVIA_P_BOOT_STOCK_STARTUP}")
_morvia_boot_init(MORVIA_BOOT_FENRA_INIT ${MORVIA_P_BOOT_FENRA})
_morvia_boot_init(MORVIA_BOOT_STARTERS_INIT ${MORVIA_P_BOOT_STARTERS})
set(MORVIA_BOOT_LEGACY "${MORVIA_P_BOOT_LEGACY}")
configure_file(${PROJECT_SOURCE_DIR}/src/profile/boot_device.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/boot_device.cpp @ONLY)
target_sources(morvia_profile_device PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/boot_device.cpp)

# ---- simulator ----
set(_sim ${PROJECT_SOURCE_DIR}/tools/morvia-sim)
set(_files
    ${_sim}/overlay/jb_overlay/etc/autostart_wrap.sh
    ${_sim}/overlay/jb_overlay/autostart.sh
    ${_sim}/fixtures/fenra-block-1.sh
    ${_sim}/fixtures/fenra-block-2.sh
    ${_sim}/fixtures/starter-1.sh
    ${_sim}/fixtures/starter-2.sh
    ${_sim}/fixtures/starter-3.sh
    ${_sim}/fixtures/starter-4.sh
    ${_sim}/fixtures/starter-5.sh
    ${_sim}/fixtures/starter-6.sh
    ${_sim}/fixtures/starter-7.sh
    ${_sim}/fixtures/legacy-autostart.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_files})
set(_digests "")
foreach(_f IN LISTS _files)
  file(SHA256 ${_f} _d)
  list(APPEND _digests ${_d})
endforeach()
list(GET _digests 0 MORVIA_BOOT_WRAPPER)
list(GET _digests 1 MORVIA_BOOT_STOCK_STARTUP)
list(SUBLIST _digests 2 2 _fenra)
list(SUBLIST _digests 4 7 _starters)
list(GET _digests 11 MORVIA_BOOT_LEGACY)
_morvia_boot_init(MORVIA_BOOT_FENRA_INIT ${_fenra})
_morvia_boot_init(MORVIA_BOOT_STARTERS_INIT ${_starters})
configure_file(${PROJECT_SOURCE_DIR}/src/profile/boot_sim.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/boot_sim.cpp @ONLY)
target_sources(morvia_profile_sim PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/boot_sim.cpp)

unset(_ph)
unset(_sim)
unset(_files)
unset(_digests)
unset(_fenra)
unset(_starters)
