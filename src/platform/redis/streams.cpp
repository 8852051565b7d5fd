/*
 * Turns the Reply trees of stream commands into plain structs, checking the kind and size of an
 * array before indexing its elements. ReadGroupEntries and AutoClaimReply own their reply: they
 * check the outer layers, then hand the list of entries to the shared entriesOf, which moves the
 * texts out. PendingEntries and FieldOf only look at a reply that the caller keeps. In the
 * functions that return a Result, a wrong shape fails the whole reply, never giving a partial
 * list.
 */
#include "platform/redis/streams.hpp"

namespace platform::redis {

namespace {

using Kind = Reply::Kind;

bool isText(const Reply& reply) noexcept {
    return reply.Type == Kind::String || reply.Type == Kind::Status;
}

// [id, [field, value, ...]]; nothing when even the id is missing. Takes the reply apart, so
// that a text is moved, never copied.
std::optional<StreamEntry> entryOf(Reply& reply) {
    if (reply.Type != Kind::Array || reply.Elements.empty() || !isText(reply.Elements[0])) {
        return std::nullopt;
    }
    StreamEntry entry;
    entry.Id = std::move(reply.Elements[0].Text);
    Reply* fields = reply.Elements.size() == 2 ? &reply.Elements[1] : nullptr;
    if (fields == nullptr || fields->Type != Kind::Array || fields->Elements.size() % 2 != 0) {
        entry.Readable = false;
        return entry;
    }
    for (std::size_t i = 0; i < fields->Elements.size(); i += 2) {
        Reply& name = fields->Elements[i];
        Reply& value = fields->Elements[i + 1];
        if (!isText(name) || !isText(value)) {
            // Pairs before the bad one are already in Fields: for [a, 1, b, nil] the pair a, 1 is
            // dropped here, so that an unreadable entry never shows half its content.
            entry.Fields.clear();
            entry.Readable = false;
            return entry;
        }
        entry.Fields.emplace_back(std::move(name.Text), std::move(value.Text));
    }
    return entry;
}

// One element without an id fails the whole list, while an entry that is merely unreadable stays
// in it, so that the caller still learns its id.
Result<std::vector<StreamEntry>> entriesOf(Reply& list) {
    if (list.Type != Kind::Array) return Errc::Parse;
    std::vector<StreamEntry> entries;
    entries.reserve(list.Elements.size());
    for (Reply& element : list.Elements) {
        auto entry = entryOf(element);
        if (!entry) return Errc::Parse;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

Result<std::vector<StreamEntry>> ReadGroupEntries(Reply reply) {
    if (reply.Type != Kind::Array || reply.Elements.size() != 1) return Errc::Parse;
    Reply& stream = reply.Elements[0];
    if (stream.Type != Kind::Array || stream.Elements.size() != 2 || !isText(stream.Elements[0])) {
        return Errc::Parse;
    }
    return entriesOf(stream.Elements[1]);
}

Result<AutoClaimed> AutoClaimReply(Reply reply) {
    auto& parts = reply.Elements;
    if (reply.Type != Kind::Array || parts.size() < 2 || parts.size() > 3 || !isText(parts[0])) {
        return Errc::Parse;
    }
    AutoClaimed out;
    out.Next = std::move(parts[0].Text);
    auto entries = entriesOf(parts[1]);
    if (!entries) return entries.error();
    out.Entries = std::move(*entries);
    if (parts.size() == 3) {
        if (parts[2].Type != Kind::Array) return Errc::Parse;
        for (Reply& id : parts[2].Elements) {
            if (!isText(id)) return Errc::Parse;
            out.Deleted.push_back(std::move(id.Text));
        }
    }
    return out;
}

Result<std::vector<PendingEntry>> PendingEntries(const Reply& reply) {
    if (reply.Type != Kind::Array) return Errc::Parse;
    std::vector<PendingEntry> rows;
    rows.reserve(reply.Elements.size());
    for (const Reply& row : reply.Elements) {
        const auto& cells = row.Elements;
        if (row.Type != Kind::Array || cells.size() != 4 || !isText(cells[0]) ||
            !isText(cells[1]) || cells[2].Type != Kind::Integer || cells[3].Type != Kind::Integer) {
            return Errc::Parse;
        }
        rows.push_back({cells[0].Text, cells[1].Text, cells[2].Integer, cells[3].Integer});
    }
    return rows;
}

// The result points into `pairs` and is valid only while that reply lives unchanged. Names sit at
// even indexes, so a value equal to `name` is not mistaken for one. In [a, 1, b] the loop ends
// after a, because b has no value to return.
const Reply* FieldOf(const Reply& pairs, std::string_view name) noexcept {
    if (pairs.Type != Kind::Array) return nullptr;
    for (std::size_t i = 0; i + 1 < pairs.Elements.size(); i += 2) {
        if (isText(pairs.Elements[i]) && pairs.Elements[i].Text == name) {
            return &pairs.Elements[i + 1];
        }
    }
    return nullptr;
}

// The block is added to the time-out, not put in its place: with a ReadTimeout of 2 s and a block
// of 5 s a read may take 7 s, which leaves the server 2 s to answer once its own wait is over.
Options ForBlockingReads(Options options, std::chrono::milliseconds block) {
    options.MaxConnections = 1;
    options.ReadTimeout += block;
    return options;
}

}  // namespace platform::redis
