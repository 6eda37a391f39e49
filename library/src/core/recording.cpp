/*
 * Computes an exchange's digest by feeding a fixed tag, the address and the body to SHA-256,
 * joined by LF.
 */
#include "core/recording.hpp"

#include "core/digest.hpp"

namespace corvantis::core::recording {

std::string Exchange::digest() const {
  digest::Sha256 sha;
  sha.update("ostrivel\n").update(url).update("\n").update(body);
  return digest::hex(sha.finish());
}

}  // namespace corvantis::core::recording
