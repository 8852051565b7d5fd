#pragma once

#include <ostream>
#include <string_view>

namespace testsupport {

// A table row of a parameterised test prints as its name instead of a byte dump. Bring it into
// the namespace of the row types with `using testsupport::PrintTo;`.
template <class Case>
requires requires(const Case& c) { std::string_view(c.Name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

}  // namespace testsupport
