#include "core/helper/AuthorityProtocol.hpp"

#include <array>

#include "core/crypto/Base64.hpp"
#include "core/json/JSON.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {
namespace AuthorityProtocol {

void wipe(std::string& text) noexcept {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

}  // namespace AuthorityProtocol

void AuthorityRequest::wipe() noexcept {
    AuthorityProtocol::wipe(right);
    AuthorityProtocol::wipe(user);
    AuthorityProtocol::wipe(password);
    AuthorityProtocol::wipe(auth);
}

namespace AuthorityProtocol {
namespace {

AuthorityError bad(std::string message) {
    return AuthorityError{std::string(badRequestCode), std::move(message)};
}

// Reads one flat JSON object member by member. Strings are decoded straight
// into their destination, which is reserved to the line's length first, so
// no decoded byte is ever left behind in a released buffer.
class FlatObjectReader {
  public:
    explicit FlatObjectReader(std::string_view text) : text_(text) {}

    void skipSpace() noexcept {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool take(char c) noexcept {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool peek(char c) noexcept {
        skipSpace();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool atEnd() noexcept {
        skipSpace();
        return at_ == text_.size();
    }

    // A string literal into `out` (cleared and reserved first).
    bool readString(std::string& out) {
        wipe(out);
        out.reserve(text_.size());
        if (!take('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!readHex4(code)) {
                        return false;
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
                            return false;
                        }
                        at_ += 2;
                        if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return false;
                    }
                    appendUTF8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // An integer literal without fraction or exponent.
    bool readInteger(std::int64_t& out) noexcept {
        skipSpace();
        bool negative = false;
        if (at_ < text_.size() && text_[at_] == '-') {
            negative = true;
            ++at_;
        }
        const std::size_t start = at_;
        std::int64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            if (value > 100000000) {
                return false;
            }
            value = value * 10 + (text_[at_] - '0');
            ++at_;
        }
        if (at_ == start || (at_ - start > 1 && text_[start] == '0')) {
            return false;
        }
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
            return false;
        }
        out = negative ? -value : value;
        return true;
    }

  private:
    bool readHex4(std::uint32_t& code) noexcept {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static void appendUTF8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

enum Member : std::size_t { kV, kOp, kRight, kUser, kPassword, kAuth, kMemberCount };
constexpr std::array<std::string_view, kMemberCount> kMemberNames{"v",    "op",       "right",
                                                                  "user", "password", "auth"};

std::variant<AuthorityRequest, AuthorityError> parseMembers(std::string_view line, AuthorityRequest& request,
                                                            std::string& op, std::string& authText) {
    FlatObjectReader reader(line);
    std::array<bool, kMemberCount> seen{};
    std::int64_t v = 0;
    if (!reader.take('{')) {
        return bad("a request is one JSON object");
    }
    bool first = true;
    while (!reader.take('}')) {
        if (!first && !reader.take(',')) {
            return bad("a request is one JSON object");
        }
        first = false;
        std::string key;
        if (!reader.peek('"') || !reader.readString(key) || !reader.take(':')) {
            return bad("a request is one JSON object");
        }
        std::size_t member = kMemberCount;
        for (std::size_t i = 0; i < kMemberCount; ++i) {
            if (key == kMemberNames[i]) {
                member = i;
            }
        }
        if (member == kMemberCount) {
            return bad("unknown key in the request");
        }
        if (seen[member]) {
            return bad("the key " + key + " appears twice");
        }
        seen[member] = true;
        if (member == kV) {
            if (!reader.readInteger(v)) {
                return bad("v must be the integer 1");
            }
            continue;
        }
        std::string* target = nullptr;
        switch (member) {
            case kOp:
                target = &op;
                break;
            case kRight:
                target = &request.right;
                break;
            case kUser:
                target = &request.user;
                break;
            case kPassword:
                target = &request.password;
                break;
            default:
                target = &authText;
                break;
        }
        if (!reader.peek('"') || !reader.readString(*target)) {
            return bad(key + " must be a string");
        }
    }
    if (!reader.atEnd()) {
        return bad("a request is one JSON object");
    }
    if (!seen[kV] || v != version) {
        return bad("v must be the integer 1");
    }
    if (!seen[kOp]) {
        return bad("the request has no op");
    }
    if (op == "authorize") {
        if (!seen[kRight] || !seen[kUser] || !seen[kPassword] || seen[kAuth]) {
            return bad("authorize takes right, user and password");
        }
        request.op = AuthorityRequest::Op::authorize;
        return std::move(request);
    }
    if (op == "release") {
        if (!seen[kAuth] || seen[kRight] || seen[kUser] || seen[kPassword]) {
            return bad("release takes auth");
        }
        std::optional<std::string> form = base64::decodeStrict(authText);
        if (!form || form->size() != externalFormBytes) {
            return bad("auth must be the base64 of 32 bytes");
        }
        request.op = AuthorityRequest::Op::release;
        request.auth = std::move(*form);
        return std::move(request);
    }
    return bad("unknown op");
}

}  // namespace

std::variant<AuthorityRequest, AuthorityError> parse(std::string_view line) {
    if (line.size() > maxRequestBytes) {
        return AuthorityError{std::string(tooLargeCode),
                              "request exceeds " + std::to_string(maxRequestBytes) + " bytes"};
    }
    if (!isWellFormedUTF8(line)) {
        return bad("the request is not UTF-8");
    }
    AuthorityRequest request;
    std::string op;
    std::string authText;
    std::variant<AuthorityRequest, AuthorityError> result = parseMembers(line, request, op, authText);
    // Whatever was decoded and not handed back goes.
    request.wipe();
    wipe(op);
    wipe(authText);
    return result;
}

std::string encodeAuthorize(std::string_view right, std::string_view user, std::string_view password) {
    std::string line;
    line.reserve(64 + 6 * (right.size() + user.size() + password.size()));
    line += "{\"op\":\"authorize\",\"password\":";
    json::appendQuoted(line, password);
    line += ",\"right\":";
    json::appendQuoted(line, right);
    line += ",\"user\":";
    json::appendQuoted(line, user);
    line += ",\"v\":1}";
    return line;
}

std::string encodeRelease(std::string_view externalForm) {
    std::string line = "{\"auth\":";
    json::appendQuoted(line, base64::encode(externalForm));
    line += ",\"op\":\"release\",\"v\":1}";
    return line;
}

std::string encodeGranted(std::string_view externalForm, std::int64_t expiresIn) {
    return json::canonical(JSONValue::object({{"v", JSONValue(version)},
                                              {"ok", JSONValue(true)},
                                              {"auth", JSONValue(base64::encode(externalForm))},
                                              {"expiresIn", JSONValue(expiresIn)}}));
}

std::string encodeReleased() {
    return json::canonical(JSONValue::object({{"v", JSONValue(version)}, {"ok", JSONValue(true)}}));
}

std::string encodeRefusal(std::string_view code, std::string_view message) {
    return json::canonical(JSONValue::object(
        {{"v", JSONValue(version)},
         {"ok", JSONValue(false)},
         {"error", JSONValue::object({{"code", JSONValue(code)}, {"message", JSONValue(message)}})}}));
}

std::optional<AuthorityResponse> decodeResponse(std::string_view line) {
    json::ParseResult parsed = json::parse(line);
    if (!parsed.ok() || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& object = parsed.value();
    const JSONValue* v = object.find("v");
    const JSONValue* ok = object.find("ok");
    if (v == nullptr || v->ifInt() == nullptr || *v->ifInt() != version || ok == nullptr || !ok->isBool()) {
        return std::nullopt;
    }
    AuthorityResponse response;
    response.ok = ok->asBool();
    if (!response.ok) {
        const JSONValue* error = object.find("error");
        const JSONValue* code = error != nullptr ? error->find("code") : nullptr;
        const JSONValue* message = error != nullptr ? error->find("message") : nullptr;
        if (code == nullptr || !code->isString() || message == nullptr || !message->isString()) {
            return std::nullopt;
        }
        response.error = AuthorityError{code->asString(), message->asString()};
        return response;
    }
    if (const JSONValue* auth = object.find("auth")) {
        std::optional<std::string> form =
            auth->isString() ? base64::decodeStrict(auth->asString()) : std::nullopt;
        if (!form || form->size() != externalFormBytes) {
            return std::nullopt;
        }
        response.auth = std::move(form);
        const JSONValue* expires = object.find("expiresIn");
        if (expires != nullptr && expires->ifInt() != nullptr) {
            response.expiresIn = *expires->ifInt();
        }
    }
    return response;
}

}  // namespace AuthorityProtocol
}  // namespace marnow
