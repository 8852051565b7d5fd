// The keeper of the local card index against a fake Scryfall over TLS: its list of bulk files on
// the API host and the files, gzip-compressed, on a data host of their own. A bulk file of the
// real card documents of the shared fixtures and generated cards, and an all_cards of the same
// with foreign printings beside them.
#include "cardsinfo/index/keeper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "cardsinfo/index/data_dir.hpp"
#include "fakes/bulk_data.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/limits/limiter.hpp"
#include "support/captured_notes.hpp"
#include "support/index_cards.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using cardsinfo::index::IndexKeeper;
using cardsinfo::index::KeeperFigures;
using cardsinfo::index::KeeperOptions;
using cardsinfo::index::Lookup;
using fakes::BulkData;
using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using namespace std::chrono_literals;

const std::string BOLT_RU =
    "\xD0\xA3\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8";

std::string defaultBytes(std::vector<std::string> more = {}) {
    auto objects = indextest::defaultObjects();
    for (auto& object : more) objects.push_back(std::move(object));
    return testsupport::Gzip(testsupport::BulkArray(objects));
}

// all_cards: the default file's printings and the foreign ones among them.
std::string allCardsBytes() {
    auto objects = indextest::defaultObjects();
    for (auto& object : indextest::objectsOf(indextest::foreignCards(), 5000)) {
        objects.push_back(std::move(object));
    }
    return testsupport::Gzip(testsupport::BulkArray(objects));
}

std::string found(const Lookup& lookup) {
    return lookup.What == Lookup::Outcome::Found ? lookup.CardName : "<not found>";
}

class KeeperTest : public testing::Test {
protected:
    KeeperTest() {
        if (testsupport::Fixtures().empty()) return;
        bulk_ = std::make_unique<BulkData>(data_.Origin());
        const auto files = [this](const RecordedRequest& r) {
            return bulk_->Answer(r).value_or(Reply::Text("no such path", 404));
        };
        api_.SetHandler(files);
        data_.SetHandler(files);
        bulk_->Set("default_cards", {V1, DEFAULT_V1});
        bulk_->Set("all_cards", {V1, ALL_V1});
    }

    void SetUp() override {
        if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    }

    // A keeper of the test's folder, not started, whose wall clock is `ahead` of the real one.
    std::unique_ptr<IndexKeeper> keeper(std::vector<std::string> languages = {"ru"},
                                        std::chrono::system_clock::duration ahead = {}) {
        KeeperOptions options;
        options.Now = [ahead] { return std::chrono::system_clock::now() + ahead; };
        options.Folder = folder_.Path();
        options.Languages = std::move(languages);
        options.Notes = &notes_.Sink();
        options.LockRetry = 20ms;
        return std::make_unique<IndexKeeper>(scryfall_, std::move(options));
    }

    // Waits (30 s at most) until the keeper's figures hold `condition`.
    template <class Condition>
    bool waitFor(const IndexKeeper& keeper, Condition condition) {
        return testsupport::Eventually([&] { return condition(keeper.Figures()); }, 30s, 2ms);
    }

    std::set<std::string> folderFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // A version of the files an hour old (its prices are fresh), and one newer.
    const std::string V1 = BulkData::Timestamp(std::chrono::system_clock::now() - 1h);
    const std::string V2 = BulkData::Timestamp(std::chrono::system_clock::now());
    // The files of V1 (each object has ids of its own: made once).
    const std::string DEFAULT_V1 = testsupport::Fixtures().empty() ? "" : defaultBytes();
    const std::string ALL_V1 = testsupport::Fixtures().empty() ? "" : allCardsBytes();

    const std::string caFile_ = fakes::TrustTestCa();  // before the client reads it
    std::unique_ptr<BulkData> bulk_;                   // before the fakes that answer with it
    fakes::FakeServer api_{{.Tls = true}};
    fakes::FakeServer data_{{.Tls = true}};
    platform::http::Client http_;
    platform::limits::Limiter limits_{cardsinfo::ScryfallLimits(0ms, 0ms)};
    cardsinfo::Scryfall scryfall_{http_, limits_, api_.Origin()};
    testsupport::ScopedTempDir folder_;
    testsupport::CapturedNotes notes_;
};

