// The app's provider says why it has no authorization: the owner cancelled,
// the authority refused the name and password, or nobody answered. Over
// the helper's real authority socket with fake PAM and group databases.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/AuthorityServer.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"
#include "core/Product.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const std::string kRight(Product::approveRightName);

// Knows a single right and returns its unedited definition, so the authority's check of the rule
// passes here without any rights files on disk.
class IntactRight final : public AuthorizationRightReader {
  public:
    std::optional<RightDefinition> getRight(std::string_view name) const override {
        return name == kRight ? std::optional<RightDefinition>(SecurityAdminRight::rule()) : std::nullopt;
    }
};

TEST(AdminAuthorizationAnswerTest, TheProviderSaysWhyItHasNoForm) {
    test::TempDir dir("maa");
    LocalAuthority::Seams seams;
    seams.rights = std::make_shared<IntactRight>();
    seams.pam = [](const std::string&, const std::string& user, const std::string& password) {
        return user == "ada" && password == "s3cret";
    };
    seams.userUid = [](const std::string& user) -> std::optional<std::uint32_t> {
        return user == "ada" ? std::optional<std::uint32_t>(1000) : std::nullopt;
    };
    seams.inGroup = [](const std::string& user, const std::string& group) {
        return user == "ada" && group == "sudo";
    };
    seams.adminGroup = [] { return std::optional<std::string>("sudo"); };
    // Time moves only when the authority sleeps, so the wait that follows the wrong password costs
    // no real time. The seams refer to this variable, so it must outlive the server.
    double now = 0;
    seams.clock = [&now] { return now; };
    seams.sleep = [&now](double seconds) { now += seconds; };
    const auto authority = std::make_shared<LocalAuthority>(seams, std::make_shared<AuthorityGrants>());
    const std::string socket = dir.file("a.sock");
    AuthorityServer server(socket, authority);
    server.start();

    using Kind = AdminAuthorizationAnswer::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> password;  // nothing: cancelled
        std::string socket;
        Kind kind;
    };
    // The last case sends the right password to a path where nothing listens, so just the missing
    // socket can explain its answer.
    const Case cases[] = {
        {"granted", "s3cret", socket, Kind::granted},
        {"wrong password", "guess", socket, Kind::denied},
        {"cancelled", std::nullopt, socket, Kind::cancelled},
        {"no authority", "s3cret", dir.file("none.sock"), Kind::unavailable},
    };
    for (const Case& c : cases) {
        // The callback plays the owner's dialog, and returning nothing is how it reports a cancel.
        // It refers to the loop's case, which is still alive because each future is waited for
        // inside the loop.
        const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
            [&c](const std::string&) -> std::optional<AdminCredentials> {
                if (!c.password) {
                    return std::nullopt;
                }
                return AdminCredentials("ada", *c.password);
            },
            c.socket, 10);
        const AdminAuthorizationAnswer answer = provider->answer("Approve x", kRight).get();
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        // A form must come with a grant and with no other kind of answer.
        EXPECT_EQ(answer.externalForm.has_value(), c.kind == Kind::granted) << c.name;
        if (answer.externalForm) {
            EXPECT_EQ(answer.externalForm->size(), 32U);
            // Hands the first form back before the second question, which makes the authority
            // issue a form of its own.
            provider->release(*answer.externalForm);
        }
        // The older question gives the same form, or nothing, as before.
        EXPECT_EQ(provider->externalForm("Approve x", kRight).get().has_value(), c.kind == Kind::granted)
            << c.name;
    }
    // Stops the server while the clock that its seams refer to still exists.
    server.stop();
}

}  // namespace
}  // namespace marnow
