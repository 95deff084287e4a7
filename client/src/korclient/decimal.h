#pragma once
// The clients' name for the shared decimal reader (see libkor/decimal.h), kept for the code
// that still includes it by this path: an optional leading '+', then one or more ASCII digits
// and nothing else, with a value that fits in T.

#include "libkor/decimal.h"

namespace korclient {

using libkor::parse_decimal;

}  // namespace korclient
