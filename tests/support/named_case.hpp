#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

// A table row of a parameterised test prints as its name instead of a byte dump. Bring it into
// the namespace of the row types with `using testsupport::PrintTo;`.
template <class Case>
requires requires(const Case& c) { std::string_view(c.Name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

// Names each instance of a parameterised test after its table row, the last argument of
// INSTANTIATE_TEST_SUITE_P: `testsupport::CaseName()`. A failure then says which row it was.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(info.param.Name);
    }
};

// `text` as a test name may spell it: every byte but a letter or a digit becomes "_". For rows
// named by what they hold (a variable's name with blanks, a file name with dots and dashes).
inline std::string Identifier(std::string_view text) {
    std::string name(text);
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

}  // namespace testsupport
