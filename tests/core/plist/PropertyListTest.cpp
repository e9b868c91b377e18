#include "core/plist/PropertyList.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    EXPECT_TRUE(PropertyList::read("<plist version=\"1.0\">" + shallow + "</plist>"));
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
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(PropertyList::read(text)) << text.substr(0, 80);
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
        {"null object", binaryList({bytes({0x00})})},
        {"top object out of range", binaryList({"\x51x"}, 3)},
        {"unknown marker", binaryList({bytes({0x70})})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(PropertyList::read(c.list)) << c.what;
    }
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

}  // namespace
}  // namespace marnow
