/*
 * Builds SVG fragments as strings. SvgNum writes each coordinate in fixed point, and SvgEscape
 * replaces the four characters that are special in markup. SvgLine and SvgText put these together
 * into one element per line.
 */
#include "support/svg.h"

#include <stdio.h>

namespace testsupport {

std::string SvgNum(double v, int digits) {
  char buf[32];
  // There is no NaN case here, unlike Fixed.
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string SvgEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SvgLine(double x1, double y1, double x2, double y2, std::string_view attrs) {
  return "<line x1=\"" + SvgNum(x1) + "\" y1=\"" + SvgNum(y1) + "\" x2=\"" + SvgNum(x2) + "\" y2=\"" + SvgNum(y2) +
         "\" " + std::string(attrs) + "/>\n";
}

std::string SvgText(double x, double y, std::string_view anchor, std::string_view text, std::string_view attrs) {
  // A space is added only when attrs is non-empty, so there is no stray space before ">".
  return "<text x=\"" + SvgNum(x) + "\" y=\"" + SvgNum(y) + "\" text-anchor=\"" + std::string(anchor) + "\"" +
         (attrs.empty() ? "" : " ") + std::string(attrs) + ">" + SvgEscape(text) + "</text>\n";
}

}  // namespace testsupport
