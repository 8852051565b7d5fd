#pragma once
// Text typed with the wrong keyboard layout: the Russian ЙЦУКЕН keys for the English QWERTY ones
// and back, as the community's members switch between the two.

#include <optional>
#include <string>
#include <string_view>

namespace cardsinfo::index {

// What the same keys give in the other layout. A text with a Cyrillic letter is read as typed on
// the Russian layout: each Cyrillic letter becomes the Latin letter or sign of its key ("дшпретштп
// ищде" is "lightning bolt", "э" is "'"). Any other text is read as typed on the English layout:
// each Latin letter, and each of ` [ ] ; ' , . and their shifted signs, becomes the Cyrillic
// letter of its key ("Elfh vjkybb" is "Удар молнии"). What the other layout has on the same key
// anyway (digits, blanks, "-", "!") stays, and so does every other character. Nothing when no
// character changed.
std::optional<std::string> SwitchKeyboardLayout(std::string_view utf8);

}  // namespace cardsinfo::index
