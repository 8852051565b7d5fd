/*
 * Makes up card data in the shape of a bulk JSON download, for tests that need large, repeatable
 * input. A seeded generator turns a list of names into printings, a second step derives foreign
 * printings from them, and a printing with a serial is then rendered as one JSON object. The
 * objects become an array either in memory or streamed to a plain or gzip file, and the streamed
 * file is complete only after it is closed. The rendering code shares one habit: members end with
 * a comma, and closing an object or array overwrites the last one.
 */
#include "support/bulk_cards.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/json/writer.hpp"

namespace testsupport {

namespace {

// Leaves a trailing comma, so calls can follow each other freely and whoever closes the object
// replaces that comma with the brace. The key is copied as it stands and must need no escaping;
// the value's quotes and escapes are left to AppendString.
void member(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    platform::json::AppendString(out, value);
    out += ',';
}

void optionalMember(std::string& out, const char* key, const std::optional<std::string>& value) {
    if (value) {
        member(out, key, *value);
    } else {
        out += '"';
        out += key;
        out += "\":null,";
    }
}

// A uuid-like id of the serial and a salt, as Scryfall's ids look.
std::string idOf(std::uint64_t serial, std::uint32_t salt) {
    char text[40];
    // The groups are 8, 4, 4, 4 and 12 digits long, and each number is masked or reduced to fit
    // its group, so the text is 36 characters and fits the buffer with its terminator. Serial 1
    // with salt 0x0dbac7ce gives 0dbac7ce-0001-4001-a000-00009e3779b1.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx", salt,
                  static_cast<unsigned>(serial & 0xFFFF), static_cast<unsigned>(serial % 0xFFF),
                  static_cast<unsigned>((serial >> 12) % 0xFFF),
                  static_cast<unsigned long long>(serial * 2654435761ull % 0xFFFFFFFFFFFFull));
    return text;
}

std::string imageUris(const std::string& id, const char* side) {
    std::string out = "{";
    for (const char* size : {"small", "normal", "large", "png", "art_crop", "border_crop"}) {
        out += "\"" + std::string(size) + "\":\"https://cards.scryfall.io/" + size + "/" + side +
               "/" + id.substr(0, 1) + "/" + id.substr(1, 1) + "/" + id + ".jpg?1562799088\",";
    }
    out.back() = '}';
    return out;
}

constexpr const char* ORACLE =
    "When this creature enters the battlefield, target opponent reveals their hand. You choose a "
    "nonland card from it. That player discards that card.\nAt the beginning of your upkeep, you "
    "may pay {2}{B}. If you do, return this card from your graveyard to your hand.";

}  // namespace

