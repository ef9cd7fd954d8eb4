// Register access kinds.
//
// The hardware knows three ways of writing a configuration or value register,
// and the drivers keep them apart so that every access reads like the
// reference manual's description of it:
//
//   set_bits(reg, mask)    read-modify-write, ORs the mask in
//   clear_bits(reg, mask)  read-modify-write, ANDs the complement of the mask in
//   reg = value            plain store of the whole register
//
// The helpers also keep the code clear of compound assignment on volatile
// objects, which C++20 deprecates.
#ifndef TARNWICK_PLATFORM_REG_ACCESS_H
#define TARNWICK_PLATFORM_REG_ACCESS_H

#include <stdint.h>

#include <type_traits>

template <typename T>
inline void set_bits(volatile T& reg, std::type_identity_t<T> mask) noexcept {
  reg = static_cast<T>(reg | mask);
}

template <typename T>
inline void clear_bits(volatile T& reg, std::type_identity_t<T> mask) noexcept {
  reg = static_cast<T>(reg & static_cast<T>(~mask));
}

#endif  // TARNWICK_PLATFORM_REG_ACCESS_H
