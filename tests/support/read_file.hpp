#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// The bytes of a file, or "" when it cannot be read (the caller's assertion says which).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef CARDBOT_FIXTURES
// The folder of the shared fixtures, or "" when the checkout has none beside it.
inline std::string Fixtures() { return CARDBOT_FIXTURES; }
#endif

}  // namespace testsupport