// Appends text in a fixed order instead of building a tree. The card supplies names, set, prices
// and links, and the serial supplies ids and numbers, so the same two arguments give the same
// text, and callers that want distinct ids must pass distinct serials.
std::string CardObjectJson(const BulkCard& card, std::uint64_t serial) {
    const std::string id = idOf(serial, 0x0dbac7ceu);
    std::string out = "{\"object\":\"card\",";
    member(out, "id", id);
    member(out, "oracle_id", idOf(serial, 0x1ed2d8e0u));
    // Related parts, as a card with a token or a meld partner lists them (and every card that
    // has one: a third of the real ones or so).
    out += "\"all_parts\":[";
    for (std::uint32_t part = 0; part < 2; ++part) {
        const std::string partId = idOf(serial, 0x5e0d1b00u + part);
        out += "{\"object\":\"related_card\",";
        member(out, "id", partId);
        member(out, "component", part == 0 ? "combo_piece" : "token");
        member(out, "name", part == 0 ? card.Name : "Spirit");
        member(out, "type_line",
               part == 0 ? "Creature \xE2\x80\x94 Human Wizard"
                         : "Token Creature \xE2\x80\x94 Spirit");
        member(out, "uri", "https://api.scryfall.com/cards/" + partId);
        // Closes this part over its last comma, then adds a new comma, which after the second part
        // is overwritten by the array's bracket.
        out.back() = '}';
        out += ',';
    }
    out.back() = ']';
    out += ',';
    out += "\"multiverse_ids\":[" + std::to_string(400000 + serial) +
           "],\"mtgo_id\":" + std::to_string(90000 + serial) +
           ",\"tcgplayer_id\":" + std::to_string(200000 + serial) +
           ",\"cardmarket_id\":" + std::to_string(500000 + serial) + ",";
    member(out, "name", card.Name);
    if (!card.PrintedName.empty()) member(out, "printed_name", card.PrintedName);
    member(out, "lang", card.Lang);
    member(out, "released_at", "2021-09-24");
    member(out, "uri", "https://api.scryfall.com/cards/" + id);
    member(out, "scryfall_uri", card.ScryfallUri);
    member(out, "layout", card.Layout);
    out += "\"highres_image\":true,\"image_status\":\"highres_scan\",";
    // A card without faces has its pictures, cost and rules text at the top level. With faces
    // these move into card_faces, one object for each face, while cmc is written at the top level
    // either way.
    if (card.Faces.empty()) {
        out += "\"image_uris\":" + imageUris(id, "front") + ",";
        member(out, "mana_cost", "{2}{B}");
        out += "\"cmc\":3.0,";
        member(out, "type_line", "Creature \xE2\x80\x94 Human Wizard");
        member(out, "oracle_text", ORACLE);
        out += "\"power\":\"2\",\"toughness\":\"2\",\"colors\":[\"B\"],";
    } else {
        out += "\"cmc\":3.0,\"card_faces\":[";
        for (std::size_t f = 0; f < card.Faces.size(); ++f) {
            out += "{\"object\":\"card_face\",";
            member(out, "name", card.Faces[f].Name);
            if (!card.Faces[f].PrintedName.empty()) {
                member(out, "printed_name", card.Faces[f].PrintedName);
            }
            member(out, "mana_cost", f == 0 ? "{2}{B}" : "");
            member(out, "type_line", "Creature \xE2\x80\x94 Human Wizard");
            member(out, "oracle_text", ORACLE);
            out += "\"colors\":[\"B\"],\"power\":\"2\",\"toughness\":\"2\",";
            out += "\"image_uris\":" + imageUris(id, f == 0 ? "front" : "back") + "},";
        }
        out.back() = ']';
        out += ',';
    }
    out += "\"color_identity\":[\"B\"],\"keywords\":[\"Flying\"],\"legalities\":{";
    for (const char* format :
         {"standard", "future", "historic", "gladiator", "pioneer", "explorer", "modern", "legacy",
          "pauper", "vintage", "penny", "commander", "brawl", "historicbrawl", "alchemy",
          "paupercommander", "duel", "oldschool", "premodern"}) {
        out += "\"" + std::string(format) + "\":\"legal\",";
    }
    out.back() = '}';
    out +=
        ",\"games\":[\"paper\",\"mtgo\"],\"reserved\":false,\"foil\":true,\"nonfoil\":true,"
        "\"finishes\":[\"nonfoil\",\"foil\"],\"oversized\":false,\"promo\":false,"
        "\"reprint\":true,\"variation\":false,";
    // Dividing by 300 gives 300 consecutive serials one set id. That is in step with
    // DefaultCardsOf, which moves to the next set code after the same number of cards, as long as
    // a card's index there is used as its serial.
    member(out, "set_id", idOf(serial / 300, 0x44b8eb8fu));
    member(out, "set", card.Set);
    member(out, "set_name", card.SetName);
    member(out, "set_type", "expansion");
    member(out, "set_uri", "https://api.scryfall.com/sets/" + card.Set);
    member(out, "set_search_uri",
           "https://api.scryfall.com/cards/search?order=set&q=e%3A" + card.Set + "&unique=prints");
    member(out, "scryfall_set_uri", "https://scryfall.com/sets/" + card.Set + "?utm_source=api");
    member(out, "rulings_uri", "https://api.scryfall.com/cards/" + id + "/rulings");
    member(out, "prints_search_uri",
           "https://api.scryfall.com/cards/search?order=released&q=oracleid%3A" + id +
               "&unique=prints");
    member(out, "collector_number", card.CollectorNumber);
    out += "\"digital\":false,";
    member(out, "rarity", "common");
    member(out, "flavor_text",
           "\xE2\x80\x9CThe spirits of the dead whisper to those who listen.\xE2\x80\x9D");
    member(out, "card_back_id", "0aeebaf5-8c7d-4636-9e82-8c27447861f7");
    member(out, "artist", "Karl Kopinski");
    out += "\"artist_ids\":[\"0fad2c48-a56e-4a0b-b512-224f6f238f20\"],";
    member(out, "illustration_id", idOf(serial, 0xcff6eff1u));
    out +=
        "\"border_color\":\"black\",\"frame\":\"2015\",\"full_art\":false,\"textless\":false,"
        "\"booster\":true,\"story_spotlight\":false,\"edhrec_rank\":" +
        std::to_string(serial % 20000) + ",\"preview\":{";
    member(out, "source", "Wizards of the Coast");
    member(out, "source_uri", "https://magic.wizards.com/en/articles/archive/card-preview/" + id);
    member(out, "previewed_at", "2021-09-02");
    out.back() = '}';
    out += ",\"prices\":{";
    optionalMember(out, "usd", card.Usd);
    optionalMember(out, "usd_foil", card.UsdFoil);
    optionalMember(out, "usd_etched", card.UsdEtched);
    out += "\"eur\":\"0.82\",\"eur_foil\":null,\"tix\":\"0.03\"},\"related_uris\":{";
    member(out, "gatherer",
           "https://gatherer.wizards.com/Pages/Card/Details.aspx?multiverseid=" +
               std::to_string(400000 + serial));
    member(out, "tcgplayer_infinite_articles",
           "https://infinite.tcgplayer.com/search?contentMode=article&game=magic&partner=scryfall"
           "&utm_campaign=affiliate&utm_medium=api&utm_source=scryfall");
    member(out, "edhrec", "https://edhrec.com/route/?cc=x");
    out.back() = '}';
    out += ",\"purchase_uris\":{";
    if (!card.Tcgplayer.empty()) member(out, "tcgplayer", card.Tcgplayer);
    member(out, "cardmarket",
           "https://www.cardmarket.com/en/Magic/Products/Search?referrer=scryfall&utm_campaign="
           "card_prices&utm_medium=text&utm_source=scryfall");
    member(out, "cardhoarder",
           "https://www.cardhoarder.com/cards/" + std::to_string(90000 + serial) +
               "?affiliate_id=scryfall&ref=card-profile&utm_campaign=affiliate");
    out.back() = '}';
    out += '}';
    return out;
}

