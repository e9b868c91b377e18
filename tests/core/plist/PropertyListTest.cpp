#include "core/plist/PropertyList.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/BinaryPlist.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARNOW_HEAP_IS_THE_SANITIZERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MARNOW_HEAP_IS_THE_SANITIZERS 1
#endif

namespace marnow {
namespace {

std::string xmlDict(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           body + "</dict></plist>\n";
}

std::optional<PlistValue> valueOfX(const std::string& element) {
    const std::optional<PlistValue> plist = PropertyList::read(xmlDict("<key>X</key>" + element));
    if (!plist) {
        return std::nullopt;
    }
    const PlistValue* x = plist->find("X");
    return x ? std::optional<PlistValue>(*x) : std::nullopt;
}

TEST(PropertyList, XMLIntegersAreDecimalWithinInt64) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"08", 8},  // libplist alone reads 0 (base 0, octal)
        {"010", 10},
        {"00", 0},
        {"-007", -7},
        {"+7", 7},
        {" 5\n", 5},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1_000", std::nullopt},
        {"5.0", std::nullopt},
        {"1 2", std::nullopt},
        {"&#49;", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<PlistValue> value = valueOfX(std::string("<integer>") + c.text + "</integer>");
        if (!c.value) {
            EXPECT_FALSE(value.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(value.has_value()) << c.text;
        ASSERT_NE(value->ifInteger(), nullptr) << c.text;
        EXPECT_EQ(*value->ifInteger(), *c.value) << c.text;
    }
    EXPECT_FALSE(valueOfX("<integer/>"));
    EXPECT_FALSE(valueOfX("<integer>5</integerx>"));
}

TEST(PropertyList, TypesStayApart) {
    const std::optional<PlistValue> plist = PropertyList::read(
        xmlDict("<key>T</key><true/><key>F</key><false/><key>I</key><integer>1</integer>"
                "<key>R</key><real>5.0</real><key>S</key><string>a&lt;b&amp;&#65;</string>"
                "<key>D</key><data>AAEC</data><key>W</key><date>2020-01-01T00:00:00Z</date>"
                "<key>A</key><array><string>x</string><integer>2</integer></array><key>E</key><dict/>"));
    ASSERT_TRUE(plist);
    EXPECT_EQ(*plist->find("T")->ifBoolean(), true);
    EXPECT_EQ(*plist->find("F")->ifBoolean(), false);
    EXPECT_EQ(plist->find("T")->ifInteger(), nullptr);
    EXPECT_EQ(plist->find("I")->ifBoolean(), nullptr);
    EXPECT_EQ(plist->find("R")->ifInteger(), nullptr);
    EXPECT_EQ(*plist->find("R")->ifReal(), 5.0);
    EXPECT_EQ(*plist->find("S")->ifString(), "a<b&A");
    EXPECT_EQ(plist->find("D")->kind(), PlistValue::Kind::data);
    EXPECT_EQ(plist->find("W")->kind(), PlistValue::Kind::date);
    ASSERT_NE(plist->find("A")->ifArray(), nullptr);
    EXPECT_EQ(plist->find("A")->ifArray()->size(), 2u);
    EXPECT_TRUE(plist->find("E")->ifDictionary()->empty());
}

TEST(PropertyList, MarkupThatHidesIntegersIsLeftAlone) {
    // An <integer> inside a comment or a CDATA section is not an element.
    const std::optional<PlistValue> plist = PropertyList::read(
        "<?xml version=\"1.0\"?><!-- <integer>08</integer> -->\n<!DOCTYPE plist [ <!ENTITY x \">\"> ]>\n"
        "<plist version=\"1.0\"><dict><key>C</key><string><![CDATA[<integer>0x1</integer>]]></string>"
        "<!-- <integer>zz</integer> --><key>N</key><integer>09</integer></dict></plist>");
    ASSERT_TRUE(plist);
    EXPECT_EQ(*plist->find("C")->ifString(), "<integer>0x1</integer>");
    EXPECT_EQ(*plist->find("N")->ifInteger(), 9);
}

TEST(PropertyList, RefusedXML) {
    const std::string nested = [] {
        std::string open;
        std::string close;
        for (int i = 0; i < 300; ++i) {
            open += "<array>";
            close += "</array>";
        }
        return open + close;
    }();
    const std::string shallow = [] {
        std::string open;
        std::string close;
        for (int i = 0; i < 100; ++i) {
            open += "<array>";
            close += "</array>";
        }
        return open + close;
    }();
    const auto withEntities = [](const std::string& text) {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY a \"aaaaaaaa\"> "
               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\"> ]>\n<plist "
               "version=\"1.0\"><dict><key>S</key><string>" +
               text + "</string></dict></plist>";
    };
    EXPECT_TRUE(PropertyList::read("<plist version=\"1.0\">" + shallow + "</plist>"));
    EXPECT_TRUE(PropertyList::read(withEntities("b")));
    const std::string refused[] = {
        "",
        "not xml at all",
        "<plist version=\"1.0\">" + nested + "</plist>",
        xmlDict("<key>S</key><string>\xFF\xFE</string>"),
        xmlDict("<key>\xC3</key><string>x</string>"),
        xmlDict(std::string("<key>S</key><string>a") + '\0' + "b</string>"),
        xmlDict("<key>S</key><string>a&#0;b</string>"),
        xmlDict("<key>S</key><string>unterminated"),
        "<plist><dict><!-- never closed",
        // Too deep behind markup that libplist ends earlier than it seems to.
        "<!DOCTYPE plist [ [ ]>\n<plist version=\"1.0\">" + nested + "</plist>\n]]>",
        "<plist version=\"1.0\"><array x='>" + nested + "<!-- ' --></array></plist>",
        "<!doctype plist><plist version=\"1.0\"><array/></plist>",
        // Entities of the document type are never expanded: a reference to
        // one is not a property list.
        withEntities("&b;"),
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(PropertyList::read(text)) << text.substr(0, 80);
    }
}

TEST(PropertyList, MarkupLibplistReadsThroughHidesNoInteger) {
    // libplist ends a document type at its first "]>" and a tag at its first
    // '>' outside double quotes; what follows is read, and its integers are
    // decimal ("010" is 10, not octal 8).
    const std::string body = "<key>N</key><integer>010</integer>";
    const std::string cases[] = {
        "<!DOCTYPE plist [ [ ]>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n]]>",
        "<!DOCTYPE plist [ ' ]>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>' ]>",
        "<plist version=\"1.0\"><dict x='>" + body + "<!-- ' --></dict></plist>",
    };
    for (const std::string& text : cases) {
        const std::optional<PlistValue> plist = PropertyList::read(text);
        ASSERT_TRUE(plist) << text;
        ASSERT_NE(plist->find("N"), nullptr) << text;
        EXPECT_EQ(*plist->find("N")->ifInteger(), 10) << text;
    }
}

TEST(PropertyList, ReferencesInLongTextsKeepTheirMeaning) {
    const auto times = [](std::string_view part, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += part;
        }
        return out;
    };
    const struct {
        std::string text;
        std::optional<std::string> value;
    } cases[] = {
        {times("&lt;", 100000), times("<", 100000)},
        {times("a&amp;", 17), times("a&", 17)},
        {times("&#65;&#x42;", 40) + "c", times("AB", 40) + "c"},
        {times("&gt;", 16) + "<!-- c -->&quot;<![CDATA[&lt;]]>&apos;", times(">", 16) + "\"&lt;'"},
        {times("&lt;", 16) + "&", times("<", 16) + "&"},  // a '&' that ends the text is text
        {times("&lt;", 16) + "&bogus;", std::nullopt},
        {times("&lt;", 32) + "&lt", std::nullopt},
        {times("&lt;", 20) + "&#0;", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<PlistValue> string = valueOfX("<string>" + c.text + "</string>");
        const std::optional<PlistValue> key = PropertyList::read(xmlDict("<key>" + c.text + "</key><true/>"));
        if (!c.value) {
            EXPECT_FALSE(string) << c.text.substr(0, 80);
            EXPECT_FALSE(key) << c.text.substr(0, 80);
            continue;
        }
        ASSERT_TRUE(string && string->ifString()) << c.text.substr(0, 80);
        EXPECT_EQ(*string->ifString(), *c.value) << c.text.substr(0, 80);
        ASSERT_TRUE(key) << c.text.substr(0, 80);
        EXPECT_NE(key->find(*c.value), nullptr) << c.text.substr(0, 80);
    }
}

// ---- Binary lists built byte by byte ----

// A bplist00 of the given objects (each its encoded bytes), one-byte
// references and two-byte offsets.
std::string binaryList(const std::vector<std::string>& objects, std::uint64_t top = 0, unsigned refSize = 1) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::size_t table = out.size();
    for (const std::size_t offset : offsets) {
        out += static_cast<char>(offset >> 8);
        out += static_cast<char>(offset & 0xFF);
    }
    std::string trailer(32, '\0');
    trailer[6] = 2;
    trailer[7] = static_cast<char>(refSize);
    const auto put64 = [&trailer](std::size_t at, std::uint64_t v) {
        for (int k = 7; k >= 0; --k) {
            trailer[at + static_cast<std::size_t>(k)] = static_cast<char>(v & 0xFF);
            v >>= 8;
        }
    };
    put64(8, objects.size());
    put64(16, top);
    put64(24, table);
    return out + trailer;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

TEST(PropertyList, SoundBinaryListsAreRead) {
    // {"Label": "x", "N": -5}
    const std::string list = binaryList({
        bytes({0xD2, 1, 2, 3, 4}),
        "\x55Label",
        "\x51N",
        "\x51x",
        bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}),
    });
    const std::optional<PlistValue> plist = PropertyList::read(list);
    ASSERT_TRUE(plist);
    EXPECT_EQ(*plist->find("Label")->ifString(), "x");
    EXPECT_EQ(*plist->find("N")->ifInteger(), -5);

