/*
 * Joins tag, text and newline into one string before a single WriteWhole call.
 */
#include "platform/http_server/output.hpp"

#include <string>

namespace platform::http {

void WriteNote(int fd, std::string_view text) {
    std::string line(SERVER_TAG);
    line.append(" ").append(text).append("\n");
    WriteWhole(fd, line);
}

}  // namespace platform::http
