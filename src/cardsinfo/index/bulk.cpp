/*
 * Reads a JSON array of objects as a stream, plain or gzip, holding one element at a time.
 * ReadBulkFile pushes pieces of the file into a reader; BulkReader inflates them if needed and
 * passes the JSON to ArraySplitter, which calls the Element callback with the text and index of
 * each complete element. LanguageFilter is built on such a reader: its callback copies the cards
 * in the wanted languages to a new gzip file. A Refusal from any stage travels back through the
 * return values and stops the reading. Finish has to follow the last Feed, since only then can a
 * truncated input be told from one that goes on.
 */
#include "cardsinfo/index/bulk.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "cardsinfo/index/records.hpp"
#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"

namespace cardsinfo::index {

// The hook that boost::system::result finds by argument-dependent lookup when value() is called on
// an error, so it must stay in the namespace of Refusal under this exact name.
void throw_exception_from_error(const Refusal& refusal, const boost::source_location&) {
    throw std::runtime_error(refusal.Reason);
}

namespace {

// A card object is a few kilobytes (the largest, with every part and face, some tens); an
// element beyond this is no card, and holding it would hold the file.
constexpr std::size_t LARGEST_ELEMENT = 16u << 20;
// Inflated bytes are handed on in pieces of this size.
constexpr std::size_t INFLATE_PIECE = 256u << 10;

std::string at(std::size_t offset) { return " at byte " + std::to_string(offset); }

// The top-level array, split into its elements. Only what tells where an element ends is read
// here (strings, their escapes, the nesting of brackets); the element's decoder checks the rest.
class ArraySplitter {
public:
    explicit ArraySplitter(BulkReader::Element element) : element_(std::move(element)) {}

    // Takes pieces cut at any byte, even inside a string or between a backslash and the character
    // it escapes: everything needed to go on is kept in members. Returns at the first refusal,
    // leaving the rest of the piece unread.
    BulkResult<> Feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (state_ == State::InElement) {
                const std::size_t end = scanElement(bytes, i);
                // Tested before the append, so current_ never grows beyond the limit; an element
                // of exactly 16 MiB still passes.
                if (current_.size() + (end - i) > LARGEST_ELEMENT) {
                    return Refusal{"element " + std::to_string(elements_) + at(start_) +
                                   " is over 16 MiB"};
                }
                current_.append(bytes.data() + i, end - i);
                offset_ += end - i;
                i = end;
                // Depth is 0 only if the closing brace was found. Otherwise the piece ran out, and
                // the next Feed goes on with the same element.
                if (depth_ == 0) {
                    if (auto handed = handOn(); !handed) return handed;
                }
                continue;
            }
            const char c = bytes[i];
            if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
                // An opening brace is stored in current_ by structural itself; the step below then
                // moves past it, so scanElement starts with the byte after it.
                if (auto next = structural(c); !next) return next;
            }
            ++i;
            ++offset_;
        }
        return {};
    }

    // The array is complete only after its closing bracket. An input of blanks alone is not called
    // empty, since blanks count in offset_: it is reported as an array that ends early after 0
    // elements.
    BulkResult<> Finish() const {
        if (state_ == State::AfterArray) return {};
        if (state_ == State::BeforeArray && offset_ == 0) return Refusal{"the file is empty"};
        return Refusal{"the array ends early" + at(offset_) + ", after " +
                       std::to_string(elements_) + " elements: the file is truncated"};
    }

    std::size_t Elements() const noexcept { return elements_; }