BulkCard PrintingOf(const std::string& name, const std::string& set, std::uint32_t number,
                    std::uint64_t serial) {
    BulkCard card;
    card.Name = name;
    card.Set = set;
    card.CollectorNumber = std::to_string(number);
    card.SetName = "Generated Set " + set;
    card.ScryfallUri = "https://scryfall.com/card/" + set + "/" + card.CollectorNumber +
                       "/generated?utm_source=api";
    // The cents run from 10 to 99, so they have two digits without padding: serial 95 gives
    // "45.15".
    card.Usd = std::to_string(serial % 50) + "." + std::to_string(10 + serial % 90);
    card.Tcgplayer = "https://www.tcgplayer.com/product/" + std::to_string(200000 + serial) +
                     "?page=1&utm_campaign=affiliate&utm_medium=api&utm_source=scryfall";
    return card;
}

// Returns one printing for each name plus as many weighted extras as it takes to reach the number
// asked for. When fewer printings are asked for than there are names, each name is still there
// once and the result is longer than asked. The seed fixes the outcome for one standard library,
// since std::shuffle and the distribution may differ between libraries. The list of names must not
// be empty when printings is above zero.
std::vector<BulkCard> DefaultCardsOf(const std::vector<std::string>& names, std::size_t printings,
                                     std::uint32_t seed) {
    std::mt19937 random(seed);
    // Every name once, then the rest drawn with a weight that falls with the name's place in a
    // shuffled order, so that some names have dozens of printings and most have one or two.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::size_t> chosen(order.begin(), order.end());
    std::vector<double> weights;
    // The weight is 1 at the first place, 0.5 at place 50 and 0.1 at place 450, so the extras
    // gather on the names shuffled to the front.
    for (std::size_t i = 0; i < order.size(); ++i) weights.push_back(1.0 / (1.0 + double(i) / 50));
    std::discrete_distribution<std::size_t> extra(weights.begin(), weights.end());
    while (chosen.size() < printings) chosen.push_back(order[extra(random)]);

    static const char* const LAYOUTS[] = {"transform", "modal_dfc", "split", "adventure", "flip"};
    std::vector<BulkCard> cards;
    cards.reserve(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::string& name = names[chosen[i]];
        // A three-letter code counted in base 26, one step for each 300 cards: card 0 is in "aaa",
        // card 300 in "aab" and card 7800 in "aba". The codes start again after 17576 sets.
        const std::string set = {static_cast<char>('a' + i / 300 / 26 / 26 % 26),
                                 static_cast<char>('a' + i / 300 / 26 % 26),
                                 static_cast<char>('a' + i / 300 % 26)};
        BulkCard card = PrintingOf(name, set, static_cast<std::uint32_t>(i % 300 + 1), i);
        if (name.find(" // ") != std::string::npos) {
            card.Layout = LAYOUTS[chosen[i] % 5];  // one layout for every printing of a name
            std::string_view rest = name;
            // Cuts the name at each separator and tests for the end only after adding the piece,
            // so the last face is kept. "A // B" gives "A" first, then "B", where the search finds
            // nothing and substr takes the rest.
            for (auto at = rest.find(" // ");; at = rest.find(" // ")) {
                card.Faces.push_back({std::string(rest.substr(0, at)), ""});
                if (at == std::string_view::npos) break;
                rest.remove_prefix(at + 4);
            }
        }
        // One draw decides all the price variants, so they are tied together: below 8 there is no
        // price, 8 to 69 adds a foil price, 95 and up an etched one, and a last digit of 3 removes
        // the shop link. A roll of 42 gives a foil price of "43.50"; a roll of 3 leaves neither
        // price nor link.
        const auto roll = random() % 100;
        if (roll < 8) card.Usd.reset();  // no price at all
        if (roll >= 8 && roll < 70) card.UsdFoil = std::to_string(1 + roll) + ".50";
        if (roll >= 95) card.UsdEtched = std::to_string(roll) + ".00";
        if (roll % 10 == 3) card.Tcgplayer.clear();
        cards.push_back(std::move(card));
    }
    return cards;
}

