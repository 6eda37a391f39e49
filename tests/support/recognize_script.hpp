// A recognize text and the loopback answers that find three names in it, for tests of the
// recognition steps and of the recognize call.
#pragma once

#include <string_view>

#include "support/loopback.hpp"

namespace corvantis::testing {

// «Yesterday Ada Lovelace met Acme, Inc. in London.»: tokens Yesterday 0, Ada 1, Lovelace 2,
// met 3, Acme 4, «,» 5, Inc 6, «.» 7, in 8, London 9, «.» 10.
inline constexpr std::string_view kRecognizeText = "Yesterday Ada Lovelace met Acme, Inc. in London.";

// The loopback answers by the snippet each question quotes: step one tags Ada Lovelace, «Acme,
// Inc.» and London; the kind questions name PERSON, ORG and PLACE; the boundary question about
// «Acme, Inc.» leaves the full stop outside. Any other question gets its first option.
void answer_by_snippet(Loopback& backend);

}  // namespace corvantis::testing