// The first start fetches the list and both files once, keeps default_cards as Scryfall sent it
// and the Russian printings of all_cards, and the index built of them answers.
TEST_F(KeeperTest, BuildsFromScryfallsFilesAndKeepsThemInTheFolder) {
    auto k = keeper();
    EXPECT_EQ(k->Current().Get(), nullptr);
    k->Start();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 1; })) << notes_.Text();
    const auto inUse = k->Current().Get();
    ASSERT_NE(inUse, nullptr);
    EXPECT_EQ(inUse->Index->Printings(), indextest::defaultObjects().size());
    EXPECT_EQ(found(inUse->Index->FindName(BOLT_RU)), "Lightning Bolt");
    EXPECT_EQ(found(inUse->Index->FindPrinting("xln", "96")), "Costly Plunder");
    // Only Russian printed names came of all_cards: the Japanese one is not known.
    EXPECT_EQ(found(inUse->Index->FindName("\xE5\x91\xAA\xE6\x96\x87\xE3\x81\xAE\xE5\x8F\x8D"
                                           "\xE5\xB0\x84")),
              "<not found>");
    EXPECT_EQ(inUse->Index->ForeignPrintings(), 7u);

    EXPECT_EQ(bulk_->ListRequests(), 1u);
    EXPECT_EQ(bulk_->Downloads("default_cards"), 1u);
    EXPECT_EQ(bulk_->Downloads("all_cards"), 1u);
    // Each request with the headers of every Scryfall request; the files asked for compressed.
    for (const auto& server : {&api_, &data_}) {
        for (const auto& r : server->Requests()) {
            EXPECT_EQ(r.Header("Accept"), "application/json;q=0.9,*/*;q=0.8") << r.Target;
            EXPECT_TRUE(r.Header("User-Agent").starts_with("cardbot/")) << r.Target;
            if (server == &data_) {
                EXPECT_EQ(r.Header("Accept-Encoding"), "gzip") << r.Target;
            }
        }
    }

    const auto state = cardsinfo::index::DataFolder(folder_.Path()).ReadState();
    ASSERT_TRUE(state && state->Default && state->Foreign);
    EXPECT_EQ(state->Default->UpdatedAt, V1);
    EXPECT_EQ(state->Languages, "ru");
    EXPECT_EQ(state->Printings, inUse->Index->Printings());
    EXPECT_EQ(folderFiles(), (std::set<std::string>{"card-index.json", "card-index.lock",
                                                    state->Default->Name, state->Foreign->Name}));
    EXPECT_TRUE(testsupport::ReadFile(folder_.Path() / state->Default->Name) == DEFAULT_V1);
}

// A restart finds the folder current: it builds from the files there, asks Scryfall nothing
// (the last check is recent), and a check asked for at once downloads nothing.
TEST_F(KeeperTest, ARestartWithTheFilesOnDiskDownloadsNothing) {
    {
        auto first = keeper();
        first->Start();
        ASSERT_TRUE(waitFor(*first, [](const KeeperFigures& f) { return f.Built == 1; }))
            << notes_.Text();
    }
    auto again = keeper();
    again->Start();
    ASSERT_TRUE(waitFor(*again, [](const KeeperFigures& f) { return f.Built == 1; }))
        << notes_.Text();
    EXPECT_EQ(found(again->Current().Get()->Index->FindName(BOLT_RU)), "Lightning Bolt");
    EXPECT_EQ(again->Figures().Checks, 0u);
    EXPECT_EQ(bulk_->ListRequests(), 1u);

    again->CheckNow();
    ASSERT_TRUE(waitFor(*again, [](const KeeperFigures& f) { return f.Checks == 1; }));
    EXPECT_EQ(bulk_->ListRequests(), 2u);
    EXPECT_EQ(again->Figures().Downloads, 0u);
    EXPECT_EQ(again->Figures().Built, 1u);
    EXPECT_EQ(bulk_->Downloads("default_cards"), 1u);
    EXPECT_EQ(bulk_->Downloads("all_cards"), 1u);
}