// Takes the first printing of each distinct name, in order, and pairs it with the next printed
// name. The result is shorter than printedNames when the cards have fewer distinct names.
std::vector<BulkCard> ForeignPrintingsOf(const std::vector<BulkCard>& cards,
                                         const std::vector<std::string>& printedNames,
                                         const std::string& lang) {
    std::vector<BulkCard> foreign;
    std::set<std::string> seen;
    for (const auto& card : cards) {
        if (foreign.size() == printedNames.size()) break;
        if (!seen.insert(card.Name).second) continue;
        BulkCard printing = card;
        printing.Lang = lang;
        // The list grows only when a card is taken, so its size is the index of the next unused
        // printed name, and skipped repeats use none up. The check at the top of the loop keeps
        // this index in range.
        const std::string& printed = printedNames[foreign.size()];
        if (printing.Faces.empty()) {
            printing.PrintedName = printed;
        } else {
            // Shares the printed name out over the faces in order. With fewer pieces than faces,
            // the remaining faces get an empty name, which CardObjectJson leaves out; pieces
            // beyond the last face are dropped.
            std::string_view rest = printed;
            for (auto& face : printing.Faces) {
                const auto at = rest.find(" // ");
                face.PrintedName = std::string(rest.substr(0, at));
                rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 4);
            }
        }
        printing.Usd.reset();  // Scryfall prices the English printing only
        printing.UsdFoil.reset();
        printing.UsdEtched.reset();
        foreign.push_back(std::move(printing));
    }
    return foreign;
}