private:
    // FirstElement and NextElement differ only in that the first also accepts a closing bracket:
    // "[]" is a valid empty array, while "[{},]" is refused at its bracket.
    enum class State {
        BeforeArray,
        FirstElement,
        NextElement,
        InElement,
        AfterElement,
        AfterArray
    };

    // A byte outside the elements that is not a blank.
    BulkResult<> structural(char c) {
        switch (state_) {
            case State::BeforeArray:
                if (c == '[') {
                    state_ = State::FirstElement;
                    return {};
                }
                return Refusal{c == '{' ? std::string("the top level is an object, not an array")
                                        : "not a JSON array" + at(offset_)};
            case State::FirstElement:
                if (c == ']') {
                    state_ = State::AfterArray;
                    return {};
                }
                [[fallthrough]];
            case State::NextElement:
                if (c != '{') {
                    return Refusal{"element " + std::to_string(elements_) + at(offset_) +
                                   " is not an object"};
                }
                state_ = State::InElement;
                start_ = offset_;
                depth_ = 1;
                current_.assign(1, c);
                return {};
            case State::AfterElement:
                if (c == ',') {
                    state_ = State::NextElement;
                } else if (c == ']') {
                    state_ = State::AfterArray;
                } else {
                    // handOn has already counted the element just read, so its index is one less.
                    // This state is entered only from handOn, so elements_ is at least 1 here.
                    return Refusal{"not JSON" + at(offset_) + ": no comma after element " +
                                   std::to_string(elements_ - 1)};
                }
                return {};
            case State::AfterArray:
                return Refusal{"data after the array" + at(offset_)};
            // Not reached from Feed, which sends the bytes of an element to scanElement.
            case State::InElement:
                break;
        }
        return {};
    }

    // How far the element runs in `bytes` from `i`: to its closing brace (depth_ 0 then), or to
    // the end of the piece.
    std::size_t scanElement(std::string_view bytes, std::size_t i) {
        // Brackets inside strings do not count. After the opening brace of {"a":"}\""} the depth
        // is 1; the brace in the string is skipped, the escaped quote does not end the string, and
        // the last brace brings the depth to 0. The result is the position just past that brace.
        for (; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
                continue;
            }
            if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if ((c == '}' || c == ']') && --depth_ == 0) {
                return i + 1;
            }
        }
        return i;
    }

    // Moves the state and the count on before the callback runs; place is the index from 0. The
    // text handed over lives in current_, which the next element overwrites, so a callback must
    // copy what it wants to keep.
    BulkResult<> handOn() {
        state_ = State::AfterElement;
        const std::size_t place = elements_++;
        auto taken = element_(current_, place);
        if (!taken) {
            return Refusal{"element " + std::to_string(place) + at(start_) + ": " +
                           taken.error().Reason};
        }
        return {};
    }

    BulkReader::Element element_;
    State state_ = State::BeforeArray;
    std::string current_;     // the element so far
    std::size_t offset_ = 0;  // bytes of JSON read
    std::size_t start_ = 0;   // where the current element began
    std::size_t elements_ = 0;
    std::size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

// zlib's inflate state, ended with the owner.
struct InflateStream {
    // zlib's internal state points back to this z_stream, so the object must not be copied or
    // moved while open. Open is true only between a successful inflateInit2 and its inflateEnd,
    // which keeps the destructor from ending a stream twice or one never started.
    z_stream Stream{};
    bool Open = false;

    InflateStream() = default;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream() {
        if (Open) inflateEnd(&Stream);
    }
};

}  // namespace

struct BulkReader::Impl {
    explicit Impl(Element element) : Split(std::move(element)) {}

    enum class Coding { Unknown, Plain, Gzip };

    BulkResult<> feed(std::string_view bytes) {
        // A refusal is final: the splitter and the inflater stopped midway through a piece, so
        // going on would misread what follows. Later calls, finish included, return the same
        // refusal.
        if (!Failed.Reason.empty()) return Failed;
        auto fed = feedOnce(bytes);
        if (!fed) Failed = fed.error();
        return fed;
    }

    BulkResult<> feedOnce(std::string_view bytes) {
        if (How == Coding::Unknown) {
            // gzip's magic is two bytes: hold a lone first byte until the second comes.
            Head.append(bytes);
            if (Head.size() < 2) return {};
            How = static_cast<unsigned char>(Head[0]) == 0x1F &&
                          static_cast<unsigned char>(Head[1]) == 0x8B
                      ? Coding::Gzip
                      : Coding::Plain;
            // Head holds all the bytes received so far, not just the two tested, and all of them
            // are fed again. How is set by now, so the call nests only once.
            std::string head;
            head.swap(Head);
            return feedOnce(head);
        }
        if (How == Coding::Plain) return Split.Feed(bytes);
        return inflateSome(bytes);
    }

