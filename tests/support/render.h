// What the long-run programs (the benchmark, the soak run) write their
// reports and pictures with: numbers in fixed point, the steps of an axis,
// the picture's file beside its report, and pieces of SVG text.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Fixed writes v with digits decimals ("n/a" for NaN, a figure that was
// not measured). One decimal is the precision of a drawing.
std::string Fixed(double v, int digits = 1);

// Ladder rounds v (> 0) to the 1-2-5 ladder (1, 2, 5, 10, 20, ...), up or
// down; a value within a thousandth of a rung counts as on it, so that
// rounding errors do not skip one. Up, it is also the step that cuts a
// span into at most n parts: Ladder(span / n, true).
double Ladder(double v, bool up);

// PicturePath is where the picture goes beside the report file: its name
// with ".svg" in place of ".md" (or after it, for another name).
std::string PicturePath(const std::string& report);

// SvgHead opens an SVG document of width by height (written with digits
// decimals) on a white ground; defs, when given, come before the ground.
std::string SvgHead(double width, double height, int digits, std::string_view defs = "");

// SvgEscape makes text safe inside an SVG element or attribute.
std::string SvgEscape(std::string_view text);

// SvgLine is a <line> from (x1, y1) to (x2, y2) with the given attributes.
std::string SvgLine(double x1, double y1, double x2, double y2, std::string_view attrs);

// SvgRect is a <rect> at (x, y) of width by height with the given
// attributes.
std::string SvgRect(double x, double y, double width, double height, std::string_view attrs);

// SvgText is a <text> at (x, y) with the given text-anchor, its text
// escaped; attrs, when given, are further attributes of the element.
std::string SvgText(double x, double y, std::string_view anchor, std::string_view text, std::string_view attrs = "");

}  // namespace testsupport