    // A 16-byte integer inside the int64 range.
    const std::optional<PlistValue> wide =
        PropertyList::read(binaryList({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42})}));
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide->ifInteger(), 42);
}

TEST(PropertyList, DamagedBinaryListsAreRefused) {
    const std::string sound = binaryList({bytes({0xA2, 1, 2}), "\x51x", "\x51y"});
    ASSERT_TRUE(PropertyList::read(sound));
    // Every truncation, including those that keep a plausible trailer.
    for (std::size_t length = 0; length < sound.size(); ++length) {
        EXPECT_FALSE(PropertyList::read(sound.substr(0, length))) << length;
    }
    const struct {
        const char* what;
        std::string list;
    } cases[] = {
        {"reference past the objects", binaryList({bytes({0xA1, 7})})},
        {"array that contains itself", binaryList({bytes({0xA1, 0})})},
        {"integer beyond int64",
         binaryList({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0})})},
        {"integer of 32 bytes", binaryList({bytes({0x15, 1})})},
        {"dictionary key that is not a string", binaryList({bytes({0xD1, 1, 1}), bytes({0x10, 1})})},
        {"string longer than the object area", binaryList({"\x55"
                                                           "ab"})},
        {"count that is not an integer object", binaryList({"\x5Fx"})},
        {"string with a NUL", binaryList({std::string("\x53"
                                                      "a\0b",
                                                      4)})},
        {"dictionary that holds itself", binaryList({bytes({0xD1, 1, 0}), "\x51k"})},
        {"two arrays that hold each other", binaryList({bytes({0xA1, 1}), bytes({0xA1, 0})})},
        {"null object", binaryList({bytes({0x00})})},
        {"top object out of range", binaryList({"\x51x"}, 3)},
        {"unknown marker", binaryList({bytes({0x70})})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(PropertyList::read(c.list)) << c.what;
    }
}