    BulkResult<> inflateSome(std::string_view bytes) {
        // One piece may hold the end of one gzip member and the start of the next; each turn
        // handles input of a single member and drops what zlib consumed.
        while (!bytes.empty()) {
            if (!Inflate.Open) {
                // A new gzip member: the first, or one that follows the last.
                if (MemberEnded && static_cast<unsigned char>(bytes[0]) != 0x1F) {
                    return Refusal{"data after the gzip stream" + at(Compressed)};
                }
                // 15 is zlib's largest window; the added 16 makes it accept a gzip wrapper only.
                if (inflateInit2(&Inflate.Stream, 15 + 16) != Z_OK) {
                    return Refusal{"zlib could not start inflating"};
                }
                Inflate.Open = true;
            }
            auto& z = Inflate.Stream;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            // avail_in is narrower than size_t on common 64-bit platforms, hence the cap; what
            // lies beyond it stays in bytes for the next turn.
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
            const std::size_t given = z.avail_in;
            int status = Z_OK;
            // A full Out means zlib may hold more output, so it is called again even with no input
            // left. If the data happened to fill Out exactly, that extra call makes no progress
            // and gives Z_BUF_ERROR, which is therefore not treated as corruption.
            do {
                z.next_out = reinterpret_cast<Bytef*>(Out.data());
                z.avail_out = static_cast<uInt>(Out.size());
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                    // Compressed counts the input of earlier turns and the difference what this
                    // turn has consumed, so the offset is a place in the compressed file. The
                    // splitter's offsets count inflated bytes instead.
                    return Refusal{std::string("corrupt gzip data (") + (z.msg ? z.msg : "zlib") +
                                   ")" + at(Compressed + (given - z.avail_in))};
                }
                const std::size_t made = Out.size() - z.avail_out;
                if (made > 0) {
                    if (auto split = Split.Feed({Out.data(), made}); !split) return split;
                }
            } while (z.avail_out == 0 && status != Z_STREAM_END);
            const std::size_t used = given - z.avail_in;
            Compressed += used;
            bytes.remove_prefix(used);
            // The member is closed, but bytes may go on. The next turn then opens a new member,
            // whose output continues the same JSON text.
            if (status == Z_STREAM_END) {
                inflateEnd(&z);
                Inflate.Open = false;
                MemberEnded = true;
            } else if (used == 0) {
                break;  // zlib wants more input than this piece had
            }
        }
        return {};
    }

    // Settles the layers from the outside in: a held first byte, then the gzip stream, then the
    // array. A cut gzip file is thus reported as such and not as an array that ends early.
    BulkResult<> finish() {
        if (!Failed.Reason.empty()) return Failed;
        if (How == Coding::Unknown && !Head.empty()) {
            // The byte still goes through the splitter to get a fitting message: "[" alone gives
            // an array that ends early at byte 1, after 0 elements.
            How = Coding::Plain;  // one byte: no gzip magic
            std::string head;
            head.swap(Head);
            if (auto fed = feed(head); !fed) return fed;
        }
        // Open means the input stopped inside a member, which may also be a second one after a
        // complete first.
        if (How == Coding::Gzip && (Inflate.Open || !MemberEnded)) {
            Failed =
                Refusal{"the gzip stream ends early" + at(Compressed) + ": the file is truncated"};
            return Failed;
        }
        auto finished = Split.Finish();
        if (!finished) Failed = finished.error();
        return finished;
    }

    ArraySplitter Split;
    Coding How = Coding::Unknown;
    std::string Head;  // the first bytes, until the coding is known
    InflateStream Inflate;
    bool MemberEnded = false;
    std::size_t Compressed = 0;  // gzip bytes read
    std::array<char, INFLATE_PIECE> Out{};
    Refusal Failed;  // its reason is empty while nothing was refused
};

BulkReader::BulkReader(Element element) : impl_(std::make_unique<Impl>(std::move(element))) {}
BulkReader::~BulkReader() = default;

BulkResult<> BulkReader::Feed(std::string_view bytes) { return impl_->feed(bytes); }
BulkResult<> BulkReader::Finish() { return impl_->finish(); }
std::size_t BulkReader::Elements() const noexcept { return impl_->Split.Elements(); }

// Feeds the file in pieces of up to 1 MiB and calls finish only if every piece was accepted. The
// path is put in front of any refusal, since the readers do not know it.
BulkResult<> ReadBulkFile(const std::filesystem::path& path,
                          const std::function<BulkResult<>(std::string_view)>& feed,
                          const std::function<BulkResult<>()>& finish) {
    const auto refused = [&](const std::string& why) { return Refusal{path.string() + why}; };
    std::ifstream in(path, std::ios::binary);
    if (!in) return refused(" cannot be read");
    std::string piece(1u << 20, '\0');
    while (in) {
        // The last, short read sets the end and fail flags but still delivers bytes, so gcount
        // decides and not the stream's state. A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB;
        // one of exactly 2 MiB ends with a read of 0 bytes.
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (auto fed = feed({piece.data(), got}); !fed) return refused(": " + fed.error().Reason);
    }
    // The fail flag is also set at a normal end of file; only bad() tells a read error.
    if (in.bad()) return refused(" could not be read to its end");
    if (auto done = finish(); !done) return refused(": " + done.error().Reason);
    return {};
}

