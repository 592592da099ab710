// The compiled-in context of the desktop program.
#include "main/shell/shell_context.hpp"

#include <fmt/format.h>

#include "common/version.hpp"
#include "main/shell/shell_settings.hpp"

namespace baydock::shell {

ShellContext build_shell_context() {
    ShellContext context;
    context.product_name = "Orvane Baydock";
    // The version comes from the project and is checked at build time by the tests; a
    // text that does not parse would leave 0.0.0, which every update outranks.
    if (auto version = parse_semver(common::kProgramVersion)) context.version = *version;
    context.author = "Orvane";
    context.identifier = "com.orvane.baydock";
    context.window.title = context.product_name;
    context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    context.minimum_macos = "10.13";
    context.updater.endpoints = {fmt::format("https://{}/baydock-update.json", settings::kUpdateHost)};
    context.updater.public_key = settings::kUpdatePublicKey;
    context.analytics_origin = settings::kAnalyticsOrigin;
    context.page = generated::page_files();
    return context;
}

}  // namespace baydock::shell
