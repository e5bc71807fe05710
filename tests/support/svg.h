// The pieces of SVG text that the pictures of the long-run programs (the
// benchmark, the soak run) share.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// SvgNum writes v with digits decimals, the precision of a drawing.
std::string SvgNum(double v, int digits = 1);

// SvgEscape makes text safe inside an SVG element or attribute.
std::string SvgEscape(std::string_view text);

}  // namespace testsupport