// A file that cannot be opened gives an empty list and no error, so a caller that needs names has
// to check for that.
std::vector<std::string> ReadCardNames(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

// Draws names until there are count distinct ones, so count must not exceed what the word lists
// can combine to, or the loop does not end.
std::vector<std::string> GeneratedRussianNames(std::size_t count, std::uint32_t seed) {
    static const char* const ADJECTIVES[] = {
        "Тёмный",    "Огненный",  "Древний",   "Ледяной",    "Боевой",   "Мёртвый",  "Безумный",
        "Священный", "Дикий",     "Грозовой",  "Тайный",     "Злобный",  "Небесный", "Каменный",
        "Железный",  "Кровавый",  "Золотой",   "Пепельный",  "Лесной",   "Морской",  "Призрачный",
        "Звёздный",  "Чёрный",    "Белый",     "Серебряный", "Яростный", "Хитрый",   "Мудрый",
        "Проклятый", "Верный",    "Бешеный",   "Гневный",    "Тихий",    "Весёлый",  "Жестокий",
        "Лунный",    "Солнечный", "Болотный",  "Горный",     "Степной",  "Ночной",   "Утренний",
        "Последний", "Первый",    "Великий",   "Малый",      "Ядовитый", "Колючий",  "Туманный",
        "Вечный",    "Юный",      "Старый",    "Гордый",     "Ржавый",   "Медный",   "Стеклянный",
        "Бронзовый", "Шёлковый",  "Сумрачный", "Рунный"};
    static const char* const NOUNS[] = {
        "дракон",    "ангел",     "гоблин",   "рыцарь",    "маг",      "удар",      "щит",
        "меч",       "ритуал",    "страж",    "шаман",     "вампир",   "демон",     "эльф",
        "голем",     "тролль",    "змей",     "ворон",     "волк",     "медведь",   "лёд",
        "огонь",     "гром",      "шторм",    "вихрь",     "камень",   "клинок",    "посох",
        "свиток",    "обряд",     "зов",      "крик",      "шёпот",    "взгляд",    "след",
        "жрец",      "охотник",   "следопыт", "разбойник", "наёмник",  "колдун",    "чародей",
        "дух",       "призрак",   "скелет",   "зомби",     "орёл",     "ястреб",    "грифон",
        "единорог",  "кентавр",   "минотавр", "гидра",     "феникс",   "сфинкс",    "элементаль",
        "титан",     "гигант",    "карлик",   "гном",      "лорд",     "король",    "принц",
        "рыбак",     "кузнец",    "лекарь",   "алхимик",   "провидец", "оракул",    "пророк",
        "берсерк",   "гладиатор", "легионер", "капитан",   "адмирал",  "генерал",   "мародёр",
        "хранитель", "защитник",  "мститель", "искатель",  "странник", "отшельник", "паломник"};
    static const char* const GENITIVES[] = {
        "молнии", "бури",  "ночи",   "зари",   "пустоши",  "глубин", "небес",  "пламени",
        "пепла",  "теней", "крови",  "льда",   "леса",     "моря",   "гор",    "руин",
        "шпилей", "болот", "степей", "костей", "рассвета", "заката", "хаоса",  "порядка",
        "смерти", "жизни", "войны",  "мира",   "знаний",   "тайн",   "грёз",   "кошмаров",
        "звёзд",  "луны",  "солнца", "ветра",  "дождя",    "снега",  "тумана", "огня"};
    std::mt19937 random(seed);
    const auto pick = [&](const auto& words) {
        // The word list is taken by reference and keeps its array type, so sizeof gives its
        // length; a pointer passed here would give a wrong count.
        return std::string(words[random() % (sizeof words / sizeof words[0])]);
    };
    // Folded for the check of distinctness: "ё" as "е", as the index reads them.
    const auto folded = [](std::string name) {
        for (auto at = name.find("ё"); at != std::string::npos; at = name.find("ё")) {
            name.replace(at, std::string("ё").size(), "е");
        }
        return name;
    };
    // The capital of a noun's first letter: for these letters the second byte less 0x20 (а to п),
    // or a lead byte of 0xD1 made 0xD0 and the second byte plus 0x20 (р to я).
    const auto capitalised = [](std::string noun) {
        // Expects a noun that starts with a two-byte lower-case Cyrillic letter. "дракон" starts
        // with D0 B4, which becomes D0 94, "Д"; "рыцарь" starts with D1 80, which becomes D0 A0,
        // "Р". A first letter outside both ranges, such as "ё" (D1 91), stays as it is.
        auto lead = static_cast<unsigned char>(noun[0]);
        auto trail = static_cast<unsigned char>(noun[1]);
        if (lead == 0xD0 && trail >= 0xB0) {
            trail = static_cast<unsigned char>(trail - 0x20);
        } else if (lead == 0xD1 && trail >= 0x80 && trail <= 0x8F) {
            lead = 0xD0;
            trail = static_cast<unsigned char>(trail + 0x20);
        }
        noun[0] = static_cast<char>(lead);
        noun[1] = static_cast<char>(trail);
        return noun;
    };
    std::vector<std::string> names;
    std::set<std::string> seen;
    while (names.size() < count) {
        std::string name;
        // Cases 1 and 2 share a form, and so do 4 and 5 through the default, which makes the
        // two-word forms twice as frequent as the others. A noun is capitalised only where it
        // comes first.
        switch (random() % 6) {
            case 0:
                name = capitalised(pick(NOUNS));
                break;
            case 1:
            case 2:
                name = pick(ADJECTIVES) + " " + pick(NOUNS);
                break;
            case 3:
                name = pick(ADJECTIVES) + " " + pick(NOUNS) + " " + pick(GENITIVES);
                break;
            default:
                name = capitalised(pick(NOUNS)) + " " + pick(GENITIVES);
                break;
        }
        // The set holds folded names and the list the spelling that was drawn, so two names that
        // differ only in "ё" and "е" count as one, while the letter survives in the result.
        if (seen.insert(folded(name)).second) names.push_back(name);
    }
    return names;
}

std::string BulkArray(const std::vector<std::string>& objects) {
    std::string out = "[\n";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        out += objects[i];
        out += i + 1 < objects.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

std::string Gzip(std::string_view bytes, int level) {
    z_stream z{};
    // Adding 16 to the window size of 15 asks zlib for a gzip header and trailer in place of its
    // own.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound needs the initialised stream and gives the worst case, so one deflate call with
    // Z_FINISH has room for the whole result. Anything but Z_STREAM_END is therefore a failure.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    // The output is cut to its real length and the zlib state released before the status is looked
    // at, so the state is freed on the failing path too.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Holds one of two outputs, Gz when compressing and Plain otherwise; a null Gz is what selects
// Plain in write and in Close.
struct BulkFileWriter::Impl {
    gzFile Gz = nullptr;
    std::ofstream Plain;
    std::size_t Count = 0;
    bool Closed = false;

    void write(std::string_view bytes) {
        if (bytes.empty()) return;
        if (Gz != nullptr) {
            if (gzwrite(Gz, bytes.data(), static_cast<unsigned>(bytes.size())) !=
                static_cast<int>(bytes.size())) {
                throw std::runtime_error("gzwrite");
            }
        } else if (!Plain.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            throw std::runtime_error("cannot write a bulk file");
        }
    }
};

BulkFileWriter::BulkFileWriter(const std::filesystem::path& path, bool gzip, int level)
    : impl_(std::make_unique<Impl>()) {
    if (gzip) {
        // gzopen reads the level from a digit in the mode, so level 6 gives "wb6", and the level
        // has to be a single digit.
        const std::string mode = "wb" + std::to_string(level);
        impl_->Gz = gzopen(path.c_str(), mode.c_str());
        if (impl_->Gz == nullptr) throw std::runtime_error("cannot create " + path.string());
    } else {
        impl_->Plain.open(path, std::ios::binary | std::ios::trunc);
        if (!impl_->Plain) throw std::runtime_error("cannot create " + path.string());
    }
    impl_->write("[\n");
}

BulkFileWriter::~BulkFileWriter() {
    try {
        Close();
    } catch (const std::exception&) {
        // a destructor does not throw: the test that reads the file finds it short
    }
}

void BulkFileWriter::Add(std::string_view object) {
    // The separator goes before each object but the first, because the writer cannot know which
    // one is the last. Adding "A" and "B" and then closing gives the same bytes as BulkArray for
    // those two. Add has to come before Close, which ends the array.
    impl_->write(impl_->Count++ == 0 ? "" : ",\n");
    impl_->write(object);
}

void BulkFileWriter::Close() {
    if (impl_->Closed) return;
    // Set before anything is written, so when a step below throws, the destructor's own call
    // returns at once and does not repeat the attempt.
    impl_->Closed = true;
    impl_->write("\n]\n");
    if (impl_->Gz != nullptr) {
        // Compressed data may stay buffered until gzclose, so its result is part of knowing that
        // the file was written.
        if (gzclose(impl_->Gz) != Z_OK) throw std::runtime_error("gzclose");
        impl_->Gz = nullptr;
    } else {
        impl_->Plain.close();
        if (!impl_->Plain) throw std::runtime_error("cannot finish a bulk file");
    }
}

ScopedTempDir::ScopedTempDir(const char* prefix) {
    // mkdtemp needs a template ending in XXXXXX and replaces those letters in place, so the string
    // must be writable and afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    // The overload with an error_code reports failure without throwing, which suits a destructor;
    // what cannot be removed is left behind.
    std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The bytes may still sit in the buffer, so the stream is flushed before it is tested; a
    // failed open or write shows up here as well.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testsupport
