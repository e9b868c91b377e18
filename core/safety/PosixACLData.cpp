#include "core/safety/PosixACLData.hpp"

namespace marnow {

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint32_t kUndefinedId = 0xFFFFFFFFU;

std::uint32_t readLE(std::string_view bytes, std::size_t offset, std::size_t width) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8U * i);
    }
    return value;
}

void appendLE(std::string& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8U * i)) & 0xFFU));
    }
}

bool isKnownTag(std::uint32_t tag) noexcept {
    switch (tag) {
        case 0x01:
        case 0x02:
        case 0x04:
        case 0x08:
        case 0x10:
        case 0x20:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<PosixACLData> PosixACLData::decode(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0) {
        return std::nullopt;
    }
    if (readLE(bytes, 0, 4) != version) {
        return std::nullopt;
    }
    PosixACLData acl;
    int owners = 0;
    int owningGroups = 0;
    int masks = 0;
    int others = 0;
    for (std::size_t offset = kHeaderSize; offset < bytes.size(); offset += kEntrySize) {
        const std::uint32_t tag = readLE(bytes, offset, 2);
        const std::uint32_t permissions = readLE(bytes, offset + 2, 2);
        const std::uint32_t id = readLE(bytes, offset + 4, 4);
        if (!isKnownTag(tag) || (permissions & ~7U) != 0) {
            return std::nullopt;
        }
        PosixACLEntry entry;
        entry.tag = static_cast<PosixACLTag>(tag);
        entry.permissions = static_cast<std::uint16_t>(permissions);
        entry.id = id;
        switch (entry.tag) {
            case PosixACLTag::user:
            case PosixACLTag::group:
                if (id == kUndefinedId) {
                    return std::nullopt;
                }
                break;
            case PosixACLTag::userObj:
                ++owners;
                break;
            case PosixACLTag::groupObj:
                ++owningGroups;
                break;
            case PosixACLTag::mask:
                ++masks;
                break;
            case PosixACLTag::other:
                ++others;
                break;
        }
        acl.entries.push_back(entry);
    }
    if (owners > 1 || owningGroups > 1 || masks > 1 || others > 1) {
        return std::nullopt;
    }
    return acl;
}

std::string PosixACLData::encode() const {
    std::string out;
    out.reserve(kHeaderSize + kEntrySize * entries.size());
    appendLE(out, version, 4);
    for (const PosixACLEntry& entry : entries) {
        appendLE(out, static_cast<std::uint32_t>(entry.tag), 2);
        appendLE(out, entry.permissions, 2);
        appendLE(out, entry.id, 4);
    }
    return out;
}

std::optional<std::uint16_t> PosixACLData::mask() const {
    for (const PosixACLEntry& entry : entries) {
        if (entry.tag == PosixACLTag::mask) {
            return entry.permissions;
        }
    }
    return std::nullopt;
}

std::vector<PosixACLEntry> PosixACLData::namedWriteEntries() const {
    const std::uint16_t limit =
        mask().value_or(PosixACLEntry::read | PosixACLEntry::write | PosixACLEntry::execute);
    std::vector<PosixACLEntry> found;
    for (const PosixACLEntry& entry : entries) {
        if (entry.tag != PosixACLTag::user && entry.tag != PosixACLTag::group) {
            continue;
        }
        if ((entry.permissions & limit & PosixACLEntry::write) != 0) {
            found.push_back(entry);
        }
    }
    return found;
}

std::optional<std::string> PosixACLData::foreignWriteDescription(std::uint32_t jobUid,
                                                                 PosixACLKind kind) const {
    for (const PosixACLEntry& entry : namedWriteEntries()) {
        std::string principal;
        if (entry.tag == PosixACLTag::user) {
            if (entry.id == 0 || entry.id == jobUid) {
                continue;
            }
            principal = "user uid " + std::to_string(entry.id);
        } else {
            if (entry.id == 0) {
                continue;
            }
            principal = "group gid " + std::to_string(entry.id);
        }
        std::string text = kind == PosixACLKind::defaultACL ? "default ACL: allow " : "allow ";
        return text + principal + " write";
    }
    return std::nullopt;
}

}  // namespace marnow
