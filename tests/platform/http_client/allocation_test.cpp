// The client when libcurl cannot allocate: a binary of its own, because libcurl takes its
// allocator once per process, before anything else in it uses libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "platform/http_client/client.hpp"
#include "support/named_case.hpp"
#include "support/run.hpp"

namespace {

namespace http = platform::http;
using platform::Errc;
using testsupport::PrintTo;

// Which of libcurl's allocations on the test's own thread fail; the client's worker thread and
// everything outside libcurl allocate as usual.
enum class Fault { None, Everything, HeaderCopy };
thread_local Fault FAULT = Fault::None;

// The one request header whose copy fails under Fault::HeaderCopy (curl_slist_append copies it).
constexpr std::string_view MARKER = "X-Allocation: fails";

void* tryMalloc(std::size_t n) { return FAULT == Fault::Everything ? nullptr : std::malloc(n); }
void release(void* p) { std::free(p); }
void* tryRealloc(void* p, std::size_t n) {
    return FAULT == Fault::Everything ? nullptr : std::realloc(p, n);
}
char* tryStrdup(const char* s) {
    if (FAULT == Fault::Everything || (FAULT == Fault::HeaderCopy && s == MARKER)) return nullptr;
    return ::strdup(s);
}
void* tryCalloc(std::size_t count, std::size_t size) {
    return FAULT == Fault::Everything ? nullptr : std::calloc(count, size);
}

// Before main, so before any Client's GlobalInit (which then finds libcurl set up already).
const bool ALLOCATOR_INSTALLED = curl_global_init_mem(CURL_GLOBAL_DEFAULT, tryMalloc, release,
                                                      tryRealloc, tryStrdup, tryCalloc) == CURLE_OK;

struct AllocationCase {
    const char* Name;
    Fault Inject;
    std::vector<std::string> Headers;
};

const AllocationCase ALLOCATION_CASES[] = {
    {"EasyHandle", Fault::Everything, {}},  // curl_easy_init returns null
    {"HeaderList", Fault::HeaderCopy, {"Accept: application/json", std::string(MARKER)}},
};

class ClientAllocation : public testing::TestWithParam<AllocationCase> {};

// A resource this process ran out of is Exhausted, not Transport: nothing was sent, and the
// client goes on serving once memory is there again (the sanitizer build checks that the handle
// and the part of the header list made before the failure were freed).
TEST_P(ClientAllocation, FailsAsExhaustedAndRecovers) {
    ASSERT_TRUE(ALLOCATOR_INSTALLED);
    const auto& row = GetParam();
    fakes::FakeServer server;
    // Outlives the client: its worker may still be returning from a post to it.
    boost::asio::io_context context;
    http::Client client;

    FAULT = row.Inject;
    auto failed = testsupport::RunTask(
        context, client.Get(http::Request{server.Origin() + "/cards/named", row.Headers, false}));
    FAULT = Fault::None;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Errc::Exhausted) << failed.error().message();
    EXPECT_EQ(server.RequestCount(), 0u);

    auto after = testsupport::RunTask(
        context, client.Get(http::Request{server.Origin() + "/cards/named", row.Headers, false}));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->Body, "ok");
}

INSTANTIATE_TEST_SUITE_P(All, ClientAllocation, testing::ValuesIn(ALLOCATION_CASES),
                         testsupport::CaseName());

}  // namespace
