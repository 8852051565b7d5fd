#pragma once
// The one form in which what members type and the names the index holds are compared.

#include <string>
#include <string_view>

namespace cardsinfo::index {

// The key of a name (UTF-8; ill-formed bytes count as blanks): Unicode's NFKC case folding
// (ICU), then every diacritic dropped ("Jötun" is "jotun", "ё" is "е") but the breve of "й",
// which Russian spells as a letter of its own; "æ", "œ", "ø", "ł", "đ", "ð", "þ" and "ı" spelled
// with the Latin letters they stand for. Apostrophes and full stops are dropped ("Urza's" and
// "urzas" meet, and so do "B.F.M." and "bfm"); every other character that is no letter or digit
// (blanks, hyphens, commas, the " // " between faces, symbols) separates words, and words are
// kept with one blank between them. A name of signs alone ("_____", "!!!") keys as its signs,
// lower-cased, one blank between their runs; "" is the key of blanks alone.
std::u32string NormalizeName(std::string_view utf8);

// The key written back as UTF-8, for messages and tests.
std::string KeyToUtf8(std::u32string_view key);

}  // namespace cardsinfo::index
