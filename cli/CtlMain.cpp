#include "cli/CtlMain.hpp"

#include <algorithm>
#include <exception>

#include "cli/CtlExit.hpp"
#include "cli/CtlParser.hpp"
#include "cli/CtlRunner.hpp"
#include "core/Product.hpp"

namespace marnow {
namespace {

std::int32_t reportInternal(const std::string& message, bool json, const CtlEnvironment& env) noexcept {
    try {
        return CtlFailure(CtlExit::failure, "internal", message).report(json, env);
    } catch (...) {
        return CtlExit::failure;
    }
}

}  // namespace

std::int32_t ctlMain(const std::vector<std::string>& arguments, const CtlEnvironment& env) {
    const bool jsonWish = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    CtlInvocation invocation;
    try {
        invocation = CtlParser::parse(arguments);
    } catch (const CtlUsageError& error) {
        try {
            return CtlFailure(CtlExit::usage, "usage", error.message(), {"Try 'marnowctl help'."})
                .report(jsonWish, env);
        } catch (...) {
            return CtlExit::usage;
        }
    } catch (const std::exception& error) {
        return reportInternal(error.what(), jsonWish, env);
    } catch (...) {
        return reportInternal("unexpected error", jsonWish, env);
    }

    const std::string supportDir = invocation.supportDir.value_or(env.home + "/Library/Application Support/" +
                                                                  std::string(Product::supportDirName));
    try {
        const CtlRunner runner{env, invocation.json, supportDir, invocation.verbose};
        runner.run(invocation.command);
        return CtlExit::ok;
    } catch (const CtlFailure& failure) {
        try {
            return failure.report(invocation.json, env);
        } catch (...) {
            return failure.exit;
        }
    } catch (const std::exception& error) {
        return reportInternal(error.what(), invocation.json, env);
    } catch (...) {
        return reportInternal("unexpected error", invocation.json, env);
    }
}

}  // namespace marnow
