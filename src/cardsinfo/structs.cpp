#include "cardsinfo/structs.hpp"

namespace cardsinfo {

std::string Card::getName() const {
    if (Layout != "transform") return Name;
    const auto at = Name.find("//");
    if (at == std::string::npos) return Name;
    // Built from pieces rather than with replace(): g++ 12 -O2 warns falsely (-Wrestrict) there.
    std::string name;
    name.reserve(Name.size() - 1);
    name.append(Name, 0, at).append(1, '|').append(Name, at + 2);
    return name;
}

}  // namespace cardsinfo
