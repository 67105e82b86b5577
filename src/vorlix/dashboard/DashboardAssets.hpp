#pragma once

#include <string_view>

// The dashboard's page, style sheet and script (src/vorlix/dashboard), embedded at build time.
namespace vorlix::checker::DashboardAssets {

std::string_view page();
std::string_view style();
std::string_view script();

} // namespace vorlix::checker::DashboardAssets
