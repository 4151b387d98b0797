// Node keys (node_key.h): the shared kind cell, key-text hashing and keyless key texts.
#include "tessel/node_key.h"

#include "support/brindle/hash.h"
#include "support/brindle/random.h"

namespace tessel {

const uint16_t* emptyNodeKind() {
  // Leaked on purpose: nodes anywhere in the process point at it until exit.
  static const uint16_t* const cell = new uint16_t(0);
  return cell;
}

uint64_t keyTextId(std::string_view keyText) { return brindle::hash::hashStringSpooky64(keyText); }

std::string missingKeyText() {
  brindle::ThreadLocalPRNG generator;
  return "MISSING_KEY_" + std::to_string(generator());
}

}  // namespace tessel
