#pragma once
// Text put into an HTML page: every character that could start markup or
// end an attribute value is replaced by its entity.

#include <string>
#include <string_view>

namespace zv {

std::string html_escape(std::string_view s);

}  // namespace zv
