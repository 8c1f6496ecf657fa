# Makes the padded copies of the fake native program, one per stock build row,
# and the simulator profile's digests of them. Run as a script at build time:
#   cmake -DFAKE=<fake> -DOUT_DIR=<dir> -DOUTPUT=<digests.cpp> -P pad.cmake
#
# A copy is the fake itself, zero bytes up to the row's size, and a trailer
# that tells the running copy which row it stands for and so which memory
# layout it must keep its home-screen state in. Every row's copy differs in its
# trailer, so each row has a digest of its own.

foreach(_v FAKE OUT_DIR OUTPUT)
  if(NOT ${_v})
    message(FATAL_ERROR "pad.cmake: ${_v} is not set")
  endif()
endforeach()

# Row: layout index and size of the stock build, as the identification expects.
set(_layouts 1 1 2 3 4 5 6)
set(_sizes 19400116 19360584 19360584 19360584 19364680 19360584 19364680)

file(MAKE_DIRECTORY ${OUT_DIR})
file(SIZE ${FAKE} _fake_size)
set(_rows "")
foreach(_row RANGE 0 6)
  list(GET _layouts ${_row} _layout)
  list(GET _sizes ${_row} _size)
  set(_trailer "#morvia-fake-native row=${_row} layout=${_layout}\n")
  string(LENGTH "${_trailer}" _trailer_size)
  math(EXPR _pad "${_size} - ${_trailer_size}")
  if(_fake_size GREATER _pad)
    message(FATAL_ERROR "pad.cmake: ${FAKE} (${_fake_size} bytes) is larger than row ${_row}")
  endif()
  set(_out ${OUT_DIR}/bdpprog.row${_row})
  file(REMOVE ${_out}.new)
  file(COPY_FILE ${FAKE} ${_out}.new)
  execute_process(COMMAND truncate -s ${_pad} ${_out}.new RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pad.cmake: cannot pad ${_out}.new")
  endif()
  file(APPEND ${_out}.new "${_trailer}")
  file(SIZE ${_out}.new _got)
  if(NOT _got EQUAL _size)
    message(FATAL_ERROR "pad.cmake: ${_out}.new has ${_got} bytes, not ${_size}")
  endif()
  file(CHMOD ${_out}.new PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${_out}.new ${_out})
  file(SHA256 ${_out} _digest)
  string(APPEND _rows "    \"${_digest}\",  // row ${_row}: ${_size} bytes, layout ${_layout}\n")
endforeach()

file(WRITE ${OUTPUT}.new
     "// Generated at build time by tools/fake-native/pad.cmake; do not edit.\n"
     "#include \"native/profile_data.h\"\n\n"
     "// Digests of the fake native program's padded copies in ${OUT_DIR}.\n"
     "const char* const native_identity_digests[kNativeStockRows] = {\n"
     "${_rows}};\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
