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

// SvgLine is a <line> from (x1, y1) to (x2, y2) with the given attributes.
std::string SvgLine(double x1, double y1, double x2, double y2, std::string_view attrs);

// SvgText is a <text> at (x, y) with the given text-anchor, its text
// escaped; attrs, when given, are further attributes of the element.
std::string SvgText(double x, double y, std::string_view anchor, std::string_view text, std::string_view attrs = "");

}  // namespace testsupport
