// The page's styles and script, compiled in from src/views/page/ so that a
// page needs nothing beside itself.
#pragma once

#include <string_view>

extern const std::string_view page_css;
extern const std::string_view page_js;