// A new default_cards is downloaded and built while the index in use answers; then the new one
// answers, the old one still does for whoever holds it, and the folder keeps the new files only.
// all_cards, unchanged and fetched within the week, is not fetched again.
TEST_F(KeeperTest, ANewUpdatedAtRebuildsWhileLookupsKeepAnswering) {
    auto k = keeper();
    k->Start();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 1; })) << notes_.Text();
    const auto old = k->Current().Get();

    testsupport::BulkCard newCard = indextest::printing("Brand New Card", "new", 1);
    bulk_->Set("default_cards", {V2, defaultBytes({testsupport::CardObjectJson(newCard, 9000)})});
    bulk_->Set("all_cards", {V2, ALL_V1});
    std::promise<void> downloading;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bulk_->OnDownload([&downloading, released](const std::string&) {
        downloading.set_value();
        released.wait();
    });
    k->CheckNow();
    downloading.get_future().wait();
    // Mid-download: the old index answers.
    EXPECT_EQ(k->Current().Get(), old);
    EXPECT_EQ(found(k->Current().Get()->Index->FindName("lightning bolt")), "Lightning Bolt");
    EXPECT_EQ(found(k->Current().Get()->Index->FindName("brand new card")), "<not found>");
    bulk_->OnDownload(nullptr);
    release.set_value();

    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 2; })) << notes_.Text();
    const auto now = k->Current().Get();
    EXPECT_NE(now, old);
    EXPECT_EQ(found(now->Index->FindName("brand new card")), "Brand New Card");
    EXPECT_EQ(found(now->Index->FindName(BOLT_RU)), "Lightning Bolt");
    EXPECT_EQ(found(old->Index->FindName("lightning bolt")), "Lightning Bolt");
    EXPECT_EQ(bulk_->Downloads("default_cards"), 2u);
    EXPECT_EQ(bulk_->Downloads("all_cards"), 1u);

    const auto state = cardsinfo::index::DataFolder(folder_.Path()).ReadState();
    ASSERT_TRUE(state && state->Default && state->Foreign);
    EXPECT_EQ(state->Default->UpdatedAt, V2);
    EXPECT_EQ(state->Foreign->UpdatedAt, V1);
    EXPECT_EQ(folderFiles(), (std::set<std::string>{"card-index.json", "card-index.lock",
                                                    state->Default->Name, state->Foreign->Name}));
}

// all_cards, changed at Scryfall, comes again once a week has passed since it came, and only
// then (within the week it does not: ANewUpdatedAtRebuildsWhileLookupsKeepAnswering).
TEST_F(KeeperTest, AllCardsComesAgainAfterAWeek) {
    {
        auto first = keeper();
        first->Start();
        ASSERT_TRUE(waitFor(*first, [](const KeeperFigures& f) { return f.Built == 1; }))
            << notes_.Text();
    }
    bulk_->Set("all_cards", {V2, ALL_V1});
    auto weekLater = keeper({"ru"}, 24h * 8);
    weekLater->Start();
    ASSERT_TRUE(waitFor(*weekLater, [](const KeeperFigures& f) { return f.Built == 2; }))
        << notes_.Text();
    EXPECT_EQ(bulk_->Downloads("all_cards"), 2u);
    EXPECT_EQ(bulk_->Downloads("default_cards"), 1u);
    const auto state = cardsinfo::index::DataFolder(folder_.Path()).ReadState();
    ASSERT_TRUE(state && state->Foreign);
    EXPECT_EQ(state->Foreign->UpdatedAt, V2);
}

struct FaultCase {
    const char* Name;
    std::function<BulkData::File(const std::string& updatedAt)> Serve;
    bool Refused;          // else failed: the download itself
    std::string_view Why;  // in the note
};

