#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace testsupport {

// The value of `key` in the query of a request target, with the query-component escaping
// ("+" for a space, %XX) undone; "<absent>" when the key is not there.
inline std::string QueryValue(std::string_view target, std::string_view key) {
    const auto query = target.substr(std::min(target.find('?'), target.size() - 1) + 1);
    for (std::size_t start = 0; start <= query.size();) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto pair = query.substr(start, end - start);
        if (pair.substr(0, pair.find('=')) == key) {
            std::string value;
            const auto raw = pair.substr(std::min(pair.find('='), pair.size() - 1) + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    value.push_back(' ');
                } else if (raw[i] == '%' && i + 2 < raw.size()) {
                    value.push_back(static_cast<char>(
                        std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
                    i += 2;
                } else {
                    value.push_back(raw[i]);
                }
            }
            return value;
        }
        start = end + 1;
    }
    return "<absent>";
}

}  // namespace testsupport