std::string fixture(const std::string& name) {
    std::ifstream in(MARNOW_SOURCE_DIR "/tests/fixtures/plist/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PropertyList, AnArrayMayUseOneObjectMoreOftenThanTheListHasObjects) {
    // Written by Python's plistlib (make_repeated_argument.py): nine objects,
    // ProgramArguments uses the one string 18 and 19 times.
    for (const int count : {18, 19}) {
        const std::string list = fixture("repeated-argument-" + std::to_string(count) + ".plist");
        ASSERT_TRUE(list.starts_with("bplist00")) << count;
        const std::optional<PlistValue> plist = PropertyList::read(list);
        ASSERT_TRUE(plist) << count << ": " << PropertyList::decode(list).refusal;
        const PlistValue::Array& arguments = *plist->find("ProgramArguments")->ifArray();
        ASSERT_EQ(arguments.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(*arguments.back().ifString(), "/bin/echo");
    }
    // Many more uses of one object are read too; the budget, not the count,
    // bounds them.
    test::BinaryPlistBuilder list;
    const test::BinaryPlistBuilder::Index word = list.string("x");
    const std::vector<test::BinaryPlistBuilder::Index> uses(2000, word);
    const std::optional<PlistValue> many = PropertyList::read(list.bytes(list.array(uses)));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->ifArray()->size(), 2000u);
    // A count whose references would run past the object area is damage.
    EXPECT_FALSE(PropertyList::read(binaryList({bytes({0xAF, 0x11, 0x01, 0x00, 1}), "\x51x"})));
    EXPECT_FALSE(PropertyList::read(
        binaryList({bytes({0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}), "\x51x"})));
}

TEST(PropertyList, SharedReferencesCannotExpandWithoutBound) {
    // Array k holds object k+1 twice: 2^40 values once expanded.
    std::vector<std::string> objects;
    for (int k = 0; k < 40; ++k) {
        objects.push_back(bytes({0xA2, k + 1, k + 1}));
    }
    objects.push_back("\x51x");
    EXPECT_FALSE(PropertyList::read(binaryList(objects)));
    // A few shared uses are fine.
    EXPECT_TRUE(PropertyList::read(binaryList({bytes({0xA3, 1, 1, 1}), "\x51x"})));
}

// A list whose top array holds `uses` / 2 arrays of two elements, each
// element the one object `object` adds: `uses` copies once read.
std::string sharedObject(
    std::size_t uses,
    const std::function<test::BinaryPlistBuilder::Index(test::BinaryPlistBuilder&)>& object) {
    test::BinaryPlistBuilder list;
    const test::BinaryPlistBuilder::Index shared = object(list);
    std::vector<test::BinaryPlistBuilder::Index> pairs;
    for (std::size_t k = 0; k < uses / 2; ++k) {
        pairs.push_back(list.array({shared, shared}));
    }
    return list.bytes(list.array(std::move(pairs)));
}

TEST(PropertyList, SharedObjectsArePaidForAtEveryUse) {
    // Each list is sound but for what its tree would hold once every shared
    // object is copied where it is used: from tens of megabytes to half a
    // terabyte, out of a kilobyte to a megabyte of list.
    // 2,000 bytes stored, 3,000 in UTF-8, in each of the two trees: used
    // 1/5000 of the budget's times, it stays within the budget as stored and
    // goes over it as decoded.
    const std::u16string wide(1000, u'\u4E00');
    const std::size_t overBudget = PropertyList::minDecodedBudget / 5000;
    const std::size_t underBudget = PropertyList::minDecodedBudget / 7000;
    const std::string wideOver = sharedObject(overBudget, [&wide](auto& l) { return l.utf16(wide); });
    const std::string wideUnder = sharedObject(underBudget, [&wide](auto& l) { return l.utf16(wide); });
    ASSERT_EQ(PropertyList::decodedBudget(wideOver.size()), PropertyList::minDecodedBudget);
    const struct {
        const char* what;
        std::string list;
    } refused[] = {
        {"19 levels over a 1 MB string", test::plistBomb(19, 1'000'000)},
        {"the same under a launchd job's Label", test::plistBomb(19, 1'000'000, "com.owner.bomb")},
        {"16 levels over 1 KB", test::plistBomb(16, 1000)},
        {"a string used 60,000 times",
         sharedObject(60000, [](auto& l) { return l.string(std::string(1000, 's')); })},
        {"data used 60,000 times",
         sharedObject(60000, [](auto& l) { return l.data(std::string(1000, 'd')); })},
        {"a dictionary with a 10 KB key used 4,000 times",
         sharedObject(4000,
                      [](auto& l) {
                          return l.dictionary({{l.string(std::string(10000, 'k')), l.boolean(true)}});
                      })},
        {"UTF-16 text over the budget only in UTF-8", wideOver},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(PropertyList::read(c.list)) << c.what;
    }

    // The same shapes within the budget are read, every use a full copy.
    const std::optional<PlistValue> bomb = PropertyList::read(test::plistBomb(3, 100'000, "com.owner.small"));
    ASSERT_TRUE(bomb);
    const PlistValue* level = bomb->find("Bomb");
    for (int depth = 0; depth < 3; ++depth) {
        ASSERT_TRUE(level && level->ifArray() && level->ifArray()->size() == 2u) << depth;
        EXPECT_EQ((*level->ifArray())[0], (*level->ifArray())[1]) << depth;
        level = &(*level->ifArray())[1];
    }
    EXPECT_EQ(*level->ifString(), std::string(100'000, 'x'));

    const std::optional<PlistValue> text = PropertyList::read(wideUnder);
    ASSERT_TRUE(text && text->ifArray());
    ASSERT_EQ(text->ifArray()->size(), underBudget / 2);
    EXPECT_EQ(text->ifArray()->back().ifArray()->back().ifString()->size(), 3000u);
}

TEST(PropertyList, ListsOfFewBytesAndManyValuesAreRefusedWithTheLimit) {
    // Every value is one byte of reference or one shared `true`, and takes a
    // few hundred bytes once decoded.
    const struct {
        const char* what;
        std::string list;
    } cases[] = {
        {"7 arrays each holding the one below 7 times, over one true (823,543 values)",
         test::plistValueBomb(7, 7, "com.owner.values")},
        {"the same without a Label", test::plistValueBomb(7, 7)},
        {"an array of 1,000 trues used 1,000 times (a million values)",
         test::plistWideBomb(1000, 1000, "com.owner.wide")},
        {"5 arrays each holding the one below 9 times (59,049 values)", test::plistValueBomb(5, 9)},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.list.size(), 8000u) << c.what;
        const PropertyList::Reading reading = PropertyList::decode(c.list);
        EXPECT_FALSE(reading.value) << c.what;
        EXPECT_EQ(reading.refusal,
                  "decoded, it would take more than 1048576 bytes of memory, the most a list of " +
                      std::to_string(c.list.size()) + " bytes may take")
            << c.what;
    }
    // The same shapes with as many values as a real job holds are read.
    const std::optional<PlistValue> small =
        PropertyList::read(test::plistValueBomb(3, 7, "com.owner.values"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->find("Bomb")->ifArray()->size(), 7u);
    EXPECT_TRUE(PropertyList::read(test::plistWideBomb(20, 20, "com.owner.wide")));
}

TEST(PropertyList, OtherRefusalsSayWhy) {
    std::string nested;
    for (int i = 0; i < 300; ++i) {
        nested = "<array>" + nested + "</array>";
    }
    const struct {
        const char* what;
        std::string list;
        std::string refusal;
    } cases[] = {
        {"nesting", "<plist version=\"1.0\">" + nested + "</plist>", "it nests deeper than 256 levels"},
        {"hexadecimal integer", xmlDict("<key>N</key><integer>0x10</integer>"),
         "an <integer> is not a decimal number within the signed 64-bit range"},
        {"NUL byte", xmlDict(std::string("<key>S</key><string>a") + '\0' + "b</string>"),
         "it holds a NUL byte"},
        {"comment never closed", "<plist><dict><!-- never closed", "its XML markup is cut short"},
        {"text that is not UTF-8", xmlDict("<key>S</key><string>\xFF\xFE</string>"),
         "a string or key is not well-formed UTF-8"},
        {"not XML at all", "not xml at all", "it is neither well-formed XML nor a binary property list"},
        {"array that contains itself", binaryList({bytes({0xA1, 0})}),
         "an object of its binary form contains itself"},
        {"reference past the objects", binaryList({bytes({0xA1, 7})}), "its binary form is damaged"},
    };
    for (const auto& c : cases) {
        const PropertyList::Reading reading = PropertyList::decode(c.list);
        EXPECT_FALSE(reading.value) << c.what;
        EXPECT_EQ(reading.refusal, c.refusal) << c.what;
    }
}

TEST(PropertyList, KeysAndValuesSharedAsAWriterSharesThemAreRead) {
    // 2,000 calendar entries {Hour, Minute} whose keys and small integers are
    // one object each, as Core Foundation's binary writer stores them.
    test::BinaryPlistBuilder list;
    const auto hour = list.string("Hour");
    const auto minute = list.string("Minute");
    std::vector<test::BinaryPlistBuilder::Index> numbers;
    for (std::uint8_t n = 0; n < 60; ++n) {
        numbers.push_back(list.integer(n));
    }
    std::vector<test::BinaryPlistBuilder::Index> entries;
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(list.dictionary({{hour, numbers[static_cast<std::size_t>(i % 24)]},
                                           {minute, numbers[static_cast<std::size_t>(i % 60)]}}));
    }
    const std::optional<PlistValue> plist = PropertyList::read(
        list.bytes(list.dictionary({{list.string("Label"), list.string("com.owner.often")},
                                    {list.string("StartCalendarInterval"), list.array(entries)}})));
    ASSERT_TRUE(plist);
    const PlistValue::Array& read = *plist->find("StartCalendarInterval")->ifArray();
    ASSERT_EQ(read.size(), 2000u);
    EXPECT_EQ(*read[1999].find("Hour")->ifInteger(), 1999 % 24);
    EXPECT_EQ(*read[1999].find("Minute")->ifInteger(), 1999 % 60);
}

// Bytes in use on the heap, mapped blocks included.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What libplist's tree of the list and this reader's tree take together, as
// they do while the reader converts one into the other.
std::size_t measuredTrees(const std::string& list) {
    const std::size_t before = heapInUse();
    plist_t raw = nullptr;
    if (list.starts_with("bplist00")) {
        plist_from_bin(list.data(), static_cast<std::uint32_t>(list.size()), &raw);
    } else {
        plist_from_xml(list.data(), static_cast<std::uint32_t>(list.size()), &raw);
    }
    EXPECT_NE(raw, nullptr);
    const std::size_t libplist = heapInUse() - before;
    plist_free(raw);
    const std::size_t start = heapInUse();
    const std::optional<PlistValue> value = PropertyList::read(list);
    EXPECT_TRUE(value);
    return libplist + (heapInUse() - start);
}

TEST(PropertyList, TheChargeCoversWhatBothTreesTakeOnTheHeap) {
#ifdef MARNOW_HEAP_IS_THE_SANITIZERS
    GTEST_SKIP() << "the sanitizer's allocator keeps the heap";
#endif
    const auto xml = [](const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; };
    const auto repeated = [](const std::function<std::string(int)>& part, int count) {
        std::string out;
        for (int k = 0; k < count; ++k) {
            out += part(k);
        }
        return out;
    };
    test::BinaryPlistBuilder calendar;
    const auto hour = calendar.string("Hour");
    const auto minute = calendar.string("Minute");
    const auto five = calendar.integer(5);
    std::vector<test::BinaryPlistBuilder::Index> entries;
    for (int k = 0; k < 500; ++k) {
        entries.push_back(calendar.dictionary({{hour, five}, {minute, five}}));
    }
    const struct {
        const char* what;
        std::string list;
    } cases[] = {
        {"5,000 trues in XML", xml("<array>" + repeated([](int) { return "<true/>"; }, 5000) + "</array>")},
        {"a dictionary of 5,000 short keys and strings",
         xml("<dict>" +
             repeated([](int k) { return "<key>k" + std::to_string(k) + "</key><string>v</string>"; }, 5000) +
             "</dict>")},
        {"5,000 strings of 40 bytes",
         xml("<array>" + repeated([](int) { return "<string>" + std::string(40, 's') + "</string>"; }, 5000) +
             "</array>")},
        {"3,000 data values of 30 bytes",
         xml("<array>" +
             repeated([](int) { return std::string("<data>") + std::string(40, 'A') + "</data>"; }, 3000) +
             "</array>")},
        {"4,096 shared trues in binary", test::plistValueBomb(4, 8)},
        {"500 dictionaries sharing their keys and values", calendar.bytes(calendar.array(entries))},
        {"8 uses of a 100 KB string", test::plistBomb(3, 100'000)},
    };
    for (const auto& c : cases) {
        const PropertyList::Reading reading = PropertyList::decode(c.list);
        ASSERT_TRUE(reading.value) << c.what << ": " << reading.refusal;
        const std::size_t measured = measuredTrees(c.list);
        EXPECT_GE(reading.charged, measured) << c.what;
        EXPECT_LE(reading.charged, 2 * measured) << c.what;
    }
}

}  // namespace
}  // namespace marnow
