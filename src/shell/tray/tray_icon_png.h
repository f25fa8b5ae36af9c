/*
 * Declares a byte array with its length alongside, because an extern array without a bound has no
 * sizeof.
 */
#pragma once
#include <cstddef>
#include <cstdint>

namespace qova_desktop_app_lib::tray {

extern const std::uint8_t kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

}  // namespace qova_desktop_app_lib::tray
