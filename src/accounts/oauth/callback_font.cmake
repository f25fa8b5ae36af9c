# The font of the callback pages: the Latin subset of Onest (variable
# weights 100 to 900, OFL) from the npm package @fontsource-variable/onest,
# which scripts/deps installs under build/npm. Its bytes are compiled into
# the module as a generated header. Include after qova_app_module(oauth ...).
set(QOVA_ONEST_WOFF2
  "${CMAKE_SOURCE_DIR}/build/npm/node_modules/@fontsource-variable/onest/files/onest-latin-wght-normal.woff2"
  CACHE FILEPATH "The Onest Variable Latin WOFF2 file embedded in the callback pages")
if(NOT EXISTS "${QOVA_ONEST_WOFF2}")
  message(FATAL_ERROR "The callback-page font ${QOVA_ONEST_WOFF2} is missing; run scripts/deps.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QOVA_ONEST_WOFF2}")
file(READ "${QOVA_ONEST_WOFF2}" _qova_font_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _qova_font_bytes "${_qova_font_hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _qova_font_bytes "${_qova_font_bytes}")
set(_qova_font_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${_qova_font_dir}/callback_font_data.h" CONTENT
"// Generated from ${QOVA_ONEST_WOFF2}; do not edit.
#pragma once
inline constexpr unsigned char kOnestLatinWoff2[] = {
${_qova_font_bytes}
};
" @ONLY)
unset(_qova_font_hex)
unset(_qova_font_bytes)
target_include_directories(qova_mod_oauth PRIVATE "${_qova_font_dir}")
