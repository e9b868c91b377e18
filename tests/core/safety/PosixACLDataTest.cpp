/*
 * Pins down how the bytes of a POSIX ACL extended attribute become a list of entries and turn back
 * into bytes, and how such a list is judged for write access given to somebody other than the
 * job's user. Small helpers build byte strings and entry lists so that whole values can be
 * compared. Decoding gives an empty optional on malformed input, and the tables vary one condition
 * at a time around a valid list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/safety/PosixACLData.hpp"

namespace marnow {
namespace {

constexpr std::uint32_t kNoId = 0xFFFFFFFFU;

// Reads two digits a step, so "feff" gives the bytes FE and FF. The loop condition drops a
// trailing odd digit and gives an empty string for empty input.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

PosixACLData acl(std::initializer_list<PosixACLEntry> entries) {
    return PosixACLData{entries};
}

PosixACLEntry base(PosixACLTag tag, std::uint16_t permissions) {
    return {tag, permissions, kNoId};
}

TEST(PosixACLData, DecodesWhatTheKernelStoresForSetfacl) {
    // "setfacl -m u:65534:rwx" on a 0644 file, read back from
    // system.posix_acl_access.
    const std::string bytes = fromHex(
        "02000000"
        "01000600ffffffff"
        "02000700feff0000"
        "04000400ffffffff"
        "10000700ffffffff"
        "20000400ffffffff");
    const auto decoded = PosixACLData::decode(bytes);
    // This has to be fatal, because the lines below dereference the optional.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, acl({base(PosixACLTag::userObj, 6),
                             {PosixACLTag::user, 7, 65534},
                             base(PosixACLTag::groupObj, 4),
                             base(PosixACLTag::mask, 7),
                             base(PosixACLTag::other, 4)}));
    EXPECT_EQ(decoded->encode(), bytes);
    EXPECT_EQ(decoded->foreignWriteDescription(0, PosixACLKind::access), "allow user uid 65534 write");
    EXPECT_EQ(decoded->foreignWriteDescription(65534, PosixACLKind::access), std::nullopt);
    EXPECT_EQ(decoded->foreignWriteDescription(501, PosixACLKind::defaultACL),
              "default ACL: allow user uid 65534 write");
}

TEST(PosixACLData, OnlyNamedWriteWithinTheMaskFromUntrustedPrincipalsCounts) {
    struct Case {
        const char* name;
        PosixACLData list;
        std::uint32_t jobUid;
        std::optional<std::string> description;
    };
    const PosixACLEntry owner = base(PosixACLTag::userObj, 7);
    const PosixACLEntry group = base(PosixACLTag::groupObj, 7);
    const PosixACLEntry other = base(PosixACLTag::other, 7);
    // A named entry counts by its permissions ANDed with the mask, where write is bit 2: 7 & 5 = 5
    // has no write, 2 & 7 = 2 has it. In the three-entry row uid 501 is passed over as the job's
    // own, so gid 30 is reported before uid 40.
    const Case cases[] = {
        {"base entries only, even with write", acl({owner, group, other}), 501, std::nullopt},
        {"named user, read and execute",
         acl({owner, {PosixACLTag::user, 5, 502}, base(PosixACLTag::mask, 7)}), 501, std::nullopt},
        {"named user write cut by the mask",
         acl({owner, {PosixACLTag::user, 7, 502}, base(PosixACLTag::mask, 5)}), 501, std::nullopt},
        {"named user write", acl({owner, {PosixACLTag::user, 2, 502}, base(PosixACLTag::mask, 7)}), 501,
         "allow user uid 502 write"},
        {"the job's own user", acl({{PosixACLTag::user, 7, 501}, base(PosixACLTag::mask, 7)}), 501,
         std::nullopt},
        {"root", acl({{PosixACLTag::user, 7, 0}, base(PosixACLTag::mask, 7)}), 501, std::nullopt},
        {"root's group", acl({{PosixACLTag::group, 7, 0}, base(PosixACLTag::mask, 7)}), 501, std::nullopt},
        {"the job user's group is still others",
         acl({{PosixACLTag::group, 7, 20}, base(PosixACLTag::mask, 7)}), 501, "allow group gid 20 write"},
        {"first untrusted entry is named",
         acl({{PosixACLTag::user, 7, 501},
              {PosixACLTag::group, 6, 30},
              {PosixACLTag::user, 6, 40},
              base(PosixACLTag::mask, 7)}),
         501, "allow group gid 30 write"},
        {"no mask entry limits nothing", acl({{PosixACLTag::user, 2, 9}}), 501, "allow user uid 9 write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.list.foreignWriteDescription(c.jobUid, PosixACLKind::access), c.description);
    }
}

TEST(PosixACLData, RefusesBytesThatAreNotAnACL) {
    const PosixACLData valid = acl({base(PosixACLTag::userObj, 6),
                                    {PosixACLTag::user, 7, 65534},
                                    base(PosixACLTag::groupObj, 4),
                                    base(PosixACLTag::mask, 7),
                                    base(PosixACLTag::other, 4)});
    const std::string good = valid.encode();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each copy spoils one byte of the 44 (4 of header, 5 times 8 of entries). Index 4 is the low
    // byte of the first tag and index 6 the low byte of its permissions.
    std::string wrongVersion = good;
    wrongVersion[0] = 1;
    std::string unknownTag = good;
    unknownTag[4] = 0x40;
    std::string highPermission = good;
    highPermission[6] = 0x08;
    // Cutting 3 bytes leaves 41, so the last entry has 5 of its 8. The last three rows depend on
    // encode writing a rule-breaking list out as it stands, so that decode is what refuses it.
    const Case cases[] = {
        {"empty", ""},
        {"short header", fromHex("020000")},
        {"partial entry", good.substr(0, good.size() - 3)},
        {"wrong version", wrongVersion},
        {"unknown tag", unknownTag},
        {"unknown permission bit", highPermission},
        {"named user without an id", acl({{PosixACLTag::user, 7, kNoId}}).encode()},
        {"two masks", acl({base(PosixACLTag::mask, 7), base(PosixACLTag::mask, 0)}).encode()},
        {"two owners", acl({base(PosixACLTag::userObj, 7), base(PosixACLTag::userObj, 0)}).encode()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PosixACLData::decode(c.bytes), std::nullopt) << c.name;
    }
    // The unspoiled bytes must decode, or the refusals above would prove nothing. A bare header is
    // a valid empty list, unlike zero bytes.
    EXPECT_EQ(PosixACLData::decode(good), valid);
    EXPECT_EQ(PosixACLData::decode(fromHex("02000000")), PosixACLData{});
}

}  // namespace
}  // namespace marnow
