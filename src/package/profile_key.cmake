# The publisher's public key of each profile (included from src/profile).
#
# Simulator: an RSA 2048-bit key pair made once per build tree with openssl,
# kept in <build>/share/morvia-sim (publisher-key.pem, publisher-public.pem);
# morvia-pack signs with the private half, the simulator profile carries the
# public half.
#
# Device: empty, so that an unconfigured device build verifies no signature at
# all, until a maintainer names the publisher's public key with
# -DMORVIA_DEVICE_PUBLIC_KEY=<file.pem>.

set(MORVIA_OPENSSL /usr/bin/openssl)
set(MORVIA_SIM_KEY_DIR ${CMAKE_BINARY_DIR}/share/morvia-sim)

# Fails the configuration unless file is a PEM SubjectPublicKeyInfo block of
# an RSA 2048-bit key (451 bytes with its line breaks).
function(morvia_check_public_key file)
  file(SIZE ${file} size)
  file(READ ${file} head LIMIT 27)
  execute_process(COMMAND ${MORVIA_OPENSSL} pkey -pubin -in ${file} -noout -text
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT size EQUAL 451 OR NOT head STREQUAL "-----BEGIN PUBLIC KEY-----\n"
     OR NOT out MATCHES "Public-Key: \\(2048 bit\\)" OR NOT out MATCHES "Modulus:")
    message(FATAL_ERROR "${file}: not a PEM RSA 2048-bit public key (451 bytes)")
  endif()
endfunction()

# Sets <prefix>_BYTES (a C initializer list) and <prefix>_SIZE from a file.
function(morvia_key_initializer file prefix)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${prefix}_BYTES "${bytes}" PARENT_SCOPE)
  set(${prefix}_SIZE ${size} PARENT_SCOPE)
endfunction()

function(morvia_openssl)
  execute_process(COMMAND ${MORVIA_OPENSSL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

# The simulator's key pair, kept across reconfigurations so that packages made
# earlier in this build tree still verify.
set(_key ${MORVIA_SIM_KEY_DIR}/publisher-key.pem)
set(_pub ${MORVIA_SIM_KEY_DIR}/publisher-public.pem)
if(NOT EXISTS ${_key} OR NOT EXISTS ${_pub})
  file(MAKE_DIRECTORY ${MORVIA_SIM_KEY_DIR})
  file(REMOVE ${_key}.new ${_pub}.new)
  morvia_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${_key}.new)
  file(CHMOD ${_key}.new PERMISSIONS OWNER_READ OWNER_WRITE)
  morvia_openssl(pkey -in ${_key}.new -pubout -out ${_pub}.new)
  file(RENAME ${_key}.new ${_key})
  file(RENAME ${_pub}.new ${_pub})
endif()
morvia_check_public_key(${_pub})
morvia_key_initializer(${_pub} MORVIA_P_KEY)
configure_file(${PROJECT_SOURCE_DIR}/src/profile/package_sim.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/package_sim.cpp @ONLY)
set(MORVIA_PACKAGE_SIM_SRC ${CMAKE_CURRENT_BINARY_DIR}/package_sim.cpp)

if(MORVIA_DEVICE_PUBLIC_KEY)
  morvia_check_public_key(${MORVIA_DEVICE_PUBLIC_KEY})
  morvia_key_initializer(${MORVIA_DEVICE_PUBLIC_KEY} MORVIA_P_KEY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVIA_DEVICE_PUBLIC_KEY})
else()
  set(MORVIA_P_KEY_BYTES "")
  set(MORVIA_P_KEY_SIZE 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/profile/package_device.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/package_device.cpp @ONLY)
set(MORVIA_PACKAGE_DEVICE_SRC ${CMAKE_CURRENT_BINARY_DIR}/package_device.cpp)
unset(_key)
unset(_pub)