const FaultCase FAULT_CASES[] = {
    // The connection ends before the length the answer gave.
    {"CutOffMidBody",
     [](const std::string& at) {
         return BulkData::File{at, defaultBytes(), Reply::Mode::CloseMidBody};
     },
     false, "did not come whole"},
    // Chunked, the answer is whole, but the gzip stream in it is not.
    {"CutShortInAWholeAnswer",
     [](const std::string& at) {
         return BulkData::File{
             at, defaultBytes(), Reply::Mode::CloseMidBody, {{"Transfer-Encoding", "chunked"}}};
     },
     true, "refused"},
    {"NotJson",
     [](const std::string& at) {
         return BulkData::File{at, testsupport::Gzip("<html><body>Maintenance</body></html>")};
     },
     true, "refused"},
    // Whole and well-formed, but with a few cards of the many in use.
    {"FewerThanHalfTheCards",
     [](const std::string& at) {
         return BulkData::File{at, testsupport::Gzip(testsupport::BulkArray(indextest::objectsOf(
                                       {indextest::printing("Lightning Bolt", "m10", 146)})))};
     },
     true, "fewer than half"},
};

class KeeperFault : public KeeperTest, public testing::WithParamInterface<FaultCase> {};

// A new file that fails is noted and left out: the index in use, the folder's version and its
// files stay, and nothing partial is left behind.
TEST_P(KeeperFault, KeepsTheIndexInUse) {
    auto k = keeper();
    k->Start();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 1; })) << notes_.Text();
    const auto old = k->Current().Get();
    const auto folder = folderFiles();
    const auto state = cardsinfo::index::DataFolder(folder_.Path()).ReadState();

    bulk_->Set("default_cards", GetParam().Serve(V2));
    k->CheckNow();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Refused + f.Failed == 1; }))
        << notes_.Text();
    EXPECT_EQ(k->Figures().Refused, GetParam().Refused ? 1u : 0u);
    EXPECT_EQ(k->Current().Get(), old);
    EXPECT_EQ(k->Figures().Built, 1u);
    EXPECT_EQ(folderFiles(), folder);
    EXPECT_EQ(cardsinfo::index::DataFolder(folder_.Path()).ReadState(), state);
    EXPECT_TRUE(notes_.Text().find(GetParam().Why) != std::string::npos) << notes_.Text();
    EXPECT_TRUE(notes_.Text().find("the index in use is kept") != std::string::npos)
        << notes_.Text();
}

INSTANTIATE_TEST_SUITE_P(All, KeeperFault, testing::ValuesIn(FAULT_CASES), testsupport::CaseName());

// Two instances on one folder, started at once: one downloads, the other waits for the folder
// and builds from what the first fetched; each file is downloaded once.
TEST_F(KeeperTest, TwoInstancesOnOneFolderDownloadOnce) {
    auto one = keeper();
    auto two = keeper();
    one->Start();
    two->Start();
    for (const auto* k : {one.get(), two.get()}) {
        ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 1; }))
            << notes_.Text();
        EXPECT_EQ(found(k->Current().Get()->Index->FindName(BOLT_RU)), "Lightning Bolt");
    }
    EXPECT_EQ(bulk_->Downloads("default_cards"), 1u);
    EXPECT_EQ(bulk_->Downloads("all_cards"), 1u);
    EXPECT_EQ(bulk_->ListRequests(), 1u);
    EXPECT_EQ(one->Figures().Downloads + two->Figures().Downloads, 2u);
}

// With no languages, all_cards (several gigabytes) is never fetched, and a foreign file that an
// earlier setting left is dropped.
TEST_F(KeeperTest, WithoutLanguagesAllCardsIsNeverFetched) {
    {
        auto withRussian = keeper();
        withRussian->Start();
        ASSERT_TRUE(waitFor(*withRussian, [](const KeeperFigures& f) { return f.Built == 1; }))
            << notes_.Text();
    }
    auto k = keeper({});
    k->Start();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 1; })) << notes_.Text();
    k->CheckNow();
    ASSERT_TRUE(waitFor(*k, [](const KeeperFigures& f) { return f.Built == 2; })) << notes_.Text();
    EXPECT_EQ(found(k->Current().Get()->Index->FindName("lightning bolt")), "Lightning Bolt");
    EXPECT_EQ(k->Current().Get()->Index->ForeignPrintings(), 0u);
    EXPECT_EQ(bulk_->Downloads("all_cards"), 1u);  // the first keeper's
    const auto state = cardsinfo::index::DataFolder(folder_.Path()).ReadState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->Foreign);
    EXPECT_EQ(folderFiles().size(), 3u);  // the state, the lock and default_cards
}

}  // namespace