BulkResult<> ReadBulkFile(const std::filesystem::path& path, BulkReader& reader) {
    return ReadBulkFile(
        path, [&](std::string_view bytes) { return reader.Feed(bytes); },
        [&] { return reader.Finish(); });
}

// The filtered file: a gzip stream of zlib's own buffered writer.
struct LanguageFilter::Impl {
    // Members are initialised in the order of their declaration, so Path must stay declared before
    // File, which is opened from it. The callback captures this, which stays valid because Impl is
    // held by pointer and not moved. A failed open leaves File null, and Feed and Finish report
    // it.
    Impl(const std::filesystem::path& out, std::vector<std::string> languages)
        : Languages(std::move(languages)),
          Path(out.string()),
          File(gzopen(Path.c_str(), "wb6")),
          Reader([this](std::string_view json, std::size_t) { return take(json); }) {}
    ~Impl() {
        // Finish sets File to null after closing it; this covers a filter that is dropped earlier
        // or was refused.
        if (File != nullptr) gzclose(File);
    }

    BulkResult<> take(std::string_view json) {
        using platform::json::Member;
        using platform::json::Target;
        // Both strings are reused, so they are emptied first: an element without "lang" must not
        // pass with the language of the one before.
        Object.clear();
        Lang.clear();
        const Member members[] = {{"object", Target::Text(Object)}, {"lang", Target::Text(Lang)}};
        const auto outcome =
            platform::json::Decode(json, Target::Record(members), detail::SCRYFALL_JSON);
        if (!outcome.WellFormed) return Refusal{"not well-formed JSON"};
        if (Object != "card") return Refusal{"not a card object"};
        // A card in another language is skipped, not refused: the reading goes on and Kept stays
        // as it is.
        if (std::find(Languages.begin(), Languages.end(), Lang) == Languages.end()) return {};
        // The separator goes before each element, so no comma is left over at the end. Two kept
        // cards a and b give "[", "a,", "b" on lines of their own, and Finish adds the closing
        // bracket.
        if (!write(Kept == 0 ? "[\n" : ",\n") || !write(json)) {
            return Refusal{Path + " cannot be written"};
        }
        ++Kept;
        return {};
    }

    bool write(std::string_view bytes) {
        // gzwrite returns the number of bytes taken, or 0 on an error. The casts lose nothing
        // here, as an element is at most 16 MiB.
        return File != nullptr &&
               (bytes.empty() || gzwrite(File, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                     static_cast<int>(bytes.size()));
    }

    std::vector<std::string> Languages;
    std::string Path;
    gzFile File;
    BulkReader Reader;
    std::string Object;  // the members read of each element, kept for their storage
    std::string Lang;
    std::size_t Kept = 0;
};

LanguageFilter::LanguageFilter(const std::filesystem::path& out, std::vector<std::string> languages)
    : impl_(std::make_unique<Impl>(out, std::move(languages))) {}
LanguageFilter::~LanguageFilter() = default;

BulkResult<> LanguageFilter::Feed(std::string_view bytes) {
    if (impl_->File == nullptr) return Refusal{impl_->Path + " cannot be written"};
    return impl_->Reader.Feed(bytes);
}

// Returns the number of cards kept. If the reader refuses, the output gets no closing bracket and
// the destructor closes it.
BulkResult<std::size_t> LanguageFilter::Finish() {
    if (impl_->File == nullptr) return Refusal{impl_->Path + " cannot be written"};
    if (auto done = impl_->Reader.Finish(); !done) return done.error();
    // The result is kept rather than returned at once, so that the file is closed either way. With
    // no card kept the opening bracket was never written, hence the whole "[]".
    const bool written = impl_->write(impl_->Kept == 0 ? "[]\n" : "\n]\n");
    // gzclose writes out what zlib still buffers, so a full disk may show only here; its status
    // counts like that of a write.
    const int closed = gzclose(impl_->File);
    // Keeps the destructor from closing the file again, and makes any later Feed or Finish refuse.
    impl_->File = nullptr;
    if (!written || closed != Z_OK) return Refusal{impl_->Path + " cannot be written"};
    return impl_->Kept;
}

}  // namespace cardsinfo::index
